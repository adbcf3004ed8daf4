#include "node/supervisor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "net/utf8.h"

namespace qv::node {
namespace {

// The target this program was built for, in the node releases' naming, so the bundled
// executable matches the machine it was shipped for.
constexpr const char* kTargetTriple =
#if defined(__APPLE__) && defined(__aarch64__)
    "aarch64-apple-darwin";
#elif defined(__APPLE__) && defined(__x86_64__)
    "x86_64-apple-darwin";
#elif defined(__linux__) && defined(__x86_64__) && defined(__GLIBC__)
    "x86_64-unknown-linux-gnu";
#elif defined(__linux__) && defined(__aarch64__) && defined(__GLIBC__)
    "aarch64-unknown-linux-gnu";
#elif defined(__linux__) && defined(__x86_64__)
    "x86_64-unknown-linux-musl";
#elif defined(__linux__) && defined(__aarch64__)
    "aarch64-unknown-linux-musl";
#else
#error "No phoenixd build is named for this target"
#endif

std::optional<std::string> utf8_environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !net::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

// The parts of a colon-separated list, empty parts included.
std::vector<std::string_view> split_at_colons(std::string_view list) {
    std::vector<std::string_view> parts;
    while (true) {
        const auto end = list.find(':');
        parts.push_back(list.substr(0, end));
        if (end == std::string_view::npos) return parts;
        list.remove_prefix(end + 1);
    }
}

// HOME as the node would use it: set, absolute and valid UTF-8.
std::optional<std::string> usable_home_variable() {
    auto home = utf8_environment("HOME");
    if (!home || home->empty() || home->front() != '/') return std::nullopt;
    return home;
}

// Whether a build with test hooks lets a script's interpreter stand for the node double.
constexpr bool kAcceptScriptArgument =
#if defined(QUENVIK_TEST_HOOKS) && QUENVIK_TEST_HOOKS
    true;
#else
    false;
#endif

}  // namespace

std::expected<void, std::string> PhoenixState::start_if_needed(
    const std::function<std::expected<os::Child, std::string>()>& start) {
    std::lock_guard lock(mutex_);
    try {
        if (child_) {
            auto exited = child_->try_wait();
            // A child that still runs, or one we cannot ask about, is left alone: the
            // caller waits for it instead of starting a second node.
            if (!exited || !exited->has_value()) return {};
        }
        auto started = start();
        if (!started) return std::unexpected(started.error());
        child_ = std::move(*started);
        return {};
    } catch (const std::exception& failure) {
        return std::unexpected(std::string("failed to start phoenixd: ") + failure.what());
    } catch (...) {
        return std::unexpected(std::string("failed to start phoenixd"));
    }
}

std::optional<pid_t> PhoenixState::child_pid() {
    std::lock_guard lock(mutex_);
    if (!child_) return std::nullopt;
    return child_->pid();
}

bool PhoenixState::is_verified(std::span<const os::TcpSocket> sockets) {
    std::vector<std::uint64_t> seen;
    for (const auto& socket : sockets) seen.push_back(socket.inode);
    std::sort(seen.begin(), seen.end());
    std::lock_guard lock(verified_mutex_);
    if (seen.empty() || seen.size() != verified_.size()) return false;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if (seen[i] != verified_[i].inode) return false;
    }
    return true;
}

void PhoenixState::remember_verified(std::vector<VerifiedSocket> sockets) {
    std::sort(sockets.begin(), sockets.end(),
              [](const auto& a, const auto& b) { return a.inode < b.inode; });
    std::lock_guard lock(verified_mutex_);
    verified_ = std::move(sockets);
}

void PhoenixState::forget_verified() {
    std::lock_guard lock(verified_mutex_);
    verified_.clear();
}

bool PhoenixState::child_running() {
    std::lock_guard lock(mutex_);
    if (!child_) return false;
    auto exited = child_->try_wait();
    return exited && !exited->has_value();
}

std::optional<std::vector<std::filesystem::path>> candidates_from_test_hook() {
#if defined(QUENVIK_TEST_HOOKS) && QUENVIK_TEST_HOOKS
    if (auto listed = utf8_environment("QUENVIK_PHOENIXD_CANDIDATES")) {
        std::vector<std::filesystem::path> paths;
        for (auto part : split_at_colons(*listed)) {
            if (!part.empty()) paths.emplace_back(part);
        }
        return paths;
    }
#endif
    return std::nullopt;
}

json PhoenixStatus::to_json() const {
    json out = json::object();
    out["running"] = running;
    out["mode"] = mode;
    out["message"] = message;
    out["version"] = nullptr;
    out["http"] = http;
    return out;
}

std::filesystem::path default_data_dir() {
    if (auto home = usable_home_variable()) return *home + "/.phoenix";
    if (auto home = os::home_from_user_database(); home && net::is_valid_utf8(home->string())) {
        return *home / ".phoenix";
    }
    return {};
}

std::string bundled_executable_name() { return std::string("phoenixd-") + kTargetTriple; }

Supervisor::Supervisor(SupervisorConfig config) : config_(std::move(config)) {}

std::string Supervisor::base_url() const {
    return "http://" + config_.address + ":" + std::to_string(config_.port);
}

bool Supervisor::probe_port() const {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(config_.port));
    if (::inet_pton(AF_INET, config_.address.c_str(), &address.sin_addr) != 1) return false;

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool connected = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        connected = true;
    } else if (errno == EINPROGRESS) {
        pollfd waiting{fd, POLLOUT, 0};
        if (::poll(&waiting, 1, static_cast<int>(config_.probe_limit.count())) == 1) {
            int error = 0;
            socklen_t length = sizeof error;
            connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
    }
    ::close(fd);
    return connected;
}

std::optional<std::string> Supervisor::read_http_password() const {
    // Without a known data folder there is no file to read; an empty path would mean the
    // working folder.
    if (config_.data_dir.empty()) return std::nullopt;
    std::ifstream file(config_.data_dir / "phoenix.conf", std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream contents;
    contents << file.rdbuf();
    if (file.bad()) return std::nullopt;
    const std::string text = contents.str();
    if (!net::is_valid_utf8(text)) return std::nullopt;

    constexpr std::string_view kKey = "http-password=";
    std::string_view rest = text;
    while (true) {
        const auto end = rest.find('\n');
        const std::string_view line = net::trim(rest.substr(0, end));
        if (line.size() >= kKey.size() && line.starts_with(kKey)) {
            const std::string_view value = net::trim(line.substr(kKey.size()));
            if (!value.empty()) return std::string(value);
        }
        if (end == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(end + 1);
    }
}

std::vector<std::filesystem::path> Supervisor::candidates() const {
    if (config_.only_candidates) return *config_.only_candidates;
    std::vector<std::filesystem::path> found;
    std::optional<std::filesystem::path> dir = config_.executable_dir;
    if (!dir) {
        if (auto self = os::current_executable()) dir = self->parent_path();
    }
    if (dir && !dir->empty()) {
        found.push_back(*dir / "phoenixd");
        found.push_back(*dir / bundled_executable_name());
        found.push_back(*dir / "binaries" / bundled_executable_name());
    }
    found.insert(found.end(), config_.fixed_locations.begin(), config_.fixed_locations.end());
    const auto search = config_.search_path ? config_.search_path : utf8_environment("PATH");
    if (search) {
        for (auto entry : split_at_colons(*search)) {
            found.push_back(std::filesystem::path(entry) / "phoenixd");
        }
    }
    return found;
}

std::optional<std::filesystem::path> Supervisor::locate_executable() const {
    for (auto& candidate : candidates()) {
        struct stat info{};
        // Any file whose metadata can be read counts; a broken one fails at start-up with
        // the system's own reason, which says more than "not found" would.
        if (::stat(candidate.c_str(), &info) == 0) return candidate;
    }
    return std::nullopt;
}

std::expected<os::PrivateFolder, std::string> Supervisor::prepare_data_dir() const {
    if (config_.data_dir.empty()) return std::unexpected(kNoHomeText);
    auto folder = os::make_private_folder(config_.data_dir);
    if (folder) return *folder;
    switch (folder.error().problem) {
        case os::PrivateFolderProblem::SymbolicLink: return std::unexpected(kFolderIsLinkText);
        case os::PrivateFolderProblem::OtherOwner: return std::unexpected(kFolderOfOtherUserText);
        case os::PrivateFolderProblem::System: break;
    }
    return std::unexpected("cannot write ~/.phoenix: " + folder.error().text);
}

ListenerJudgement Supervisor::check_listener(PhoenixState& state) const {
    auto sockets = os::local_listeners(config_.address, static_cast<std::uint16_t>(config_.port));
    if (!sockets) {
        state.forget_verified();
        return {ListenerVerdict::Foreign, "a program Quenvik cannot identify: " + sockets.error()};
    }
    if (sockets->empty()) {
        state.forget_verified();
        return {ListenerVerdict::Nothing, ""};
    }
    if (state.is_verified(*sockets)) return {ListenerVerdict::Ours, ""};

    const uid_t self = os::effective_user();
    std::vector<ObservedListener> observed;
    for (const auto& socket : *sockets) {
        ObservedListener listener{.socket_uid = socket.uid};
        // Another user's socket is foreign whoever holds it; only this user's processes
        // are looked through.
        if (socket.uid == self) listener.holders = os::socket_holders(socket.inode, self);
        observed.push_back(std::move(listener));
    }
    std::vector<os::FileId> accepted;
    for (const auto& program : config_.accepted_programs.value_or(candidates())) {
        if (auto id = os::file_id(program)) accepted.push_back(*id);
    }
    auto judgement = judge_listener(observed, self, accepted, kAcceptScriptArgument);
    if (judgement.verdict == ListenerVerdict::Ours) {
        std::vector<PhoenixState::VerifiedSocket> verified;
        for (std::size_t i = 0; i < sockets->size(); ++i) {
            const auto& holders = observed[i].holders;
            verified.push_back({holders.empty() ? 0 : holders.front().pid, (*sockets)[i].inode});
        }
        state.remember_verified(std::move(verified));
    } else {
        state.forget_verified();
    }
    return judgement;
}

std::string Supervisor::foreign_listener_text(const ListenerJudgement& judgement) const {
    return node::foreign_listener_text(config_.address, config_.port, judgement.why);
}

std::expected<PhoenixStatus, std::string> Supervisor::ensure_running(PhoenixState& state) const {
    // The folder holds the node's seed: it is made private (or refused) before a node is
    // adopted or started.
    auto folder = prepare_data_dir();
    if (!folder) return std::unexpected(folder.error());
    const std::string note = folder->loosened_mode ? kFolderTightenedNote : "";
    auto with_note = [&](std::string message) {
        if (!note.empty()) message += " " + note;
        return message;
    };

    if (probe_port()) {
        const auto listener = check_listener(state);
        // Something else holds the port: it gets no password, and a node started now could
        // not listen there anyway.
        if (listener.verdict == ListenerVerdict::Foreign) {
            return std::unexpected(foreign_listener_text(listener));
        }
        if (listener.verdict == ListenerVerdict::Ours && read_http_password()) {
            return PhoenixStatus{true, "live", with_note(kAlreadyRunningText), base_url()};
        }
    }

    const auto executable = locate_executable();
    if (!executable) return std::unexpected(kNotFoundText);

    auto started = state.start_if_needed([&]() -> std::expected<os::Child, std::string> {
        // The node finds its folder through HOME; when this program had to ask the user
        // database instead, the node is told the same home.
        std::vector<std::pair<std::string, std::string>> environment;
        if (!usable_home_variable()) {
            environment.emplace_back("HOME", config_.data_dir.parent_path().string());
        }
        // The node's standard error goes nowhere rather than into a pipe nobody reads: a
        // full pipe would stall the node once it had logged enough. It runs in a session
        // of its own, so that Ctrl-C in the terminal that started this program ends the
        // program but not the node, which is meant to outlive it.
        auto child = os::spawn(*executable,
                               {"--agree-to-terms-of-service", "--http-bind-ip=" + config_.address,
                                "--http-bind-port=" + std::to_string(config_.port)},
                               {.working_dir = config_.data_dir,
                                .output = os::Stdio::Discard,
                                .error = os::Stdio::Discard,
                                .new_session = true,
                                .environment = std::move(environment)});
        if (!child) {
            return std::unexpected("failed to start phoenixd (" + executable->string() +
                                   "): " + child.error());
        }
        return child;
    });
    if (!started) return std::unexpected(started.error());
    return wait_for_port(state, note);
}

std::expected<PhoenixStatus, std::string> Supervisor::wait_for_port(PhoenixState& state,
                                                                    const std::string& note) const {
    const auto deadline = std::chrono::steady_clock::now() + config_.start_wait;
    std::optional<ListenerJudgement> foreign;
    while (std::chrono::steady_clock::now() < deadline) {
        if (probe_port()) {
            auto listener = check_listener(state);
            if (listener.verdict == ListenerVerdict::Ours && read_http_password()) {
                std::string message = kStartedText;
                if (!note.empty()) message += " " + note;
                return PhoenixStatus{true, "live", std::move(message), base_url()};
            }
            // A stranger that took the port meanwhile is reported once the wait is over,
            // in case the node is still about to take its place.
            if (listener.verdict == ListenerVerdict::Foreign) {
                foreign = std::move(listener);
            } else {
                foreign.reset();
            }
        } else {
            foreign.reset();
        }
        std::this_thread::sleep_for(config_.poll_pause);
    }
    if (foreign) return std::unexpected(foreign_listener_text(*foreign));
    return std::unexpected("phoenixd started but did not open " + config_.address + ":" +
                           std::to_string(config_.port) + kStartTimeoutHint);
}

}  // namespace qv::node
