#include "commands/backup.h"

#include <array>
#include <cstdio>
#include <system_error>

#include "os/files.h"

namespace qv {

namespace {

// A folder full of backups of the same second is not a case to serve: after this many
// names the command gives up rather than loop.
constexpr int kMaxNamesPerSecond = 1000;

}  // namespace

std::string backup_file_name(const std::tm& t, int counter) {
    std::array<char, 64> stamp{};
    std::snprintf(stamp.data(), stamp.size(), "%04d-%02d-%02d-%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    std::string name = std::string("quenvik-backup-") + stamp.data();
    if (counter > 0) name += "-" + std::to_string(counter + 1);
    return name + ".txt";
}

void register_backup_commands(CommandTable& table, BackupClock clock) {
    if (!clock) clock = [] { return std::time(nullptr); };
    table.add({
        .name = "save_backup_text",
        .mode = Mode::Sync,
        .args = {{"contents", ArgType::Text}},
        .body = [clock](const json& args, CallContext&) -> Result {
            const auto dir = os::downloads_dir();
            std::error_code error;
            std::filesystem::create_directories(dir, error);
            if (error) return std::unexpected(dir.string() + ": " + error.message());
            const std::time_t now = clock();
            std::tm local{};
            localtime_r(&now, &local);
            const auto& contents = args.at("contents").get_ref<const std::string&>();
            for (int counter = 0; counter < kMaxNamesPerSecond; ++counter) {
                const auto path = dir / backup_file_name(local, counter);
                // The text holds a private key: only its owner may read it. Every backup
                // keeps its own file, so an older one (perhaps of another identity) is
                // never lost to a newer one.
                auto created = os::create_file_atomically(path, contents, 0600);
                if (!created) return std::unexpected(created.error());
                if (*created == os::CreateOutcome::Created) return json(path.string());
            }
            return std::unexpected(dir.string() + ": no free name for another backup of this second");
        },
    });
}

}  // namespace qv
