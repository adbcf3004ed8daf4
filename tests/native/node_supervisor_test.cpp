/*
 * Exercises the phoenixd supervisor from its small decisions up to its commands. The plain cases
 * judge parsing, path lists, start locking and listener verdicts on values alone, while the
 * NodeTest cases run a double of the node in a scratch root, with its own data folder and port.
 * There a start goes through locating the program, making the data folder private, spawning, and
 * then waiting for both an open port and a readable password. The count of started pids shows
 * whether a call started a node or adopted one. The later cases check that a folder or listener
 * which is not this user's own is refused before a password is sent.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <regex>
#include <thread>

#include "bridge/command_table.h"
#include "node/node_commands.h"
#include "node/listener_check.h"
#include "node/proxy.h"
#include "node/supervisor.h"
#include "command_test_support.h"
#include "net_test_server.h"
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
using qv::testing::http_reply;
using qv::testing::ListenerOfAnotherUser;
using qv::testing::RawReply;
using qv::testing::RecordedRequest;
using qv::testing::TestHttpServer;

// Rebuilds the error for a start that ran out of time. Both a node that exits at once and one that
// listens without ever writing a password are expected to end in this same text.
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
    // Each line is trimmed before the key is matched, and the value is trimmed after the equals
    // sign, so "\t  http-password=  s3cret \t " gives "s3cret". The equals sign must follow the
    // key directly, which rules out both "http-password = abc" and the limited-access key. An
    // empty value does not end the search. Bytes that are not UTF-8 void the whole file, even when
    // a valid password line comes first.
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
    // The process id in the name keeps test programs that run at the same time out of each other's
    // folder.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("qv-password-" + std::to_string(::getpid()));
    for (const auto& c : cases) {
        // Every case starts from an empty folder, so a file written for the case before cannot
        // answer for this one.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        if (c.contents) write_text(dir / "phoenix.conf", *c.contents);
        Supervisor supervisor({.data_dir = dir});
        EXPECT_EQ(supervisor.read_http_password(), c.password) << c.name;
    }
    std::filesystem::remove_all(dir);
}

TEST(DefaultDataDir, FollowsHomeElseTheUserDatabaseNeverTmp) {
    const passwd* user = ::getpwuid(::geteuid());
    // Stops here when the user has no database entry, since the next line reads through the
    // pointer.
    ASSERT_NE(user, nullptr);
    // Copied into a path at once, because getpwuid returns storage that a later lookup may
    // overwrite.
    const std::filesystem::path from_database = std::filesystem::path(user->pw_dir) / ".phoenix";
    struct Case {
        const char* name;
        std::optional<std::string> home;  // nothing: HOME unset
        std::filesystem::path expected;
    };
    // Only an absolute, valid UTF-8 HOME counts. Unset, empty, relative and undecodable values all
    // fall back to the folder in the user database, so the data never lands relative to the
    // working folder.
    const std::vector<Case> cases = {
        {"set", "/home/satoshi", "/home/satoshi/.phoenix"},
        {"unset", std::nullopt, from_database},
        {"empty", "", from_database},
        {"relative", "satoshi", from_database},
        {"not_utf8", "/home/\xff", from_database},
    };
    for (const auto& c : cases) {
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(default_data_dir(), c.expected) << c.name;
        // Built while HOME holds this case's value, because a supervisor without settings takes
        // its data folder from the environment.
        EXPECT_EQ(Supervisor().config().data_dir, c.expected) << c.name;
    }
}

TEST(Candidates, BundleThenInstalledLocationsThenSearchPath) {
    // Cleared first, since in a build with test hooks this variable replaces the whole list that
    // the case is about.
    ScopedEnv no_hook("QUENVIK_PHOENIXD_CANDIDATES", std::nullopt);
    // The search path has an empty element between its two colons. By the usual PATH convention
    // that means the current folder, so it must yield the bare name "phoenixd" between
    // "/a/phoenixd" and "/b/phoenixd".
    Supervisor supervisor({.executable_dir = std::filesystem::path("/app/bin"),
                           .fixed_locations = {"/usr/local/bin/phoenixd", "/opt/homebrew/bin/phoenixd"},
                           .search_path = "/a::/b"});
    const std::string bundled = bundled_executable_name();
#if defined(__linux__) && defined(__x86_64__)
    EXPECT_EQ(bundled, "phoenixd-x86_64-unknown-linux-gnu");
#endif
    // Order matters as much as content, because the first candidate that exists is the one that
    // gets run. The plain name comes before the name with the platform in it, and the executable's
    // own folder before its "binaries" subfolder.
    const std::vector<std::filesystem::path> expected = {
        "/app/bin/phoenixd",       "/app/bin/" + bundled,         "/app/bin/binaries/" + bundled,
        "/usr/local/bin/phoenixd", "/opt/homebrew/bin/phoenixd", "/a/phoenixd",
        "phoenixd",                "/b/phoenixd"};
    EXPECT_EQ(supervisor.candidates(), expected);

    // Without its own location the bundle is skipped; without a search path, so is that.
    Supervisor bare({.executable_dir = std::filesystem::path(), .fixed_locations = {}});
    // Removed after the supervisor is built but before candidates() runs, so a lookup of PATH made
    // during that call finds nothing.
    ScopedEnv no_path("PATH", std::nullopt);
    EXPECT_TRUE(bare.candidates().empty());
}

TEST(Candidates, OnlyATestBuildLetsTheEnvironmentChooseThem) {
    // The value is split at colons, and unlike in a search path the empty element is dropped: two
    // entries are expected, with no bare "phoenixd" between them.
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
    // An exception thrown by the starter must come back as an error with the "failed to start
    // phoenixd: " prefix. An error the starter returns itself, as in the next call, is passed on
    // unchanged.
    auto thrown = state.start_if_needed([]() -> std::expected<os::Child, std::string> {
        throw std::runtime_error("out of process slots");
    });
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error(), "failed to start phoenixd: out of process slots");
    auto refused = state.start_if_needed(
        []() -> std::expected<os::Child, std::string> { return std::unexpected("no"); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "no");
    // A failed start must record no child, or later callers would wait for a process that never
    // existed.
    EXPECT_EQ(state.child_pid(), std::nullopt);

    // Neither left the lock held or the state refusing: a later start goes ahead, and a
    // start while that child runs is skipped.
    int starts = 0;
    // A sleeping process is enough here, because the state only tracks whether its child lives.
    // Five seconds outlast the two calls below, and the process ends by itself if an assertion
    // stops the test early.
    auto start_sleeper = [&]() -> std::expected<os::Child, std::string> {
        ++starts;
        return os::spawn("/bin/sleep", {"5"});
    };
    ASSERT_TRUE(state.start_if_needed(start_sleeper));
    // A skipped start counts as success, so only the counter tells the two calls apart.
    ASSERT_TRUE(state.start_if_needed(start_sleeper));
    EXPECT_EQ(starts, 1);
    ASSERT_TRUE(state.child_running());
    ::kill(*state.child_pid(), SIGKILL);
    // Polled, because the process is not necessarily gone at the moment kill() returns.
    EXPECT_TRUE(eventually([&] { return !state.child_running(); }));
}

TEST_F(NodeTest, LocatesTheFirstCandidateThatExistsFollowingLinks) {
    const auto app = root_ / "app";
    std::filesystem::create_directories(app / "binaries");
    // A dangling link has no metadata to read and is passed over.
    std::filesystem::create_symlink(root_ / "missing", app / "phoenixd");
    // An empty file without the right to run is enough, since locating asks only whether the
    // candidate exists. Whether it can be run shows up later, when it is spawned.
    write_text(app / "binaries" / bundled_executable_name(), "");
    auto settings = config();
    settings.executable_dir = app;
    EXPECT_EQ(Supervisor(settings).locate_executable(), app / "binaries" / bundled_executable_name());

    // This folder does not exist, so the bundle gives no match and the search moves on to the
    // double named by the fixture's settings.
    settings.executable_dir = root_ / "elsewhere";
    EXPECT_EQ(Supervisor(settings).locate_executable(), qv::testing::node_double());

    // With the bundle folder and the search path both leading nowhere, the answer is an empty
    // optional and not a guess at a bare name.
    settings.search_path = (root_ / "empty").string();
    EXPECT_EQ(Supervisor(settings).locate_executable(), std::nullopt);
}

TEST_F(NodeTest, AdoptsANodeThatAlreadyListensWithoutStartingAnother) {
    // Started by the test and not through a PhoenixState, so to the supervisor this is a node that
    // someone else launched.
    auto node = os::spawn(qv::testing::node_double(),
                          {"--agree-to-terms-of-service", "--http-bind-ip=127.0.0.1",
                           "--http-bind-port=" + std::to_string(port_)});
    ASSERT_TRUE(node) << node.error();
    Supervisor supervisor(config());
    // Waits for the password as well as the port, because the node can listen before its file is
    // written. The supervisor must find a node that is already complete to take the adopting path.
    ASSERT_TRUE(eventually([&] { return supervisor.probe_port() && supervisor.read_http_password(); }));

    PhoenixState state;
    auto status = supervisor.ensure_running(state);
    ASSERT_TRUE(status) << status.error();
    // The node made its folder with the usual permissions, open to others; adopting it
    // made it private.
    EXPECT_EQ(status->to_json().dump(),
              json({{"running", true}, {"mode", "live"},
                    {"message", std::string(kAlreadyRunningText) + " " + kFolderTightenedNote},
                    {"version", nullptr}, {"http", supervisor.base_url()}})
                  .dump());
    // An adopted node is not recorded as a child; the state tracks only processes that it started
    // itself.
    EXPECT_EQ(state.child_pid(), std::nullopt);
    EXPECT_EQ(started_pids().size(), 1u);
}

TEST_F(NodeTest, StartsTheNodeWaitsForItAndReadsItsPassword) {
    // Holds the port closed for 300 ms after the spawn, so that ensure_running has to poll and
    // cannot succeed on its first probe.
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
    // Compares the pids reported by the double with the recorded child, which shows both that one
    // process was started and that the state holds the right one.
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
    // Keeps the port closed long enough for the callers to overlap inside the start. With a node
    // that listened at once, late callers would merely adopt it and the lock would go untested.
    set_env("PHOENIXD_DOUBLE_LISTEN_DELAY_MS", "500");
    Supervisor supervisor(config());
    PhoenixState state;
    std::atomic<int> live{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 20; ++i) {
        callers.emplace_back([&] {
            auto status = supervisor.ensure_running(state);
            // Counted in an atomic because the callers run in parallel; the checks are made on the
            // main thread after the joins.
            if (status && status->running) ++live;
        });
    }
    // The threads hold references to locals of this test, so each must be joined before those go
    // out of scope.
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(live.load(), 20);
    // One caller spawns the node, and the other 19 must wait for that same child and still report
    // it as live.
    EXPECT_EQ(started_pids().size(), 1u);
}

TEST_F(NodeTest, ANodeThatExitsAtOnceTimesOutAndIsStartedAgainNextTime) {
    set_env("PHOENIXD_DOUBLE_EXIT_AT_ONCE", "1");
    auto settings = config();
    // Shortened because both calls below are meant to use up the whole wait.
    settings.start_wait = std::chrono::milliseconds(600);
    Supervisor supervisor(settings);
    PhoenixState state;

    auto first = supervisor.ensure_running(state);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), timeout_text(port_));
    // On a busy machine the node may take longer to start and exit than the short wait.
    auto child_exited = [&] { return state.child_pid() && !state.child_running(); };
    // The exit has to be seen before the second call. While the state still counts the child as
    // running, a start is skipped and the final count would stay at one.
    ASSERT_TRUE(eventually(child_exited));
    auto second = supervisor.ensure_running(state);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), timeout_text(port_));
    ASSERT_TRUE(eventually(child_exited));
    // One start for each call: a dead child does not block the next attempt, and a single call
    // does not retry within its own wait.
    EXPECT_EQ(started_pids().size(), 2u);
}

TEST_F(NodeTest, ANodeThatNeverWritesAPasswordIsNotLive) {
    set_env("PHOENIXD_DOUBLE_NO_PASSWORD", "1");
    auto settings = config();
    // Long enough for the double to come up, yet short enough that two full waits do not slow the
    // test much.
    settings.start_wait = std::chrono::milliseconds(800);
    Supervisor supervisor(settings);
    PhoenixState state;

    auto status = supervisor.ensure_running(state);
    ASSERT_FALSE(status);
    // Being live takes both an open port and a password, so a missing password runs into the same
    // timeout and text as a port that stays closed.
    EXPECT_EQ(status.error(), timeout_text(port_));
    EXPECT_TRUE(eventually([&] { return supervisor.probe_port(); }));
    // Still running: the next caller waits for it instead of starting a second node.
    EXPECT_FALSE(supervisor.ensure_running(state));
    EXPECT_EQ(started_pids().size(), 1u);
}

TEST_F(NodeTest, APasswordWrittenAfterListeningIsWaitedFor) {
    // The port opens before the password exists, so an open port alone must not end the wait. The
    // password arrives within the normal wait, and the call then succeeds.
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
    // The file exists with mode 0644, so it is located, and the failure comes only from running
    // it. With no execute bit set, even the administrator gets "Permission denied".
    settings.search_path = bin.string();
    // Shared by all three failures below, which also shows that a refused start does not spoil the
    // state for the next one.
    PhoenixState state;
    auto refused = Supervisor(settings).ensure_running(state);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "failed to start phoenixd (" + (bin / "phoenixd").string() + "): Permission denied");

    // A data folder that cannot be made, because a file stands in its way.
    settings = config();
    write_text(root_ / "file", "");
    // A regular file as the parent makes the system answer ENOTDIR, whose text ends the message.
    // The message names the folder as ~/.phoenix whatever path is configured.
    settings.data_dir = root_ / "file" / ".phoenix";
    auto blocked = Supervisor(settings).ensure_running(state);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "cannot write ~/.phoenix: Not a directory");
    EXPECT_TRUE(started_pids().empty());

    // No home folder at all: nothing is created anywhere, nothing is read.
    settings = config();
    // An empty path stands for "no home known". Joining a file name to it would give a path
    // relative to the working folder, so it has to be refused before anything is created or read.
    settings.data_dir.clear();
    Supervisor homeless(settings);
    auto nowhere = homeless.ensure_running(state);
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error(), kNoHomeText);
    EXPECT_EQ(homeless.read_http_password(), std::nullopt);
    EXPECT_TRUE(started_pids().empty());
}

TEST_F(NodeTest, StatusFoldsFailuresIntoItsAnswer) {
    auto settings = config();
    settings.search_path = (root_ / "nowhere").string();
    CommandTable table;
    register_node_commands(table, std::make_shared<PhoenixState>(), Supervisor(settings));
    // The command may wait for the node to start, so it is registered as asynchronous.
    EXPECT_EQ(table.find("phoenixd_status")->mode, Mode::Async);

    // The command succeeds even though no node can be found. The failure that ensure_running
    // returns as an error becomes running=false with its text in the message, so a caller has to
    // read the fields.
    auto status = call(table, "phoenixd_status", json::object());
    ASSERT_TRUE(status) << status.error();
    // Compares the whole serialized answer, so an added, missing or renamed field fails as well as
    // a wrong value.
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
    // The call may return before the node is up, so the test polls for the port and password.
    start_node_in_background(state, supervisor);
    ASSERT_TRUE(eventually([&] { return supervisor.probe_port() && supervisor.read_http_password(); }));
    EXPECT_TRUE(supervisor.probe_port());
    EXPECT_EQ(started_pids().size(), 1u);
    // Let the background thread finish its wait before the state and folder go away.
    EXPECT_TRUE(eventually([&] { return state.use_count() == 1; }));
}

// Uses lstat, so for a link it reports on the link itself and not on its target. The mask drops
// the file type and keeps the permission and special bits: 040755 becomes 0755. If the call fails,
// the zeroed structure gives 0.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat info{};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST_F(NodeTest, TheDataFolderIsMadePrivateWhateverTheFileCreationMask) {
    Supervisor supervisor(config());
    // Mask 0 would leave a carelessly made folder open to all, and 022 is a common setting. Mask
    // 0277 also takes away the owner's write bit: creating with 0700 would leave 0500, so the mode
    // has to hold whatever creation alone gives.
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
        std::filesystem::remove_all(data_dir_);
        // The mask belongs to the whole process. It is put back before any assertion can leave the
        // test, so that a failure does not change the files of later tests.
        const mode_t previous = ::umask(mask);
        auto made = supervisor.prepare_data_dir();
        ::umask(previous);
        ASSERT_TRUE(made) << made.error();
        EXPECT_TRUE(made->created);
        EXPECT_EQ(made->loosened_mode, std::nullopt);
        EXPECT_EQ(mode_of(data_dir_), 0700) << "mask " << std::oct << mask;
    }

    // Missing parents are made too, with the usual permissions.
    auto settings = config();
    // Only the last folder is private. Its parents get the ordinary mode, here 0777 with the 022
    // bits taken away, which is 0755.
    settings.data_dir = root_ / "new-home" / "user" / ".phoenix";
    const mode_t previous = ::umask(022);
    auto made = Supervisor(settings).prepare_data_dir();
    ::umask(previous);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(mode_of(settings.data_dir), 0700);
    EXPECT_EQ(mode_of(root_ / "new-home" / "user"), 0755);
}

TEST_F(NodeTest, AnExistingFolderLosesOtherUsersPermissions) {
    struct Case {
        mode_t before;
        mode_t after;
        bool loosened;
    };
    // Only the bits of group and others are cleared: 0750 becomes 0700, while 0500 stays 0500
    // because missing owner bits are not added. A folder that was already private is not reported
    // as loosened.
    const std::vector<Case> cases = {
        {0755, 0700, true}, {0777, 0700, true}, {0750, 0700, true}, {0701, 0700, true},
        {0704, 0700, true}, {0710, 0700, true}, {0700, 0700, false}, {0500, 0500, false},
    };
    std::filesystem::create_directories(data_dir_);
    // The file is there to show that tightening changes the folder's mode and leaves its contents
    // in place.
    write_text(data_dir_ / "phoenix.conf", "http-password=kept");
    Supervisor supervisor(config());
    for (const auto& c : cases) {
        ASSERT_EQ(::chmod(data_dir_.c_str(), c.before), 0);
        auto made = supervisor.prepare_data_dir();
        ASSERT_TRUE(made) << made.error();
        EXPECT_FALSE(made->created);
        // loosened_mode carries the mode from before the change, and is empty when nothing had to
        // change.
        EXPECT_EQ(made->loosened_mode, c.loosened ? std::optional<mode_t>(c.before) : std::nullopt)
            << std::oct << c.before;
        EXPECT_EQ(mode_of(data_dir_), c.after) << std::oct << c.before;
    }
    ::chmod(data_dir_.c_str(), 0700);
    EXPECT_EQ(supervisor.read_http_password(), "kept");
}

TEST_F(NodeTest, TheStatusSaysOnceThatTheFolderWasMadePrivate) {
    std::filesystem::create_directories(data_dir_);
    ASSERT_EQ(::chmod(data_dir_.c_str(), 0755), 0);
    CommandTable table;
    register_node_commands(table, std::make_shared<PhoenixState>(), Supervisor(config()));

    auto first = call(table, "phoenixd_status", json::object());
    ASSERT_TRUE(first) << first.error();
    // The note about the folder is appended to the normal message, so the user learns of the
    // change without the status counting as a failure.
    EXPECT_EQ(first->dump(),
              json({{"running", true}, {"mode", "live"},
                    {"message", std::string(kStartedText) + " " + kFolderTightenedNote},
                    {"version", nullptr}, {"http", "http://127.0.0.1:" + std::to_string(port_)}})
                  .dump());
    EXPECT_EQ(mode_of(data_dir_), 0700);

    auto second = call(table, "phoenixd_status", json::object());
    ASSERT_TRUE(second) << second.error();
    // The folder is already 0700 by now, so nothing is tightened and the note is gone.
    EXPECT_EQ((*second)["message"], kAlreadyRunningText);

    // A node this program did not start is adopted with the same care for its folder.
    ASSERT_EQ(::chmod(data_dir_.c_str(), 0770), 0);
    // A new table with a new state has no record of the child. The node started through the first
    // table still listens on the port, so this call has to adopt it.
    CommandTable fresh;
    register_node_commands(fresh, std::make_shared<PhoenixState>(), Supervisor(config()));
    auto adopted = call(fresh, "phoenixd_status", json::object());
    ASSERT_TRUE(adopted) << adopted.error();
    EXPECT_EQ((*adopted)["message"], std::string(kAlreadyRunningText) + " " + kFolderTightenedNote);
    EXPECT_EQ(started_pids().size(), 1u);
}

TEST_F(NodeTest, AFolderThatIsALinkOrAnotherUsersIsRefusedAndLeftAlone) {
    const auto elsewhere = root_ / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    ::chmod(elsewhere.c_str(), 0755);
    // If the link were followed, this password would be used and the 0755 of its folder would turn
    // into 0700. The checks below would notice either.
    write_text(elsewhere / "phoenix.conf", "http-password=planted");

    struct Case {
        const char* name;
        std::filesystem::path data_dir;
        // Run inside the loop, just before its case, so that nothing is created while the table is
        // built.
        std::function<void()> setup;
        const char* text;
        // Zero means that the path leads nowhere, so there is no mode to check.
        mode_t mode_after;  // of the folder the path leads to
    };
    std::vector<Case> cases = {
        {"link_to_a_folder", data_dir_,
         [&] { std::filesystem::create_directory_symlink(elsewhere, data_dir_); }, kFolderIsLinkText,
         0755},
        {"dangling_link", root_ / "dangling",
         [&] { std::filesystem::create_directory_symlink(root_ / "missing", root_ / "dangling"); },
         kFolderIsLinkText, 0},
    };
    if (::geteuid() == 0) {
        const auto given_away = root_ / "given-away";
        // The path is captured by value, because the function runs in the loop below, after this
        // block and its local have ended.
        cases.push_back({"folder_of_another_user", given_away,
                         [given_away] {
                             std::filesystem::create_directory(given_away);
                             ::chmod(given_away.c_str(), 0755);
                             ASSERT_EQ(::chown(given_away.c_str(), 65534, 65534), 0);
                         },
                         kFolderOfOtherUserText, 0755});
    } else {
        // Without the administrator's rights no folder can be given away; a system folder
        // is another user's already (and could not be changed anyway).
        cases.push_back({"folder_of_another_user", "/usr", [] {}, kFolderOfOtherUserText, 0755});
    }

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must run before the command, which looks at the folder as it stands at the time of the
        // call.
        c.setup();
        auto settings = config();
        settings.data_dir = c.data_dir;
        CommandTable table;
        register_node_commands(table, std::make_shared<PhoenixState>(), Supervisor(settings));
        auto status = call(table, "phoenixd_status", json::object());
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ((*status)["running"], false);
        EXPECT_EQ((*status)["message"], c.text);
        // A request has to refuse with the same text as the status, but as an error. Otherwise it
        // could still read the planted password through the link.
        auto request = call(table, "phoenixd_request",
                            json{{"method", "GET"}, {"path", "/getbalance"}, {"form", nullptr}});
        ASSERT_FALSE(request);
        EXPECT_EQ(request.error(), c.text);
        if (c.mode_after != 0) {
            // The path is resolved first, because mode_of would otherwise report on the link and
            // not on the folder it leads to.
            EXPECT_EQ(mode_of(std::filesystem::canonical(c.data_dir)), c.mode_after);
        }
    }
    EXPECT_TRUE(std::filesystem::is_symlink(data_dir_));
    // Refusing a dangling link also means not creating the folder it points to.
    EXPECT_FALSE(std::filesystem::exists(root_ / "missing"));
    EXPECT_TRUE(started_pids().empty());
}

TEST_F(NodeTest, WithoutHomeTheNodeIsToldTheHomeTheSupervisorUses) {
    // The double then keeps its folder in $HOME/.phoenix, as the node does.
    set_env("PHOENIX_DATADIR", "");
    // The double now depends on the environment it is given. A successful start needs the password
    // to appear in the supervisor's own data folder, so the child must have been handed the
    // matching HOME.
    set_env("HOME", "");
    PhoenixState state;
    auto status = Supervisor(config()).ensure_running(state);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->message, kStartedText);
    EXPECT_TRUE(std::filesystem::exists(root_ / ".phoenix" / "phoenix.conf"));
}

TEST(JudgeListener, OnlyThisUsersNodeIsOurs) {
    const uid_t self = 1000;
    const os::FileId node{1, 100};
    const os::FileId interpreter{1, 200};
    const os::FileId other{1, 300};
    // Programs are recognised by file identity and not by path. Two are accepted, and the node is
    // the second, so the whole list has to be searched.
    const std::vector<os::FileId> accepted = {{1, 50}, node};
    auto holder = [](uid_t uid, std::string program, std::optional<os::FileId> id,
                     std::optional<os::FileId> script = std::nullopt) {
        // Only the script's identity is filled in, never its path, so the verdicts cannot depend
        // on a script name.
        return os::SocketHolder{.pid = 42, .uid = uid, .executable = std::move(program),
                                .executable_id = id, .script = std::nullopt, .script_id = script};
    };
    const auto our_node = holder(self, "/opt/bin/phoenixd", node);
    struct Case {
        const char* name;
        std::vector<ObservedListener> listeners;
        bool scripts_count;
        ListenerVerdict verdict;
        std::string why;
    };
    const std::string not_node = "/usr/bin/python3.11, not a phoenixd that Quenvik would start";
    // A socket or holder of another user makes the result foreign, even beside our own node. When
    // all belong to this user, one accepted holder is enough, so a helper sharing the socket does
    // no harm. The replaced program keeps its path but has identity {1, 101} instead of {1, 100},
    // and is refused. A script's identity counts only when scripts_count is true.
    const std::vector<Case> cases = {
        {"nothing", {}, false, ListenerVerdict::Nothing, ""},
        {"our_node", {{self, {our_node}}}, false, ListenerVerdict::Ours, ""},
        {"socket_of_another_user", {{0, {}}}, false, ListenerVerdict::Foreign,
         "a program of another user"},
        {"our_node_beside_another_users_socket", {{self, {our_node}}, {1001, {}}}, false,
         ListenerVerdict::Foreign, "a program of another user"},
        {"holder_of_another_user", {{self, {our_node, holder(0, "/opt/bin/phoenixd", node)}}},
         false, ListenerVerdict::Foreign, "a program of another user"},
        {"nobody_to_be_seen", {{self, {}}}, false, ListenerVerdict::Foreign,
         "a program Quenvik cannot identify"},
        {"unreadable_program", {{self, {holder(self, "", std::nullopt)}}}, false,
         ListenerVerdict::Foreign, "a program Quenvik cannot identify"},
        {"another_program", {{self, {holder(self, "/usr/bin/python3.11", other)}}}, false,
         ListenerVerdict::Foreign, not_node},
        {"node_and_helper_sharing_it", {{self, {holder(self, "/bin/sh", other), our_node}}},
         false, ListenerVerdict::Ours, ""},
        {"interpreter_running_the_script_in_a_test_build",
         {{self, {holder(self, "/usr/bin/node", interpreter, node)}}}, true, ListenerVerdict::Ours,
         ""},
        {"interpreter_running_the_script_in_a_build_for_users",
         {{self, {holder(self, "/usr/bin/node", interpreter, node)}}}, false,
         ListenerVerdict::Foreign, "/usr/bin/node, not a phoenixd that Quenvik would start"},
        {"interpreter_running_another_script",
         {{self, {holder(self, "/usr/bin/python3.11", interpreter, other)}}}, true,
         ListenerVerdict::Foreign, not_node},
        {"replaced_program", {{self, {holder(self, "/opt/bin/phoenixd (deleted)", os::FileId{1, 101})}}},
         false, ListenerVerdict::Foreign,
         "/opt/bin/phoenixd (deleted), not a phoenixd that Quenvik would start"},
    };
    for (const auto& c : cases) {
        const auto judged = judge_listener(c.listeners, self, accepted, c.scripts_count);
        EXPECT_EQ(judged.verdict, c.verdict) << c.name;
        EXPECT_EQ(judged.why, c.why) << c.name;
    }
    EXPECT_EQ(foreign_listener_text("127.0.0.1", 9740, "a program of another user"),
              "Something else is listening on 127.0.0.1:9740 (a program of another user); "
              "Quenvik will not send it the node's password.");
}

// Header names ignore case, so the text is lowered before searching for one. The cast to unsigned
// char is needed because tolower is undefined for negative values, which a plain char above 127
// can have.
std::string lower_case(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

TEST_F(NodeTest, AListenerOfAnotherUserIsNotAdoptedAndGetsNoPassword) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only the administrator can run a listener as another user";
    }
    std::filesystem::create_directories(data_dir_);
    // With a readable password in place, the refusal can only come from who is listening and not
    // from a missing secret.
    write_text(data_dir_ / "phoenix.conf", "http-password=secret");
    ListenerOfAnotherUser stranger(port_);
    ASSERT_TRUE(stranger.ready());

    CommandTable table;
    register_node_commands(table, std::make_shared<PhoenixState>(), Supervisor(config()));
    const std::string refusal = foreign_listener_text("127.0.0.1", port_, "a program of another user");
    auto status = call(table, "phoenixd_status", json::object());
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->dump(),
              json({{"running", false}, {"mode", "starting"}, {"message", refusal},
                    {"version", nullptr}, {"http", "http://127.0.0.1:" + std::to_string(port_)}})
                  .dump());
    // Both a reading and a paying call are tried, since each would carry the password if it were
    // sent.
    for (const auto& [method, path] : {std::pair{"GET", "/getbalance"}, std::pair{"POST", "/payinvoice"}}) {
        auto answer = call(table, "phoenixd_request",
                           json{{"method", method}, {"path", path}, {"form", nullptr}});
        ASSERT_FALSE(answer) << answer->dump();
        EXPECT_EQ(answer.error(), refusal);
    }
    // The port was only probed: no request, and so no password, ever reached it.
    const auto received = stranger.received();
    EXPECT_EQ(lower_case(received).find("authorization"), std::string::npos);
    EXPECT_EQ(received, "");
    EXPECT_TRUE(started_pids().empty());
}

TEST_F(NodeTest, AnotherProgramOfThisUserIsNotAdoptedAndGetsNoPassword) {
    std::filesystem::create_directories(data_dir_);
    write_text(data_dir_ / "phoenix.conf", "http-password=secret");
    // This test program listens, as any program of the user could.
    TestHttpServer stranger(
        [](const RecordedRequest&) { return RawReply{{http_reply(200, "OK", "{}")}}; });
    auto settings = config();
    settings.port = stranger.port();
    CommandTable table;
    register_node_commands(table, std::make_shared<PhoenixState>(), Supervisor(settings));

    // The listener is this very test program, so the expected text names its own executable. The
    // right user alone is not enough; the program must also be one that the supervisor would
    // start.
    const std::string refusal = foreign_listener_text(
        "127.0.0.1", stranger.port(),
        os::current_executable()->string() + ", not a phoenixd that Quenvik would start");
    auto status = call(table, "phoenixd_status", json::object());
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["running"], false);
    EXPECT_EQ((*status)["message"], refusal);
    auto answer = call(table, "phoenixd_request",
                       json{{"method", "POST"}, {"path", "/payinvoice"}, {"form", {{"invoice", "lnbc1"}}}});
    ASSERT_FALSE(answer) << answer->dump();
    EXPECT_EQ(answer.error(), refusal);
    // The server records what it is sent, so an empty list shows that the refusal came before any
    // request.
    EXPECT_TRUE(stranger.requests().empty());
    EXPECT_TRUE(started_pids().empty());
}

TEST_F(NodeTest, TheListenerIsCheckedAgainWhenItsSocketChanges) {
    Supervisor supervisor(config());
    PhoenixState state;
    ASSERT_TRUE(supervisor.ensure_running(state));
    // Asked twice of the same socket. This verdict must not outlive the socket, which the steps
    // below check by closing it and then replacing it.
    EXPECT_EQ(supervisor.check_listener(state).verdict, ListenerVerdict::Ours);
    // The node double is a script; its interpreter stands for it only in a test build.
    EXPECT_EQ(supervisor.check_listener(state).verdict, ListenerVerdict::Ours);

    ::kill(*state.child_pid(), SIGKILL);
    // The port has to be seen closed first, both for the next verdict and so that the test can
    // bind it below.
    ASSERT_TRUE(eventually([&] { return !supervisor.probe_port(); }));
    EXPECT_EQ(supervisor.check_listener(state).verdict, ListenerVerdict::Nothing);

    // Something else takes the port the node left: the same port, a new socket.
    const int fd = qv::testing::listen_on_loopback(port_, 4);
    ASSERT_GE(fd, 0);
    const auto judged = supervisor.check_listener(state);
    EXPECT_EQ(judged.verdict, ListenerVerdict::Foreign);
    EXPECT_NE(judged.why.find(os::current_executable()->string()), std::string::npos) << judged.why;
    // Goes straight to the request function, with no status call in between, so the request itself
    // has to notice the new listener.
    auto answer = phoenixd_request(supervisor, state, "GET", "/getbalance", nullptr);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), supervisor.foreign_listener_text(judged));
    ::close(fd);
    // Neither the checks nor the refused request started a node to replace the one that was
    // killed.
    EXPECT_EQ(started_pids().size(), 1u);
}

}  // namespace
}  // namespace qv::node
