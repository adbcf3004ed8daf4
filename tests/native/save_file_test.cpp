// Saving an export into the file the user chose: what the page may ask for, the atomic
// write, and what is left when the user cancels or the write fails.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "command_test_support.h"
#include "commands/save_file.h"
#include "test_support.h"

namespace fs = std::filesystem;
using qv::json;
using qv::testing::TempDir;
using qv::testing::read_text;
using qv::testing::write_text;

namespace {

// Sorted because directory_iterator gives entries in no fixed order, and listings are compared.
// Hidden names are listed too, so a leftover temporary file shows up whatever it is called.
std::vector<std::string> folder_names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Drops the file type bits and keeps the permissions with setuid, setgid and sticky. A failed stat
// fails the test but does not stop it; the zeroed struct then gives 0.
mode_t mode_of(const fs::path& path) {
    struct stat info{};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The save command with a chooser that answers what the test sets and records each request.
struct SaveCommand {
    // One of three outcomes: a chosen path, an empty optional for a cancelled dialog (the default
    // here), or an error text.
    qv::SavePathChoice answer = std::optional<fs::path>{};
    std::vector<qv::SaveRequest> asked;
    qv::CommandTable table;

    // The callback captures `this`, so a SaveCommand must stay where it was built: a copy's table
    // would still record into and answer from the first object. `answer` is read at each call, so
    // a test may change it between saves.
    SaveCommand() {
        qv::register_save_file_commands(table, [this](const qv::SaveRequest& request) {
            asked.push_back(request);
            return answer;
        });
    }

    qv::Result save(const std::string& name, const std::string& text, const std::string& kind = "csv") {
        return qv::testing::call_command(table, "save_text_file", json{{"name", name}, {"text", text}, {"kind", kind}});
    }
};

}  // namespace

TEST(SaveRequestCheck, TakesPlainFileNamesOfKnownKindsAndRefusesPathsAndOddNames) {
    struct Case {
        std::string name;
        std::string kind;
        std::size_t bytes;
        const char* error;  // nullptr: accepted
    };
    // The size is passed as a number, so the bound is tried from both sides without building such
    // a text: exactly kMaxSavedTextBytes is accepted, one byte more is refused.
    const std::vector<Case> cases = {
        {"qv-wallet-payments-2026-12-15.csv", "csv", 10, nullptr},
        {"quenvik-chats-2026-12-15.json", "json", 10, nullptr},
        {"notes café ₿.txt", "text", qv::kMaxSavedTextBytes, nullptr},
        {"", "csv", 10, "The file needs a name."},
        {"../payments.csv", "csv", 10, "The file name may not name a folder."},
        {"/etc/passwd", "text", 10, "The file name may not name a folder."},
        {"a\\b.csv", "csv", 10, "The file name may not name a folder."},
        {".", "csv", 10, "The file name is not a file name."},
        {"..", "csv", 10, "The file name is not a file name."},
        {"two\nlines.csv", "csv", 10, "The file name holds a control character."},
        {std::string(256, 'a'), "csv", 10, "The file name is too long."},
        {"bad\xff.csv", "csv", 10, "The file name is not valid text."},
        {"payments.csv", "exe", 10, "Unknown kind of file: exe"},
        {"payments.csv", "csv", qv::kMaxSavedTextBytes + 1, "The text is too large to save (more than 64 MiB)."},
    };
    for (const Case& c : cases) {
        // Cut to 40 bytes so that the 256-letter name does not flood a failure message.
        SCOPED_TRACE(c.name.substr(0, 40) + " / " + c.kind);
        auto checked = qv::check_save_request(c.name, c.kind, c.bytes);
        if (c.error == nullptr) {
            // The message is evaluated only when the assertion fails, which is also the only time
            // error() may be called.
            ASSERT_TRUE(checked.has_value()) << checked.error();
            EXPECT_EQ(checked->suggested_name, c.name);
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error(), c.error);
        }
    }
}

TEST(SaveTextFile, WritesTheWholeTextWhereTheUserChoseAndAnswersTheFileName) {
    TempDir dir;
    SaveCommand command;
    const fs::path target = dir / "history.csv";
    command.answer = std::optional<fs::path>(target);
    // CRLF line ends, doubled quotes and a bare line feed inside a quoted field: newline
    // translation or requoting on the way would show when the file is read back.
    const std::string text = "date,description\r\n2026-12-15,\"a, \"\"b\"\"\nc\"\r\n";
    // The umask belongs to the whole process, so it is put back right after the save, before an
    // assertion can leave the test. With 027 a new file gets 0666 & ~027 = 0640.
    const mode_t old_mask = umask(027);
    auto saved = command.save("qv-wallet-payments.csv", text);
    umask(old_mask);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    // The answer carries the name the user chose, without its folder. The suggested name differs,
    // so mixing up the two would fail here.
    EXPECT_EQ(*saved, (json{{"saved", true}, {"name", "history.csv"}}));
    ASSERT_EQ(command.asked.size(), 1u);
    EXPECT_EQ(command.asked[0].suggested_name, "qv-wallet-payments.csv");
    EXPECT_EQ(command.asked[0].kind, qv::SaveKind::Csv);
    EXPECT_EQ(read_text(target), text);
    EXPECT_EQ(mode_of(target), 0640) << "a new file gets what the umask leaves of 0666";

    // Saving over it again replaces the text and keeps the permissions the user gave it.
    ASSERT_EQ(chmod(target.c_str(), 0604), 0);
    // The new text is shorter than the old one, so a tail left from the first save would show.
    saved = command.save("qv-wallet-payments.csv", "shorter\r\n");
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(read_text(target), "shorter\r\n");
    EXPECT_EQ(mode_of(target), 0604);
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"history.csv"});
}

TEST(SaveTextFile, CancellingWritesNothingAndABadRequestOpensNoDialog) {
    TempDir dir;
    SaveCommand command;
    write_text(dir / "history.csv", "old");
    command.answer = std::optional<fs::path>{};
    auto cancelled = command.save("history.csv", "new");
    ASSERT_TRUE(cancelled.has_value()) << cancelled.error();
    // Cancelling counts as success with `saved` false and no name, not as an error.
    EXPECT_EQ(*cancelled, (json{{"saved", false}}));
    EXPECT_EQ(read_text(dir / "history.csv"), "old");

    command.answer = std::unexpected(std::string("A save dialog is already open."));
    auto refused = command.save("history.csv", "new");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "A save dialog is already open.");

    // Compared with its own earlier value, since this test has already made requests that reach
    // the chooser.
    const std::size_t asked = command.asked.size();
    auto bad = command.save("../history.csv", "new");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "The file name may not name a folder.");
    EXPECT_EQ(command.asked.size(), asked) << "no dialog for a request that is refused";
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"history.csv"});
}

// Each failure leaves the old file as it was and no temporary file beside it.
TEST(SaveTextFile, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
    struct Case {
        const char* what;
        std::function<fs::path(const fs::path& dir)> arrange;  // answers the chosen path
        std::function<void()> undo = [] {};
    };
    // Twice the 4096-byte limit set below, so the write can begin and then fail.
    const std::string text(8192, 'x');
    rlimit old_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    std::vector<Case> cases = {
        {"the folder is gone", [](const fs::path& dir) { return dir / "gone" / "history.csv"; }},
        {"the name is a folder",
         [](const fs::path& dir) {
             fs::create_directory(dir / "exports");
             return dir / "exports";
         }},
        // The disk fills up half-way through the text: the file size limit stands in for it,
        // and for root as well, whom no folder permission stops.
        {"the write stops half-way",
         [&](const fs::path& dir) {
             // Writing past the limit raises SIGXFSZ, which ends the process by default. With the
             // signal ignored, the write fails with an error the command can report.
             signal(SIGXFSZ, SIG_IGN);
             rlimit small = old_limit;
             // Only the soft limit is lowered; an unprivileged process could not raise the hard
             // one again afterwards.
             small.rlim_cur = 4096;
             setrlimit(RLIMIT_FSIZE, &small);
             return dir / "history.csv";
         },
         [&] {
             setrlimit(RLIMIT_FSIZE, &old_limit);
             signal(SIGXFSZ, SIG_DFL);
         }},
    };
    // Root is not held back by permission bits, so the save would succeed there and the case would
    // prove nothing.
    if (geteuid() != 0) {
        cases.push_back({"the folder may not be written",
                         [](const fs::path& dir) {
                             chmod(dir.c_str(), 0500);
                             return dir / "history.csv";
                         },
                         [] {}});
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // The file the user chose to replace, where there is one.
        write_text(dir / "history.csv", "the old export");
        // Arranged after the old file is written, since a 0500 folder would refuse to create it,
        // and before the listing, so that the "exports" folder counts as already there.
        const fs::path target = c.arrange(dir.path());
        SaveCommand command;
        command.answer = std::optional<fs::path>(target);
        const std::vector<std::string> before = folder_names(dir.path());
        auto saved = command.save("history.csv", text);
        // Undone before any assertion can leave the test: a file size limit left in place would
        // hit every later write of this process.
        c.undo();
        // Gives back the write permission that TempDir needs to delete the folder's entries.
        chmod(dir.path().c_str(), 0700);
        ASSERT_FALSE(saved.has_value());
        EXPECT_NE(saved.error().find(dir.path().string()), std::string::npos) << saved.error();
        EXPECT_EQ(folder_names(dir.path()), before);
        const std::string left = read_text(dir / "history.csv");
        // Compared inside EXPECT_TRUE so that a failure prints a size instead of thousands of x's.
        EXPECT_TRUE(left == "the old export") << "the old file now holds " << left.size() << " bytes";
    }
}
