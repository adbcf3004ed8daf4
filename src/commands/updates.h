// check_for_update and install_update: find a newer release in the signed manifest,
// download it, verify its signature, swap it in for the installed folder and restart.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "bridge/command_table.h"
#include "net/download.h"

namespace qv::updates {

// The event that reports download progress: {"received": bytes, "total": bytes or null}.
inline constexpr const char* kProgressEvent = "update-download-progress";

// The platform entry of the manifest this build reads.
inline constexpr const char* kPlatformKey = "linux-x86_64";

struct UpdaterSettings {
    std::string endpoint;
    // The Base64 text of a minisign public-key file.
    std::string public_key;
    std::string current_version;
    std::string platform = kPlatformKey;
    // The installed folder; empty means the folder of the running program.
    std::filesystem::path install_dir{};
    long manifest_timeout_ms = 30000;
    net::DownloadLimits limits{};
    // Starts the new program in place of this one; answers only when that fails, with the
    // reason. The program's own arguments go with it.
    std::function<std::string(const std::filesystem::path& program)> restart{};
};

// The compiled-in settings. Only a build made for tests lets QUENVIK_UPDATE_ENDPOINT,
// QUENVIK_UPDATE_PUBKEY and QUENVIK_UPDATE_CURRENT_VERSION replace them.
UpdaterSettings settings_from_build();

Result check_for_update(const UpdaterSettings& settings);
Result install_update(const UpdaterSettings& settings, EventEmitter& events);

void register_update_commands(CommandTable& table, UpdaterSettings settings);

// Lets an event through at most once per interval; the last one can wait for its turn.
class ProgressThrottle {
public:
    using Clock = std::chrono::steady_clock;
    explicit ProgressThrottle(std::chrono::milliseconds interval) : interval_(interval) {}
    bool ready(Clock::time_point now);
    // How long the final event must wait to keep the pace.
    std::chrono::milliseconds wait_before_last(Clock::time_point now) const;

private:
    std::chrono::milliseconds interval_;
    std::optional<Clock::time_point> last_{};
};

}  // namespace qv::updates
