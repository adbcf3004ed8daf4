// check_for_update and install_update: find a newer release in the signed manifest,
// download it, verify its signature, swap it in for the installed folder and hand over to
// the new version, which must show that it starts before the old one is let go.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "bridge/command_table.h"
#include "commands/update_manifest.h"
#include "net/download.h"

namespace qv::updates {

// The event that reports download progress: {"received": bytes, "total": bytes or null}.
inline constexpr const char* kProgressEvent = "update-download-progress";

struct UpdaterSettings {
    std::string endpoint;
    // The Base64 text of a minisign public-key file.
    std::string public_key;
    std::string current_version;
    // The manifest's entry for this build's target, for example "linux-x86_64".
    std::string platform = config_platform();
    // The installed folder; empty means the folder of the running program.
    std::filesystem::path install_dir{};
    long manifest_timeout_ms = 30000;
    // How long the new program may take to answer --version before it is installed.
    long version_timeout_ms = 10000;
    // How long the new program may take to say it has started.
    long hand_over_timeout_ms = 30000;
    net::DownloadLimits limits{};
    // Starts the new program in place of this one and succeeds once it has shown that it
    // starts; the default hands over with this program's own options.
    std::function<std::expected<void, std::string>(const std::filesystem::path& program)> hand_over{};
    // Ends this program after a successful hand-over.
    std::function<void()> quit{};

    static std::string config_platform();
};

// The version this program is. A build made for tests reports the version written in a
// file "test-version" beside its executable when there is one, so a release can be made
// from the same build under another version.
std::string running_version();

// The compiled-in settings. Only a build made for tests lets QUENVIK_UPDATE_ENDPOINT,
// QUENVIK_UPDATE_PUBKEY and QUENVIK_UPDATE_CURRENT_VERSION replace them.
UpdaterSettings settings_from_build();

// The release a check last showed the user; install_update installs that one and no other.
struct Offer {
    std::mutex mutex;
    std::optional<Manifest> shown;
};

// Answers {available, version, notes, date, installable, reason}: `installable` tells
// whether this copy can install the release itself, and `reason` says why not when that
// matters to the user (no update key in this build; a newer release for a copy that is
// not a per-user install).
Result check_for_update(const UpdaterSettings& settings, Offer& offer);
// Null when nothing newer is published; {"installed": version} once the new version has
// taken over (this program then quits).
Result install_update(const UpdaterSettings& settings, Offer& offer, EventEmitter& events);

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
