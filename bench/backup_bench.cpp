// Backup and restore benchmarks: the make_backup and restore_backup commands end to end
// (credential store reads and writes, one scrypt run at log_n 16, the file written), with
// one scrypt run at log_n 16 measured alone in the same run as the baseline that dominates
// both. Prints `name: value` lines, each the median of several runs.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/command_table.h"
#include "commands/backup.h"
#include "commands/nip49.h"
#include "commands/nostr_keys.h"
#include "node/node_seed.h"
#include "os/credential_store.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct NoEvents : qv::EventEmitter {
    void emit(std::string_view, qv::json) override {}
};

qv::Result call(const qv::CommandTable& table, std::string_view name, const qv::json& raw) {
    const auto* command = table.find(name);
    auto args = qv::decode_arguments(*command, raw);
    if (!args) return std::unexpected(args.error());
    NoEvents events;
    qv::CallContext context{events};
    return qv::run_guarded(*command, *args, context);
}

// The node's seed file in a folder of its own; the node itself is not run here, so its stop
// and start (which wait for the node program, not for this code) are not in the figures.
class SeedFolder final : public qv::NodeSeedKeeper {
public:
    explicit SeedFolder(fs::path dir) : dir_(std::move(dir)) {}
    std::expected<std::optional<std::string>, std::string> read() override { return qv::node::read_seed_file(dir_); }
    std::expected<qv::NodeSeedOutcome, std::string> restore(std::string_view words) override {
        auto replaced = qv::node::replace_seed_file(dir_, words, std::time(nullptr));
        if (!replaced) return std::unexpected(replaced.error());
        return qv::NodeSeedOutcome::Written;
    }

private:
    fs::path dir_;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void clear_service(qv::os::CredentialStore& store, const std::string& service) {
    for (const auto& account : store.list(service, "").value_or(std::vector<std::string>{})) {
        (void)store.open(service, account).value()->remove({});
    }
}

}  // namespace

int main() {
    constexpr int kRuns = 7;
    const fs::path root = fs::temp_directory_path() / ("qv-backup-bench-" + std::to_string(::getpid()));
    fs::create_directories(root / "old-node");
    fs::create_directories(root / "new-node");
    ::setenv("XDG_DOWNLOAD_DIR", (root / "Downloads").c_str(), 1);

    auto store = qv::os::make_secret_service_store();
    const std::string old_service = "quenvik-backup-bench-old-" + std::to_string(::getpid());
    const std::string new_service = "quenvik-backup-bench-new-" + std::to_string(::getpid());
    SeedFolder old_node(root / "old-node");
    SeedFolder new_node(root / "new-node");
    qv::CommandTable old_table;
    qv::CommandTable new_table;
    qv::register_restore_commands(old_table, {.store = store.get(), .service = old_service, .node = &old_node});
    qv::register_restore_commands(new_table, {.store = store.get(), .service = new_service, .node = &new_node});

    const auto identity = qv::nostr::generate_identity().value();
    const auto ark = qv::nostr::generate_identity().value().mnemonic;
    const auto node_words = qv::nostr::generate_identity().value().mnemonic;
    std::ofstream(root / "old-node/seed.dat") << node_words;
    bool stored = store->open(old_service, qv::kIdentityAccount).value()
                      ->set(qv::json{{"nsec", identity.nsec}, {"mnemonic", identity.mnemonic}}.dump(), {})
                      .has_value();
    stored = stored && store->open(old_service, qv::kArkSeedAccount).value()->set(ark, {}).has_value();
    if (!stored) {
        std::fprintf(stderr, "backup bench: the credential store refused the test entries\n");
        return 1;
    }

    std::vector<double> scrypt_ms;
    std::vector<double> backup_ms;
    std::vector<double> restore_ms;
    std::string last_path;
    for (int run = 0; run < kRuns; ++run) {
        auto start = Clock::now();
        auto key = qv::nip49::new_key("a passphrase of some length", qv::nip49::kDefaultLogN);
        scrypt_ms.push_back(ms_since(start));
        if (!key) {
            std::fprintf(stderr, "backup bench: %s\n", key.error().c_str());
            return 1;
        }

        start = Clock::now();
        auto made = call(old_table, "make_backup", {{"passphrase", "a passphrase of some length"}});
        backup_ms.push_back(ms_since(start));
        if (!made) {
            std::fprintf(stderr, "backup bench: %s\n", made.error().c_str());
            return 1;
        }
        last_path = (*made)["path"].get<std::string>();
        std::ifstream in(last_path);
        std::ostringstream text;
        text << in.rdbuf();

        clear_service(*store, new_service);
        fs::remove(root / "new-node/seed.dat");
        start = Clock::now();
        auto restored = call(new_table, "restore_backup",
                             {{"text", text.str()}, {"passphrase", "a passphrase of some length"}, {"npub", identity.npub}});
        restore_ms.push_back(ms_since(start));
        if (!restored) {
            std::fprintf(stderr, "backup bench: %s\n", restored.error().c_str());
            return 1;
        }
    }
    clear_service(*store, old_service);
    clear_service(*store, new_service);
    fs::remove_all(root);

    std::printf("scrypt_log_n16_ms: %.1f\n", median(scrypt_ms));
    std::printf("backup_ms: %.1f\n", median(backup_ms));
    std::printf("restore_ms: %.1f\n", median(restore_ms));
    std::printf("backup_over_scrypt: %.3f\n", median(backup_ms) / median(scrypt_ms));
    std::printf("restore_over_scrypt: %.3f\n", median(restore_ms) / median(scrypt_ms));
    return 0;
}
