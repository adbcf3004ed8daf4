#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <regex>
#include <thread>

#include "bridge/command_table.h"
#include "node/node_commands.h"
#include "node/supervisor.h"
#include "command_test_support.h"
#include "node_test_support.h"
#include "os/process.h"

namespace qv::node {
namespace {

constexpr auto call = qv::testing::call_command;
using qv::testing::eventually;
using qv::testing::NodeTest;
using qv::testing::read_text;
using qv::testing::ScopedEnv;
using qv::testing::write_text;

std::string timeout_text(int port) {
    return "phoenixd started but did not open 127.0.0.1:" + std::to_string(port) +
           qv::node::kStartTimeoutHint;
}

TEST(ReadHttpPassword, TakesTheFirstNonEmptyPasswordLine) {
    struct Case {
        const char* name;
        std::optional<std::string> contents;  // nothing: no file at all
        std::optional<std::string> password;
    };
    const std::vector<Case> cases = {
        {"no_file", std::nullopt, std::nullopt},
        {"plain", "http-password=abc", "abc"},
        {"as_the_node_writes_it",
         "\nhttp-password=0123abcd\nhttp-password-limited-access=ffff\nwebhook-secret=eeee",
         "0123abcd"},
        {"empty_after_trim_then_valid", "  http-password=   \nchain=mainnet\nhttp-password=later",
         "later"},
        {"key_without_equals", "http-password\nhttp-password abc", std::nullopt},
        {"surrounding_spaces", "\t  http-password=  s3cret \t ", "s3cret"},
        {"crlf_line_endings", "chain=testnet\r\nhttp-password=fromwindows\r\n", "fromwindows"},
        {"only_the_bare_key", "http-password=", std::nullopt},
        {"spaces_around_equals_do_not_match", "http-password = abc", std::nullopt},
        {"limited_access_is_not_the_password", "http-password-limited-access=x", std::nullopt},
        {"first_valid_wins", "http-password=one\nhttp-password=two", "one"},
        {"not_utf8", "http-password=abc\n\xff\xfe", std::nullopt},
    };
    const auto dir = std::filesystem::temp_directory_path() /
                     ("qv-password-" + std::to_string(::getpid()));
    for (const auto& c : cases) {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        if (c.contents) write_text(dir / "phoenix.conf", *c.contents);
        Supervisor supervisor({.data_dir = dir});
        EXPECT_EQ(supervisor.read_http_password(), c.password) << c.name;
    }
    std::filesystem::remove_all(dir);
}

TEST(DefaultDataDir, FollowsHome) {
    {
        ScopedEnv home("HOME", "/home/satoshi");
        EXPECT_EQ(default_data_dir(), "/home/satoshi/.phoenix");
    }
    {
        ScopedEnv home("HOME", std::nullopt);
        EXPECT_EQ(default_data_dir(), "/tmp/.phoenix");
        EXPECT_EQ(Supervisor().config().data_dir, "/tmp/.phoenix");
    }
    {
        ScopedEnv home("HOME", "/home/\xff");
        EXPECT_EQ(default_data_dir(), "/tmp/.phoenix");
    }
}

TEST(Candidates, BundleThenInstalledLocationsThenSearchPath) {
    ScopedEnv no_hook("QUENVIK_PHOENIXD_CANDIDATES", std::nullopt);
    Supervisor supervisor({.executable_dir = std::filesystem::path("/app/bin"),
                           .fixed_locations = {"/usr/local/bin/phoenixd", "/opt/homebrew/bin/phoenixd"},
                           .search_path = "/a::/b"});
    const std::string bundled = bundled_executable_name();
#if defined(__linux__) && defined(__x86_64__)
    EXPECT_EQ(bundled, "phoenixd-x86_64-unknown-linux-gnu");
#endif
    const std::vector<std::filesystem::path> expected = {
        "/app/bin/phoenixd",       "/app/bin/" + bundled,         "/app/bin/binaries/" + bundled,
        "/usr/local/bin/phoenixd", "/opt/homebrew/bin/phoenixd", "/a/phoenixd",
        "phoenixd",                "/b/phoenixd"};
    EXPECT_EQ(supervisor.candidates(), expected);

    // Without its own location the bundle is skipped; without a search path, so is that.
    Supervisor bare({.executable_dir = std::filesystem::path(), .fixed_locations = {}});
    ScopedEnv no_path("PATH", std::nullopt);
    EXPECT_TRUE(bare.candidates().empty());
}

TEST(Candidates, OnlyATestBuildLetsTheEnvironmentChooseThem) {
    ScopedEnv hook("QUENVIK_PHOENIXD_CANDIDATES", "/double/phoenixd::/other/phoenixd");
    const auto chosen = Supervisor().candidates();
#if defined(QUENVIK_TEST_HOOKS) && QUENVIK_TEST_HOOKS
    EXPECT_EQ(chosen, (std::vector<std::filesystem::path>{"/double/phoenixd", "/other/phoenixd"}));
#else
    // A build for users searches where the node is really installed, whatever is set.
    EXPECT_NE(std::find(chosen.begin(), chosen.end(), "/usr/local/bin/phoenixd"), chosen.end());
#endif
}

TEST(PhoenixState, AFailureInsideAStartIsAnErrorAndLeavesTheStateUsable) {
    PhoenixState state;
    auto thrown = state.start_if_needed([]() -> std::expected<os::Child, std::string> {
        throw std::runtime_error("out of process slots");
    });
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error(), "failed to start phoenixd: out of process slots");
    auto refused = state.start_if_needed(
        []() -> std::expected<os::Child, std::string> { return std::unexpected("no"); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "no");
    EXPECT_EQ(state.child_pid(), std::nullopt);

    // Neither left the lock held or the state refusing: a later start goes ahead, and a
    // start while that child runs is skipped.
    int starts = 0;
    auto start_sleeper = [&]() -> std::expected<os::Child, std::string> {
        ++starts;
        return os::spawn("/bin/sleep", {"5"});
    };
    ASSERT_TRUE(state.start_if_needed(start_sleeper));
    ASSERT_TRUE(state.start_if_needed(start_sleeper));
    EXPECT_EQ(starts, 1);
    ASSERT_TRUE(state.child_running());
    ::kill(*state.child_pid(), SIGKILL);
    EXPECT_TRUE(eventually([&] { return !state.child_running(); }));
}

TEST_F(NodeTest, LocatesTheFirstCandidateThatExistsFollowingLinks) {
    const auto app = root_ / "app";
    std::filesystem::create_directories(app / "binaries");
    // A dangling link has no metadata to read and is passed over.
    std::filesystem::create_symlink(root_ / "missing", app / "phoenixd");
    write_text(app / "binaries" / bundled_executable_name(), "");
    auto settings = config();
    settings.executable_dir = app;
    EXPECT_EQ(Supervisor(settings).locate_executable(), app / "binaries" / bundled_executable_name());

    settings.executable_dir = root_ / "elsewhere";
    EXPECT_EQ(Supervisor(settings).locate_executable(), qv::testing::node_double());

    settings.search_path = (root_ / "empty").string();
    EXPECT_EQ(Supervisor(settings).locate_executable(), std::nullopt);
}

TEST_F(NodeTest, AdoptsANodeThatAlreadyListensWithoutStartingAnother) {
    auto node = os::spawn(qv::testing::node_double(),
                          {"--agree-to-terms-of-service", "--http-bind-ip=127.0.0.1",
                           "--http-bind-port=" + std::to_string(port_)});
    ASSERT_TRUE(node) << node.error();
    Supervisor supervisor(config());
    ASSERT_TRUE(eventually([&] { return supervisor.probe_port() && supervisor.read_http_password(); }));

    PhoenixState state;
    auto status = supervisor.ensure_running(state);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->to_json().dump(),
              json({{"running", true}, {"mode", "live"}, {"message", kAlreadyRunningText},
                    {"version", nullptr}, {"http", supervisor.base_url()}})
                  .dump());
    EXPECT_EQ(state.child_pid(), std::nullopt);
    EXPECT_EQ(started_pids().size(), 1u);
}

TEST_F(NodeTest, StartsTheNodeWaitsForItAndReadsItsPassword) {
    set_env("PHOENIXD_DOUBLE_LISTEN_DELAY_MS", "300");
    Supervisor supervisor(config());
    ASSERT_FALSE(supervisor.probe_port());

    PhoenixState state;
    auto status = supervisor.ensure_running(state);
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->running);
    EXPECT_EQ(status->mode, "live");
    EXPECT_EQ(status->message, kStartedText);
    EXPECT_EQ(status->http, "http://127.0.0.1:" + std::to_string(port_));

    ASSERT_TRUE(state.child_pid());
    EXPECT_EQ(started_pids(), std::vector<pid_t>{*state.child_pid()});
    // The node leads a session of its own, so a terminal's Ctrl-C that ends this program
    // does not reach it.
    EXPECT_EQ(::getsid(*state.child_pid()), *state.child_pid());
    EXPECT_TRUE(supervisor.probe_port());
    // The double answered the three arguments by listening where they said and by writing
    // the password into the data folder the supervisor created.
    EXPECT_EQ(supervisor.read_http_password()->size(), 64u);
    // The keys are appended the node's way: each after a line feed, none at the end.
    EXPECT_TRUE(std::regex_match(read_text(config().data_dir / "phoenix.conf"),
                                 std::regex("\nhttp-password=[0-9a-f]{64}"
                                            "\nhttp-password-limited-access=[0-9a-f]{64}"
                                            "\nwebhook-secret=[0-9a-f]{64}")));

    // A second call adopts the node it started.
    auto again = supervisor.ensure_running(state);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->message, kAlreadyRunningText);
    EXPECT_EQ(started_pids().size(), 1u);
}

TEST_F(NodeTest, ManyConcurrentCallersStartOneNode) {
    set_env("PHOENIXD_DOUBLE_LISTEN_DELAY_MS", "500");
    Supervisor supervisor(config());
    PhoenixState state;
    std::atomic<int> live{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 20; ++i) {
        callers.emplace_back([&] {
            auto status = supervisor.ensure_running(state);
            if (status && status->running) ++live;
        });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(live.load(), 20);
    EXPECT_EQ(started_pids().size(), 1u);
}

TEST_F(NodeTest, ANodeThatExitsAtOnceTimesOutAndIsStartedAgainNextTime) {
    set_env("PHOENIXD_DOUBLE_EXIT_AT_ONCE", "1");
    auto settings = config();
    settings.start_wait = std::chrono::milliseconds(600);
    Supervisor supervisor(settings);
    PhoenixState state;

    auto first = supervisor.ensure_running(state);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), timeout_text(port_));
    // On a busy machine the node may take longer to start and exit than the short wait.
    auto child_exited = [&] { return state.child_pid() && !state.child_running(); };
    ASSERT_TRUE(eventually(child_exited));
    auto second = supervisor.ensure_running(state);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), timeout_text(port_));
    ASSERT_TRUE(eventually(child_exited));
    EXPECT_EQ(started_pids().size(), 2u);
}

TEST_F(NodeTest, ANodeThatNeverWritesAPasswordIsNotLive) {
    set_env("PHOENIXD_DOUBLE_NO_PASSWORD", "1");
    auto settings = config();
    settings.start_wait = std::chrono::milliseconds(800);
    Supervisor supervisor(settings);
    PhoenixState state;

    auto status = supervisor.ensure_running(state);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), timeout_text(port_));
    EXPECT_TRUE(eventually([&] { return supervisor.probe_port(); }));
    // Still running: the next caller waits for it instead of starting a second node.
    EXPECT_FALSE(supervisor.ensure_running(state));
    EXPECT_EQ(started_pids().size(), 1u);
}

TEST_F(NodeTest, APasswordWrittenAfterListeningIsWaitedFor) {
    set_env("PHOENIXD_DOUBLE_PASSWORD_DELAY_MS", "600");
    Supervisor supervisor(config());
    PhoenixState state;
    auto status = supervisor.ensure_running(state);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->message, kStartedText);
}

TEST_F(NodeTest, StartFailuresCarryTheSystemsReason) {
    // A file that exists but cannot be run.
    const auto bin = root_ / "bin";
    std::filesystem::create_directories(bin);
    write_text(bin / "phoenixd", "not a program");
    ::chmod((bin / "phoenixd").c_str(), 0644);
    auto settings = config();
    settings.search_path = bin.string();
    PhoenixState state;
    auto refused = Supervisor(settings).ensure_running(state);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "failed to start phoenixd (" + (bin / "phoenixd").string() + "): Permission denied");

    // A data folder that cannot be made, because a file stands in its way.
    settings = config();
    write_text(root_ / "file", "");
    settings.data_dir = root_ / "file" / ".phoenix";
    auto blocked = Supervisor(settings).ensure_running(state);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "cannot write ~/.phoenix: Not a directory");
    EXPECT_TRUE(started_pids().empty());
}

TEST_F(NodeTest, StatusFoldsFailuresIntoItsAnswer) {
    auto settings = config();
    settings.search_path = (root_ / "nowhere").string();
    CommandTable table;
    register_node_commands(table, std::make_shared<PhoenixState>(), Supervisor(settings));
    EXPECT_EQ(table.find("phoenixd_status")->mode, Mode::Async);

    auto status = call(table, "phoenixd_status", json::object());
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->dump(),
              json({{"running", false}, {"mode", "starting"}, {"message", kNotFoundText},
                    {"version", nullptr}, {"http", "http://127.0.0.1:" + std::to_string(port_)}})
                  .dump());
}

TEST_F(NodeTest, StatusStartsTheNodeAndAnswersLive) {
    CommandTable table;
    register_node_commands(table, std::make_shared<PhoenixState>(), Supervisor(config()));
    auto status = call(table, "phoenixd_status", json::object());
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["running"], true);
    EXPECT_EQ((*status)["mode"], "live");
    EXPECT_EQ((*status)["message"], kStartedText);
    EXPECT_TRUE((*status)["version"].is_null());
}

TEST_F(NodeTest, BackgroundStartBringsTheNodeUp) {
    auto state = std::make_shared<PhoenixState>();
    Supervisor supervisor(config());
    start_node_in_background(state, supervisor);
    ASSERT_TRUE(eventually([&] { return supervisor.probe_port() && supervisor.read_http_password(); }));
    EXPECT_TRUE(supervisor.probe_port());
    EXPECT_EQ(started_pids().size(), 1u);
    // Let the background thread finish its wait before the state and folder go away.
    EXPECT_TRUE(eventually([&] { return state.use_count() == 1; }));
}

}  // namespace
}  // namespace qv::node
