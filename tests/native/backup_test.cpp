#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "bridge/command_table.h"
#include "command_test_support.h"
#include "commands/backup.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

class SaveBackupText : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("qv-backup-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "home");
        setenv("HOME", (root_ / "home").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root_ / "home/.config").c_str(), 1);
        unsetenv("XDG_DOWNLOAD_DIR");
        register_backup_commands(table_);
    }
    void TearDown() override { fs::remove_all(root_); }

    Result save(const std::string& contents) {
        return qv::testing::call_command(table_, "save_backup_text", json{{"contents", contents}});
    }

    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    fs::path root_;
    CommandTable table_;
};

TEST_F(SaveBackupText, WritesExactlyTheTextOwnerOnlyAndAnswersThePath) {
    const std::string text = "Quenvik identity\nnpub1abc\nnsec1xyz — keep safe";
    auto result = save(text);
    ASSERT_TRUE(result.has_value()) << result.error();
    const fs::path expected = root_ / "home/Downloads/quenvik-backup.txt";  // created when missing
    EXPECT_EQ(result->get<std::string>(), expected.string());
    EXPECT_EQ(read(expected), text);
    struct stat info{};
    ASSERT_EQ(stat(expected.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);
}

TEST_F(SaveBackupText, FollowsTheXdgDownloadFolderAndReplacesAnOldBackup) {
    fs::create_directories(root_ / "home/.config");
    std::ofstream(root_ / "home/.config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
    ASSERT_TRUE(save("first").has_value());
    auto result = save("second\n");
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->get<std::string>(), (root_ / "home/Fetched/quenvik-backup.txt").string());
    EXPECT_EQ(read(root_ / "home/Fetched/quenvik-backup.txt"), "second\n");
    // Nothing but the backup is left behind in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "home/Fetched"), fs::directory_iterator()), 1);
}

TEST_F(SaveBackupText, FailureAnswersTheFileSystemsTextAndLeavesTheOldFile) {
    // The download folder path exists as a plain file, so nothing can be written there.
    std::ofstream(root_ / "blocked") << "not a folder";
    setenv("XDG_DOWNLOAD_DIR", (root_ / "blocked").c_str(), 1);
    auto result = save("secret");
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("blocked"), std::string::npos) << result.error();
    EXPECT_EQ(read(root_ / "blocked"), "not a folder");

    // A folder in place of the file: the rename fails, the temporary file is removed.
    setenv("XDG_DOWNLOAD_DIR", (root_ / "dl").c_str(), 1);
    fs::create_directories(root_ / "dl/quenvik-backup.txt/inside");
    result = save("secret");
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("directory"), std::string::npos) << result.error();
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "dl"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace qv
