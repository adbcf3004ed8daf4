/*
 * Runs small system programs through spawn and checks what the returned child reports. Options
 * passed to spawn settle the streams, folder and session; afterwards collect waits for the end and
 * gathers output, while try_wait only looks. Failures to start come back from spawn itself, so
 * each test checks that result before using the child.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "os/process.h"

namespace qv::os {
namespace {

TEST(Process, PassesArgumentsVerbatimAndCapturesBothStreams) {
    // The "sh" after the script becomes $0, so "$@" begins at "a b". printf repeats its format for
    // each argument, and the bars show where one ends: a space, a variable, a semicolon or a star
    // must arrive unsplit and unexpanded.
    auto child = spawn("/bin/sh", {"-c", "printf '%s|' \"$@\"; echo oops >&2; exit 3", "sh",
                                   "a b", "$HOME", "; echo injected", "*"},
                       {.output = Stdio::Pipe, .error = Stdio::Pipe});
    ASSERT_TRUE(child) << child.error();
    auto finished = child->collect();
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(finished->output, "a b|$HOME|; echo injected|*|");
    EXPECT_EQ(finished->error, "oops\n");
    EXPECT_EQ(finished->exit_code, 3);
}

TEST(Process, RunsInTheGivenFolderWithNothingElseOfOursOpen) {
    const auto dir = std::filesystem::canonical(std::filesystem::temp_directory_path());
    // An open file of this program that is not marked close-on-exec.
    const int stray = ::open("/dev/null", O_RDONLY);
    // A descriptor made by dup2 does not carry close-on-exec, so 100 would reach the child unless
    // spawn closes it. The child's grep prints 100 if it did, and that extra line would break the
    // comparison with the folder name alone.
    ASSERT_GE(::dup2(stray, 100), 0);
    auto child = spawn("/bin/sh", {"-c", "pwd; ls /proc/self/fd | grep -x 100 || true"},
                       {.working_dir = dir, .output = Stdio::Pipe, .error = Stdio::Discard});
    ::close(stray);
    ::close(100);
    ASSERT_TRUE(child) << child.error();
    auto finished = child->collect();
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(finished->output, dir.string() + "\n");
}

TEST(Process, ANewSessionLeavesThisProgramsSessionAndGroup) {
    // A child in our session receives the terminal's Ctrl-C with us; one in a session of
    // its own leads that session and its own process group.
    for (const bool new_session : {false, true}) {
        auto child = spawn("/bin/sh", {"-c", "ps -o sid= -o pgid= -p $$"},
                           {.output = Stdio::Pipe, .new_session = new_session});
        ASSERT_TRUE(child) << child.error();
        auto finished = child->collect();
        ASSERT_TRUE(finished) << finished.error();
        std::istringstream fields(finished->output);
        pid_t session = 0, group = 0;
        fields >> session >> group;
        SCOPED_TRACE(new_session);
        if (new_session) {
            // A process that starts a new session becomes leader of both the session and its
            // group, so the two numbers equal its own pid. The shell reports on itself through $$,
            // which is the pid spawn returned.
            EXPECT_EQ(session, child->pid());
            EXPECT_EQ(group, child->pid());
        } else {
            EXPECT_EQ(session, ::getsid(0));
            EXPECT_EQ(group, ::getpgrp());
        }
    }
}

TEST(Process, TryWaitDoesNotBlock) {
    auto child = spawn("/bin/sleep", {"0.3"});
    ASSERT_TRUE(child) << child.error();
    auto running = child->try_wait();
    ASSERT_TRUE(running) << running.error();
    // Still running is a successful result holding nullopt, distinct from an error; an exit code
    // appears only after the end.
    EXPECT_EQ(*running, std::nullopt);
    std::optional<int> code;
    // Polls for at least 4 seconds (200 times 20 ms) before giving up on a 0.3 second sleep, so a
    // slow machine does not fail the test.
    for (int i = 0; i < 200 && !code; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        code = child->try_wait().value_or(std::nullopt);
    }
    EXPECT_EQ(code, 0);
    // The answer stays the same once the process has been reaped.
    EXPECT_EQ(child->try_wait().value_or(std::nullopt), 0);
}

TEST(Process, SignalsAndTimeLimits) {
    auto killed = spawn("/bin/sleep", {"30"});
    ASSERT_TRUE(killed) << killed.error();
    EXPECT_TRUE(killed->signal(SIGKILL));
    auto finished = killed->collect();
    ASSERT_TRUE(finished) << finished.error();
    // Death by signal is reported the way a shell does it, as 128 plus the signal number: 128 + 9
    // = 137 here.
    EXPECT_EQ(finished->exit_code, 128 + SIGKILL);

    auto slow = spawn("/bin/sleep", {"30"}, {.output = Stdio::Pipe});
    ASSERT_TRUE(slow) << slow.error();
    auto limited = slow->collect(std::chrono::milliseconds(200));
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error(), "the program did not finish in time");
    // Running out of time kills the child and also reaps it, so a later try_wait has the status at
    // once and no process is left behind.
    EXPECT_EQ(slow->try_wait().value_or(std::nullopt), 128 + SIGKILL);
}

TEST(Process, StartFailuresCarryTheSystemsText) {
    auto missing = spawn("/nonexistent/program", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
    // The program exists but its folder does not. The failure must surface as an error from spawn,
    // not as a child that started and exited with some code.
    auto no_folder = spawn("/bin/true", {}, {.working_dir = "/nonexistent/folder"});
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error(), "No such file or directory");
}

TEST(Process, KnowsItsOwnExecutable) {
    auto self = current_executable();
    ASSERT_TRUE(self);
    EXPECT_TRUE(self->is_absolute());
    EXPECT_EQ(self->filename(), "quenvik_tests");
}

}  // namespace
}  // namespace qv::os
