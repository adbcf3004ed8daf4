/*
 * Checks the save_backup_text command against the real file system, in a folder of its own for
 * each test. The fixture points HOME and the XDG settings into that folder and registers the
 * command with a fixed clock, so file names can be predicted to the second. Tests then save text
 * through the command table and compare the answered path, the bytes on disk, the permissions and
 * whatever else lay in the download folder. The environment belongs to the whole process, so it is
 * set afresh before each test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "bridge/command_table.h"
#include "command_test_support.h"
#include "commands/backup.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// 2026-03-04 05:06:07 in the test's time zone (UTC, set below).
constexpr std::time_t kFixedTime = 1772600767;

class SaveBackupText : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("qv-backup-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a folder of this name may remain from an earlier run that was
        // cut short.
        fs::remove_all(root_);
        fs::create_directories(root_ / "home");
        setenv("HOME", (root_ / "home").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root_ / "home/.config").c_str(), 1);
        // The failure test below sets this variable and the value outlives that test, so it must
        // be cleared here or later saves in the same process would go to the wrong folder.
        unsetenv("XDG_DOWNLOAD_DIR");
        setenv("TZ", "UTC", 1);
        // localtime_r need not read TZ itself, so without tzset the expected 05:06:07 could shift
        // by the machine's own offset.
        tzset();
        register_backup_commands(table_, [] { return kFixedTime; });
    }
    void TearDown() override { fs::remove_all(root_); }

    Result save(const std::string& contents) {
        return qv::testing::call_command(table_, "save_backup_text", json{{"contents", contents}});
    }

    static std::string read(const fs::path& path) {
        // Binary mode leaves line ends alone, so comparisons are byte for byte.
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    fs::path root_;
    CommandTable table_;
};

TEST_F(SaveBackupText, WritesExactlyTheTextOwnerOnlyUnderADatedNameAndAnswersThePath) {
    // The dash is outside ASCII and there is no final newline, so a changed encoding or an added
    // line end would show.
    const std::string text = "Quenvik identity\nnpub1abc\nnsec1xyz — keep safe";
    auto result = save(text);
    ASSERT_TRUE(result.has_value()) << result.error();
    const fs::path expected = root_ / "home/Downloads/quenvik-backup-2026-03-04-050607.txt";  // folder made
    EXPECT_EQ(result->get<std::string>(), expected.string());
    EXPECT_EQ(read(expected), text);
    struct stat info{};
    ASSERT_EQ(stat(expected.c_str(), &info), 0);
    // The mask drops the file type bits and keeps the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0600);
}

TEST_F(SaveBackupText, BackupsOfTheSameSecondGetFilesOfTheirOwnAndNothingIsReplaced) {
    fs::create_directories(root_ / "home/.config");
    // With XDG_DOWNLOAD_DIR unset, the folder has to come from this file, and $HOME in it must
    // expand for the saves to land in Fetched.
    std::ofstream(root_ / "home/.config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
    const fs::path dir = root_ / "home/Fetched";
    fs::create_directories(dir);
    // Something of the second name is already there: a file of the user's and a folder of
    // the third name. Both are skipped and left exactly as they were.
    std::ofstream(dir / "quenvik-backup-2026-03-04-050607-2.txt") << "the user's own file";
    fs::create_directories(dir / "quenvik-backup-2026-03-04-050607-3.txt");

    std::vector<std::string> paths;
    // "first" gets the plain name, "second\n" finds -2 and -3 taken and gets -4, and "third" ends
    // at -5.
    for (const char* text : {"first", "second\n", "third"}) {
        auto result = save(text);
        ASSERT_TRUE(result.has_value()) << result.error();
        paths.push_back(result->get<std::string>());
    }
    EXPECT_EQ(paths, (std::vector<std::string>{
                         (dir / "quenvik-backup-2026-03-04-050607.txt").string(),
                         (dir / "quenvik-backup-2026-03-04-050607-4.txt").string(),
                         (dir / "quenvik-backup-2026-03-04-050607-5.txt").string(),
                     }));
    EXPECT_EQ(read(paths[0]), "first");
    EXPECT_EQ(read(paths[1]), "second\n");
    EXPECT_EQ(read(paths[2]), "third");
    EXPECT_EQ(read(dir / "quenvik-backup-2026-03-04-050607-2.txt"), "the user's own file");
    EXPECT_TRUE(fs::is_directory(dir / "quenvik-backup-2026-03-04-050607-3.txt"));
    // No temporary file is left behind: the three backups and the two things that were there.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 5);
}

TEST_F(SaveBackupText, ANameTakenByALinkIsNeverFollowedOrReplaced) {
    const fs::path dir = root_ / "home/Downloads";
    fs::create_directories(dir);
    std::ofstream(root_ / "target") << "outside";
    // A dangling link and a link to another file: writing through either would put the
    // secret somewhere the user did not choose.
    fs::create_symlink(root_ / "missing", dir / "quenvik-backup-2026-03-04-050607.txt");
    fs::create_symlink(root_ / "target", dir / "quenvik-backup-2026-03-04-050607-2.txt");
    auto result = save("secret");
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->get<std::string>(), (dir / "quenvik-backup-2026-03-04-050607-3.txt").string());
    // Writing through the dangling link would have created its target.
    EXPECT_FALSE(fs::exists(root_ / "missing"));
    EXPECT_EQ(read(root_ / "target"), "outside");
}

TEST(BackupFileName, DatesAndCountersFormTheName) {
    // std::tm counts years from 1900 and months from 0, so month 11 is December.
    std::tm t{};
    t.tm_year = 2025 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 31;
    t.tm_hour = 23;
    t.tm_min = 5;
    t.tm_sec = 9;
    // Counter 0 adds no suffix and a higher counter n adds n + 1, so 1 gives -2 and 9 gives -10.
    const std::pair<int, const char*> cases[] = {
        {0, "quenvik-backup-2025-12-31-230509.txt"},
        {1, "quenvik-backup-2025-12-31-230509-2.txt"},
        {9, "quenvik-backup-2025-12-31-230509-10.txt"},
    };
    for (const auto& [counter, name] : cases) EXPECT_EQ(backup_file_name(t, counter), name) << counter;
}

TEST_F(SaveBackupText, FailureAnswersTheFileSystemsTextAndLeavesTheOldFile) {
    // The download folder path exists as a plain file, so nothing can be written there.
    std::ofstream(root_ / "blocked") << "not a folder";
    // This is set after the command was registered, so the folder has to be looked up at each
    // save.
    setenv("XDG_DOWNLOAD_DIR", (root_ / "blocked").c_str(), 1);
    auto result = save("secret");
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("blocked"), std::string::npos) << result.error();
    EXPECT_EQ(read(root_ / "blocked"), "not a folder");
}

}  // namespace
}  // namespace qv
