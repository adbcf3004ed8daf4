// Shared pieces of the node tests: a private data folder, a free port, the node double,
// and clean-up of every node process a test started.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "node/supervisor.h"

namespace qv::testing {

inline std::filesystem::path source_dir() {
    if (const char* dir = std::getenv("QUENVIK_SOURCE_DIR")) return dir;
    return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

inline std::filesystem::path node_double() {
    return source_dir() / "tests/doubles/phoenixd/phoenixd";
}

// A port on 127.0.0.1 that this test program alone may use until the reservation ends.
// Handing on a port that was merely free a moment ago races with everything else on the
// machine: the kernel gives the same ports to outgoing connections, and ctest runs two
// test programs at once. So the port comes from below the kernel's ephemeral range (it
// never hands those out by itself), is claimed with a lock file that other test programs
// respect, and is checked to be bindable before it is handed on; a port that fails any
// step is passed over for the next.
class ReservedPort {
public:
    ReservedPort() {
        // Ports 20000-32767 lie below Linux's default ephemeral range (32768-60999).
        constexpr int kFirst = 20000, kCount = 12768;
        const int start = static_cast<int>((::getpid() * 7919u + ::time(nullptr)) % kCount);
        for (int i = 0; i < kCount && port_ == 0; ++i) {
            const int port = kFirst + (start + i) % kCount;
            const std::string lock_path = "/tmp/qv-test-port-" + std::to_string(port) + ".lock";
            const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (lock < 0) continue;
            if (::flock(lock, LOCK_EX | LOCK_NB) != 0 || !bindable(port)) {
                ::close(lock);
                continue;
            }
            lock_fd_ = lock;
            port_ = port;
        }
    }
    ReservedPort(const ReservedPort&) = delete;
    ReservedPort& operator=(const ReservedPort&) = delete;
    ~ReservedPort() {
        if (lock_fd_ >= 0) ::close(lock_fd_);
    }

    // 0 when no port could be reserved at all.
    int port() const { return port_; }

private:
    static bool bindable(int port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return ok;
    }

    int port_ = 0;
    int lock_fd_ = -1;
};

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Polls `condition` until it holds or ten seconds have passed; answers its last value.
// Node starts take a variable time on a busy machine, so tests wait for states, not times.
template <typename Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Sets or clears an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Kills and reaps every child process of this test program. The children are found in
// /proc rather than in the double's start log, because a node that was just spawned may not
// have written its line yet.
inline void kill_child_processes() {
    const pid_t self = ::getpid();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_text(entry.path() / "stat");
        const auto after_name = stat.rfind(')');
        if (after_name == std::string::npos) continue;
        std::istringstream fields(stat.substr(after_name + 1));
        char state = 0;
        pid_t parent = 0;
        fields >> state >> parent;
        if (parent != self) continue;
        const pid_t pid = std::stoi(name);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

// A temporary folder holding the node's data folder and a log of every node start. The
// double appends its pid to that log, so tests can count starts whoever holds the handle.
// Every node a test started is killed when it ends.
class NodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-node-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        data_dir_ = root_ / ".phoenix";
        start_log_ = root_ / "starts.log";
        ASSERT_NE(reserved_port_.port(), 0) << "no free test port";
        port_ = reserved_port_.port();
        set_env("PHOENIX_DATADIR", data_dir_.string());
        set_env("PHOENIXD_DOUBLE_START_LOG", start_log_.string());
        for (const char* name : {"PHOENIXD_DOUBLE_LISTEN_DELAY_MS", "PHOENIXD_DOUBLE_EXIT_AT_ONCE",
                                 "PHOENIXD_DOUBLE_NO_PASSWORD", "PHOENIXD_DOUBLE_PASSWORD_DELAY_MS",
                                 "PHOENIXD_DOUBLE_BALANCE", "PHOENIXD_DOUBLE_LNADDRESS",
                                 "QUENVIK_PHOENIXD_CANDIDATES"}) {
            env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
        }
    }

    void TearDown() override {
        kill_child_processes();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
        // Restored last to first, so a variable set twice gets its original value back.
        while (!env_.empty()) env_.pop_back();
    }

    void set_env(const char* name, const std::string& value) {
        env_.push_back(std::make_unique<ScopedEnv>(name, value));
    }

    // A supervisor for this test's port and folder that finds only the double.
    node::SupervisorConfig config() const {
        return {.address = "127.0.0.1",
                .port = port_,
                .data_dir = data_dir_,
                .start_wait = std::chrono::seconds(10),
                .poll_pause = std::chrono::milliseconds(50),
                .executable_dir = std::filesystem::path(),
                .fixed_locations = {},
                .search_path = node_double().parent_path().string()};
    }

    std::vector<pid_t> started_pids() const {
        std::vector<pid_t> pids;
        std::istringstream lines(read_text(start_log_));
        for (pid_t pid; lines >> pid;) pids.push_back(pid);
        return pids;
    }

    std::filesystem::path root_;
    std::filesystem::path data_dir_;
    std::filesystem::path start_log_;
    int port_ = 0;

private:
    ReservedPort reserved_port_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace qv::testing
