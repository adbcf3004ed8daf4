// Shared pieces of the node tests: a private data folder, a reserved port, the node double,
// and clean-up of every node process a test started.
#pragma once

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "node/supervisor.h"
#include "test_support.h"

namespace qv::testing {

inline std::filesystem::path node_double() {
    return source_dir() / "tests/doubles/phoenixd/phoenixd";
}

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

// A listener on 127.0.0.1:`port` run by user and group 65534 ("nobody"): a child process
// that gives up the administrator's rights before it opens the socket, answers every
// connection with an empty JSON object and hands what it received back through a pipe.
// A listening socket on 127.0.0.1:`port` (address reuse on), or -1. Only system calls, so
// a forked child of a threaded test program may call it.
inline int listen_on_loopback(int port, int backlog) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Only the administrator can start one.
class ListenerOfAnotherUser {
public:
    static constexpr uid_t kUser = 65534;

    explicit ListenerOfAnotherUser(int port) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(received_, O_CLOEXEC) != 0) return;
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only system calls from here on: the parent has other threads.
            ::close(ready[0]);
            ::close(received_[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0) {
                ::_exit(10);
            }
            // It ends with the test program, however that ends. (Changing the user clears
            // this setting, so it comes after.)
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(12);
            const int listener = listen_on_loopback(port, 16);
            if (listener < 0) ::_exit(11);
            (void)!::write(ready[1], "r", 1);
            constexpr char kReply[] =
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                "Connection: close\r\n\r\n{}";
            while (true) {
                const int client = ::accept(listener, nullptr, nullptr);
                if (client < 0) continue;
                char buffer[8192];
                const ssize_t got = ::read(client, buffer, sizeof buffer);
                if (got > 0) {
                    (void)!::write(received_[1], buffer, static_cast<std::size_t>(got));
                    (void)!::write(client, kReply, sizeof kReply - 1);
                }
                ::close(client);
            }
        }
        ::close(ready[1]);
        ::close(std::exchange(received_[1], -1));
        if (pid_ > 0) {
            pollfd waiting{ready[0], POLLIN, 0};
            char byte = 0;
            ready_ = ::poll(&waiting, 1, 10000) == 1 && ::read(ready[0], &byte, 1) == 1;
        }
        ::close(ready[0]);
    }

    ListenerOfAnotherUser(const ListenerOfAnotherUser&) = delete;
    ListenerOfAnotherUser& operator=(const ListenerOfAnotherUser&) = delete;

    ~ListenerOfAnotherUser() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (received_[0] >= 0) ::close(received_[0]);
    }

    bool ready() const { return ready_; }

    // Everything clients have sent it so far.
    std::string received() {
        std::string text;
        ::fcntl(received_[0], F_SETFL, O_NONBLOCK);
        char buffer[4096];
        for (ssize_t got; (got = ::read(received_[0], buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<std::size_t>(got));
        }
        return text;
    }

private:
    pid_t pid_ = -1;
    int received_[2] = {-1, -1};
    bool ready_ = false;
};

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
