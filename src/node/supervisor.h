// Finds, starts and recognises the local Lightning node (phoenixd) that the wallet talks
// to on the loopback interface.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/command_table.h"
#include "os/process.h"

namespace qv::node {

// The one managed record of the node process this program started. The lock guards the
// handle only while a caller checks or starts the process, never while it waits.
class PhoenixState {
public:
    std::mutex mutex;
    std::optional<os::Child> child;
    // Set when a caller failed while holding the lock: what it left in `child` can no
    // longer be trusted, so later start attempts refuse instead of starting a second node.
    bool poisoned = false;
};

// The answer of a successful ensure_running, and of phoenixd_status.
struct PhoenixStatus {
    bool running = false;
    std::string mode;
    std::string message;
    std::string http;

    // {running, mode, message, version (always null), http}, in that order.
    json to_json() const;
};

inline constexpr const char* kAlreadyRunningText =
    "phoenixd is already running on this Mac. This wallet is yours.";
inline constexpr const char* kStartedText = "phoenixd is running on this Mac. This wallet is yours.";
inline constexpr const char* kNotFoundText =
    "phoenixd binary not found in the app bundle. Rebuild 0.2.5 with scripts/fetch-phoenixd.sh.";
inline constexpr const char* kPoisonedText = "poisoned lock: another task failed inside";

// "<HOME>/.phoenix", or "/tmp/.phoenix" when HOME is unset or not valid UTF-8.
std::filesystem::path default_data_dir();

// The file name of the node executable shipped beside the program, carrying the target
// this program was built for, e.g. "phoenixd-x86_64-unknown-linux-gnu".
std::string bundled_executable_name();

struct SupervisorConfig {
    std::string address = "127.0.0.1";
    int port = 9740;
    std::filesystem::path data_dir = default_data_dir();
    std::chrono::milliseconds probe_limit{200};
    std::chrono::milliseconds start_wait{25000};
    std::chrono::milliseconds poll_pause{400};
    // Where the program's own executable lives; nothing means "ask the system", and an
    // empty path means it cannot be determined (the bundle locations are skipped).
    std::optional<std::filesystem::path> executable_dir{};
    // The installed locations searched after the bundle.
    std::vector<std::filesystem::path> fixed_locations{"/usr/local/bin/phoenixd",
                                                       "/opt/homebrew/bin/phoenixd"};
    // The search path; nothing means the PATH environment variable (skipped when unset or
    // not valid UTF-8).
    std::optional<std::string> search_path{};
};

class Supervisor {
public:
    explicit Supervisor(SupervisorConfig config = {});

    const SupervisorConfig& config() const { return config_; }

    // "http://<address>:<port>".
    std::string base_url() const;

    // True only when a TCP connection to the node's address could be opened within the
    // probe limit; the connection is closed at once.
    bool probe_port() const;

    // The first non-empty "http-password=" value in <data dir>/phoenix.conf, read anew on
    // every call and never kept.
    std::optional<std::string> read_http_password() const;

    // Every place the executable is looked for, in order.
    std::vector<std::filesystem::path> candidates() const;
    std::optional<std::filesystem::path> locate_executable() const;

    // Adopts a node that already listens with a password, or starts one (at most one
    // process at a time across all callers sharing `state`) and waits until it listens
    // and has written its password. The error is one of the fixed texts for the user.
    std::expected<PhoenixStatus, std::string> ensure_running(PhoenixState& state) const;

private:
    std::expected<PhoenixStatus, std::string> wait_for_port() const;

    SupervisorConfig config_;
};

}  // namespace qv::node
