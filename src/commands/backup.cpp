#include "commands/backup.h"

#include <system_error>

#include "os/files.h"

namespace qv {

void register_backup_commands(CommandTable& table) {
    table.add({
        .name = "save_backup_text",
        .mode = Mode::Sync,
        .args = {{"contents", ArgType::Text}},
        .body = [](const json& args, CallContext&) -> Result {
            const auto dir = os::downloads_dir();
            std::error_code error;
            std::filesystem::create_directories(dir, error);
            if (error) return std::unexpected(dir.string() + ": " + error.message());
            const auto path = dir / kBackupFileName;
            // The text holds a private key: only its owner may read it.
            auto written = os::write_file_atomically(
                path, args.at("contents").get_ref<const std::string&>(), 0600);
            if (!written) return std::unexpected(written.error());
            return json(path.string());
        },
    });
}

}  // namespace qv
