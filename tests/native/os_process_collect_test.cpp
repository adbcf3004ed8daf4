#include <gtest/gtest.h>

#include "os/process.h"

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

}  // namespace
}  // namespace qv::os
