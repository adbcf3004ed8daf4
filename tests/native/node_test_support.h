// Shared pieces of the node tests: a private data folder, a reserved port, the node double,
// and clean-up of every node process a test started.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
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
