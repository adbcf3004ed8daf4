#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <thread>

#include "os/process.h"
#include "test_support.h"

namespace qv::os {
namespace {

TEST(RunAndCollect, ReadsLargeOutputOnBothStreamsWithStandardInputClosed) {
    // A child that fills both pipes far past their buffers, then reads standard input: with
    // one pipe read at a time, or standard input left open, this would never finish.
    auto finished = run_and_collect(
        "/bin/sh", {"-c", "head -c 3000000 /dev/zero | tr '\\0' o; head -c 2000000 /dev/zero | tr '\\0' e >&2; "
                          "cat; echo end"},
        std::chrono::seconds(30));
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(finished->exit_code, 0);
    EXPECT_EQ(finished->output.size(), 3000004u);
    EXPECT_TRUE(finished->output.ends_with("oend\n"));
    EXPECT_EQ(finished->error, std::string(2000000, 'e'));
}

TEST(RunAndCollect, FeedsStandardInputWhileReadingBothOutputs) {
    // Far more than the pipes hold, in every direction at once: a child that copies its
    // input to both outputs stalls unless this side writes and reads together.
    std::string input;
    for (int i = 0; input.size() < 3'000'000; ++i) input += "line " + std::to_string(i) + "\n";
    auto copied = run_and_collect("/bin/sh", {"-c", "tee /dev/stderr"}, std::chrono::seconds(30), input);
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(copied->exit_code, 0);
    EXPECT_TRUE(copied->output == input) << copied->output.size() << " of " << input.size() << " bytes";
    EXPECT_TRUE(copied->error == input) << copied->error.size() << " of " << input.size() << " bytes";

    // Children that stop reading early, or never read: the rest of the input is dropped
    // and this program is not ended by SIGPIPE, nor left with one held back or blocked.
    auto partial = run_and_collect("/usr/bin/head", {"-c", "5"}, std::chrono::seconds(30), input);
    ASSERT_TRUE(partial) << partial.error();
    EXPECT_EQ(partial->exit_code, 0);
    EXPECT_EQ(partial->output, "line ");
    auto ignoring = run_and_collect("/bin/sh", {"-c", "echo done; exit 4"}, std::chrono::seconds(30), input);
    ASSERT_TRUE(ignoring) << ignoring.error();
    EXPECT_EQ(ignoring->exit_code, 4);
    EXPECT_EQ(ignoring->output, "done\n");
    sigset_t pending, blocked;
    sigpending(&pending);
    pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    EXPECT_EQ(sigismember(&blocked, SIGPIPE), 0);
}

TEST(RunAndCollect, ReportsStartFailuresAndSignals) {
    auto missing = run_and_collect("/nonexistent/quenvik-ai", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
    auto killed = run_and_collect("/bin/sh", {"-c", "kill -9 $$"});
    ASSERT_TRUE(killed);
    EXPECT_EQ(killed->exit_code, 128 + 9);
    auto slow = run_and_collect("/bin/sleep", {"30"}, std::chrono::milliseconds(200));
    ASSERT_FALSE(slow);
}

TEST(Collect, AListenerGetsOutputWhileTheChildRunsAndIsWokenWhenItAsks) {
    // The child writes, then waits for a file that only the listener's wake makes: unless
    // output reaches the listener while the child runs, and the wake comes without more
    // output, the child never goes on and the limit kills it.
    testing::TempDir dir;
    const auto go = dir / "go";
    struct Listener : OutputListener {
        std::filesystem::path go;
        std::string seen;
        std::optional<Clock::time_point> wake;
        int wakes = 0;
        void on_output(std::string_view piece) override {
            seen += piece;
            if (seen == "first" && !wake) wake = Clock::now() + std::chrono::milliseconds(5);
        }
        std::optional<Clock::time_point> wake_at() const override { return wake; }
        void on_wake() override {
            ++wakes;
            wake.reset();
            testing::write_text(go, "");
        }
    } listener;
    listener.go = go;
    auto child = spawn("/bin/sh", {"-c", "printf first; while [ ! -e \"$0\" ]; do sleep 0.01; done; printf ' then more'; "
                                         "echo oops >&2", go.string()},
                       {.input = Stdio::Discard, .output = Stdio::Pipe, .error = Stdio::Pipe});
    ASSERT_TRUE(child) << child.error();
    auto finished = child->collect(std::chrono::seconds(20), {}, &listener);
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(finished->exit_code, 0);
    EXPECT_EQ(listener.seen, "first then more");
    EXPECT_EQ(listener.wakes, 1);
    EXPECT_EQ(finished->output, "");
    EXPECT_EQ(finished->error, "oops\n");
}

TEST(Collect, AKillerEndsTheChildFromAnotherThreadAndNothingOnceItIsGone) {
    auto child = spawn("/bin/sleep", {"60"}, {.input = Stdio::Discard, .output = Stdio::Pipe, .error = Stdio::Pipe});
    ASSERT_TRUE(child) << child.error();
    auto killer = child->killer();
    ASSERT_TRUE(killer) << killer.error();
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(killer->kill());
    });
    auto finished = child->collect(std::chrono::seconds(20));
    stopper.join();
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(finished->exit_code, 128 + SIGKILL);
    // Waited for: the handle reaches nobody now, not a process that took the same number.
    EXPECT_FALSE(killer->kill());
}

}  // namespace
}  // namespace qv::os
