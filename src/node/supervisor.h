// Finds, starts and recognises the local Lightning node (phoenixd) that the wallet talks
// to on the loopback interface.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bridge/command_table.h"
#include "config.h"
#include "net/http_client.h"
#include "node/listener_check.h"
#include "os/files.h"
#include "os/process.h"

namespace qv::node {

// The one managed record of the node process this program started, and the open
// connections to the node that requests reuse. The lock guards the process handle only
// while a caller checks or starts the process, never while it waits.
class PhoenixState {
public:
    // Starts a node with `start` unless the one this program started last still runs (or
    // cannot be asked), so that at most one node process is started at a time. A failure
    // of `start`, or anything thrown inside, is answered as an error text.
    std::expected<void, std::string> start_if_needed(
        const std::function<std::expected<os::Child, std::string>()>& start);

    // The process id of the node this program started last, if any.
    std::optional<pid_t> child_pid();
    // True while that node process still runs.
    bool child_running();

    net::ConnectionPool& connections() { return connections_; }

    // A listening socket found to be this program's node, and the process holding it.
    struct VerifiedSocket {
        pid_t pid = 0;
        std::uint64_t inode = 0;
    };
    // True when `sockets` are exactly the ones last found to be the node: the same inodes
    // are the same sockets, so nothing needs examining again.
    bool is_verified(std::span<const os::TcpSocket> sockets);
    void remember_verified(std::vector<VerifiedSocket> sockets);
    void forget_verified();

private:
    std::mutex mutex_;
    std::optional<os::Child> child_;
    net::ConnectionPool connections_;
    std::mutex verified_mutex_;
    std::vector<VerifiedSocket> verified_;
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

// What the supervisor tells the user. The Mac build ships the node inside its app bundle;
// elsewhere the node is installed beside the program or on the search path, and the texts
// say so.
#ifdef __APPLE__
inline constexpr const char* kAlreadyRunningText =
    "phoenixd is already running on this Mac. This wallet is yours.";
inline constexpr const char* kStartedText = "phoenixd is running on this Mac. This wallet is yours.";
inline constexpr const char* kNotFoundText =
    "phoenixd binary not found in the app bundle. Rebuild 0.2.5 with scripts/fetch-phoenixd.sh.";
inline constexpr const char* kStartTimeoutHint = " in time. Check ~/.phoenix and Gatekeeper.";
#else
inline constexpr const char* kAlreadyRunningText =
    "phoenixd is already running on this computer. This wallet is yours.";
inline constexpr const char* kStartedText =
    "phoenixd is running on this computer. This wallet is yours.";
inline constexpr const char* kNotFoundText =
    "phoenixd is not installed. Install the phoenixd program next to quenvik or on your PATH, "
    "then press Refresh.";
inline constexpr const char* kStartTimeoutHint = " in time. Check ~/.phoenix.";
#endif

// Said after the status message when the data folder had been open to other users.
inline constexpr const char* kFolderTightenedNote =
    "~/.phoenix was open to other users; Quenvik has made it private.";
inline constexpr const char* kFolderIsLinkText =
    "Quenvik will not use ~/.phoenix: it is a symbolic link, and the node's seed belongs in a "
    "private folder of your own. Replace the link with a folder.";
inline constexpr const char* kFolderOfOtherUserText =
    "Quenvik will not use ~/.phoenix: it belongs to another user, and the node's seed belongs "
    "in a private folder of your own.";
inline constexpr const char* kNoHomeText =
    "cannot write ~/.phoenix: no home folder is known for this user";
inline constexpr const char* kNodeGoneText =
    "phoenixd stopped listening before the request could be sent";

// "<HOME>/.phoenix"; when HOME is unset, empty, relative or not valid UTF-8, the home
// folder the user database names for this user instead. Empty when neither is known: a
// shared folder such as /tmp is never used, since another user could create it first.
std::filesystem::path default_data_dir();

// The file name of the node executable shipped beside the program, carrying the target
// this program was built for, e.g. "phoenixd-x86_64-unknown-linux-gnu".
std::string bundled_executable_name();

// The candidates a test build may be told to search instead of the real ones: the
// colon-separated QUENVIK_PHOENIXD_CANDIDATES when the program was built with test hooks
// and the variable is set; nothing otherwise, and always nothing in a build for users.
std::optional<std::vector<std::filesystem::path>> candidates_from_test_hook();

struct SupervisorConfig {
    std::string address = config::kNodeHost;
    int port = config::kNodePort;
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
    // When set, exactly these candidates are searched instead of all of the above.
    std::optional<std::vector<std::filesystem::path>> only_candidates =
        candidates_from_test_hook();
    // The programs whose listener on the port is taken for the node; nothing means the
    // candidates above, the programs this supervisor would start itself.
    std::optional<std::vector<std::filesystem::path>> accepted_programs{};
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

    // Creates the data folder private to this user, or takes other users' permissions
    // away from an existing one; refuses a symbolic link or a folder of another user. The
    // error is the text for the user.
    std::expected<os::PrivateFolder, std::string> prepare_data_dir() const;

    // Whether what listens on the node's address is a node this supervisor would start,
    // run by this user. The processes behind the socket are examined only when the socket
    // differs from the one last found to be the node in `state`.
    ListenerJudgement check_listener(PhoenixState& state) const;

    // The text for the user about a foreign listener.
    std::string foreign_listener_text(const ListenerJudgement& judgement) const;

    // Makes the data folder private, then adopts this user's node when it already listens
    // with a password, or starts one (at most one process at a time across all callers
    // sharing `state`) and waits until it listens and has written its password. Something
    // else on the port is neither adopted nor sent the password. The error is one of the
    // fixed texts for the user.
    std::expected<PhoenixStatus, std::string> ensure_running(PhoenixState& state) const;

private:
    std::expected<PhoenixStatus, std::string> wait_for_port(PhoenixState& state,
                                                            const std::string& note) const;

    SupervisorConfig config_;
};

}  // namespace qv::node
