#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "os/instance_lock.h"
#include "test_support.h"

extern char** environ;

namespace qv::os {
namespace {

// A data folder of the test's own, removed with everything in it.
class DataFolder {
public:
    DataFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-lock-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) root_ = pattern;
    }
    ~DataFolder() {
        std::error_code ignored;
        if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
    }
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
};

// A process of its own that takes the lock on `folder` and holds it until it is killed.
// It reports through a pipe whether it got the lock, so the test never guesses by time.
struct Holder {
    pid_t pid = -1;
    bool locked = false;

    explicit Holder(const std::filesystem::path& folder) {
        int ends[2];
        if (::pipe(ends) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(ends[0]);
            auto lock = InstanceLock::take(folder);
            const char answer = lock ? 'y' : 'n';
            [[maybe_unused]] const ssize_t sent = ::write(ends[1], &answer, 1);
            for (;;) ::pause();
        }
        ::close(ends[1]);
        char answer = 0;
        locked = pid > 0 && ::read(ends[0], &answer, 1) == 1 && answer == 'y';
        ::close(ends[0]);
    }
    // Ends the holder the hard way: a crash leaves no chance to unlock by hand.
    void kill() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~Holder() { kill(); }
};

TEST(InstanceLock, AnotherProcessHoldingItIsNamedAndItIsFreeOnceThatProcessDies) {
    DataFolder data;
    const auto folder = data.root() / "share" / "quenvik";
    Holder holder(folder);
    ASSERT_TRUE(holder.locked);

    auto refused = InstanceLock::take(folder);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().held_elsewhere);
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(refused.error().message,
              "Quenvik is already running for this user in another session (process " +
                  std::to_string(holder.pid) + " on host " + host +
                  "). Quit it there before starting it here.");

    holder.kill();
    auto taken = InstanceLock::take(folder);
    EXPECT_TRUE(taken.has_value()) << taken.error().message;
}

TEST(InstanceLock, HeldUntilItsOwnerEndsEvenWithinOneProcess) {
    DataFolder data;
    std::optional<InstanceLock> held;
    {
        auto first = InstanceLock::take(data.root());
        ASSERT_TRUE(first.has_value()) << first.error().message;
        // The moved-from object ends here; it must not take the lock with it.
        held.emplace(std::move(*first));
    }
    auto second = InstanceLock::take(data.root());
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(second.error().held_elsewhere);

    held.reset();
    auto third = InstanceLock::take(data.root());
    EXPECT_TRUE(third.has_value()) << third.error().message;
}

TEST(InstanceLock, AChildProgramThatOutlivesTheHolderDoesNotKeepIt) {
    DataFolder data;
    pid_t sleeper = -1;
    {
        auto lock = InstanceLock::take(data.root());
        ASSERT_TRUE(lock.has_value()) << lock.error().message;
        // posix_spawn without file actions hands the child every descriptor that is not
        // close-on-exec, as a node or helper started by the program would get it.
        const char* argv[] = {"/bin/sleep", "60", nullptr};
        ASSERT_EQ(::posix_spawn(&sleeper, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    }
    ASSERT_EQ(::kill(sleeper, 0), 0) << "the child should still run";
    auto again = InstanceLock::take(data.root());
    EXPECT_TRUE(again.has_value()) << again.error().message;
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);
}

TEST(InstanceLock, MakesAMissingFolderPrivateAndNamesWhatCannotBeUsed) {
    DataFolder data;
    const auto made = data.root() / "a" / "b" / "quenvik";
    {
        auto lock = InstanceLock::take(made);
        ASSERT_TRUE(lock.has_value()) << lock.error().message;
        struct stat info{};
        ASSERT_EQ(::stat(made.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        EXPECT_TRUE(std::filesystem::is_regular_file(made / InstanceLock::kFileName));
    }

    // A file where the folder should be, and a folder where the lock file should be.
    qv::testing::write_text(data.root() / "file", "x");
    std::filesystem::create_directories(data.root() / "dir" / InstanceLock::kFileName);
    struct Case {
        std::filesystem::path folder;
        std::string message;
    };
    const Case cases[] = {
        {data.root() / "file" / "quenvik",
         "Quenvik cannot lock its data folder: " + (data.root() / "file" / "quenvik").string() +
             ": Not a directory"},
        {data.root() / "dir",
         "Quenvik cannot lock its data folder: " + (data.root() / "dir" / InstanceLock::kFileName).string() +
             ": Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        auto refused = InstanceLock::take(c.folder);
        ASSERT_FALSE(refused.has_value());
        EXPECT_FALSE(refused.error().held_elsewhere);
        EXPECT_EQ(refused.error().message, c.message);
    }
}

}  // namespace
}  // namespace qv::os
