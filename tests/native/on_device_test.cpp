/*
 * Tests the way of a chat from the pcc_generate command down to a local model server. The command
 * joins the messages into one prompt, starts the helper quenvik-ai found beside the program and
 * takes the answer from its output; the helper asks the server named in QUENVIK_LOCAL_MODEL_URL. A
 * scripted server double plays the model, and its request log shows what reached it. Tests that
 * run the real helper need it built beside the test program. The helper learns the address from
 * its environment, so a ScopedEnv must be set before the call and outlive it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <fstream>
#include <regex>

#include "ai_test_support.h"
#include "command_test_support.h"
#include "commands/on_device.h"
#include "local_model.h"
#include "net/frames.h"
#include "os/on_device.h"

namespace qv {
namespace {

using namespace std::string_literals;

// A line feed inside a message is kept as it is, without escaping or indenting. An empty
// conversation gives an empty prompt, which the helper later refuses as a missing one.
TEST(OnDevicePrompt, OneLinePerMessageJoinedByLineFeeds) {
    const json three = json::array({{{"role", "user"}, {"content", "Hi"}},
                                    {{"role", "assistant"}, {"content", "Hello\nthere"}},
                                    {{"role", "user"}, {"content", "Rate?"}}});
    EXPECT_EQ(build_prompt(three), "user: Hi\nassistant: Hello\nthere\nuser: Rate?");
    EXPECT_EQ(build_prompt(json::array()), "");
}

TEST(OnDevicePrompt, AnswerIsTheTextAfterTheLastResultRecord) {
    // A record counts only when a line feed stands before RESULT:, so a text that merely starts
    // with the marker comes back whole. The last record wins and is trimmed: "  second " becomes
    // "second". Output without a record is trimmed and returned whole, while an empty record gives
    // an empty answer.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"CHUNK:HeCHUNK:Hello\nRESULT:Hello\n", "Hello"},
        {"CHUNK:a\nRESULT:first\nCHUNK:b\nRESULT:  second \n", "second"},
        {"  no record at all \n", "no record at all"},
        {"RESULT:at the start has no line feed before it", "RESULT:at the start has no line feed before it"},
        {"CHUNK:x\nRESULT:\n", ""},
    };
    for (const auto& [output, answer] : cases) EXPECT_EQ(extract_answer(output), answer) << output;
}

using testing::TempDir;

// Writes an executable shell script.
void write_script(const std::filesystem::path& path, const std::string& body) {
    // The body goes after the interpreter line and must not bring its own.
    testing::write_text(path, "#!/bin/sh\n" + body);
    // Without the execute bit the script could not be started as a helper. A failed ASSERT leaves
    // only this function; the calling test is marked as failed but goes on.
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

// Runs the rest of the scope in another working directory.
class ScopedWorkingDir {
public:
    // The old directory is read in the initialiser, before the body changes it. The working
    // directory belongs to the whole process, so other threads see the change too.
    explicit ScopedWorkingDir(const std::filesystem::path& dir) : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~ScopedWorkingDir() { std::filesystem::current_path(previous_); }

private:
    std::filesystem::path previous_;
};

TEST(OnDeviceCommands, TheHelperIsOnlyLookedForBesideTheProgram) {
    // An installed program in app/, started from work/, with a program that leaves a trace
    // waiting at ../build/quenvik-ai: a helper found relative to the working directory
    // would run it with the whole conversation.
    TempDir root;
    std::filesystem::create_directories(root / "app");
    std::filesystem::create_directories(root / "work");
    std::filesystem::create_directories(root / "build");
    // An absolute path, so the script leaves its trace in the same place whatever directory it is
    // started from.
    const auto trace = root / "ran";
    // The script also prints a result record, so running it would change the command's answer as
    // well as leave the trace.
    write_script(root / "build/quenvik-ai", "touch '" + trace.string() + "'\necho '\nRESULT:stray'\n");
    // Declared after root and so destroyed before it: the process has left the folder by the time
    // root goes away.
    ScopedWorkingDir cwd(root / "work");
    // No such program file is created. The lookup needs only the folder part of the path.
    const auto program = root / "app/quenvik";

    EXPECT_EQ(locate_helper(program), std::nullopt);
    // An unknown program path gives no helper either; there is no fallback to another place.
    EXPECT_EQ(locate_helper(std::nullopt), std::nullopt);
    CommandTable table;
    // The callback replaces the default way of finding the program, so the commands look in app/
    // and not beside the test program.
    register_on_device_commands(table, [&] { return std::optional(program); });
    auto report = testing::call_command(table, "check_pcc_availability", json::object());
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(*report, (json{{"available", false},
                             {"version", ""},
                             {"reason", "The on-device helper quenvik-ai is not installed beside the program"}}));
    EXPECT_EQ(testing::call_command(table, "pcc_generate",
                                    {{"messages", json::array({{{"role", "user"}, {"content", "secret"}}})},
                                     {"useCloud", false}}),
              Result(std::unexpected("On-device helper not compiled: quenvik-ai was not found beside the program.")));
    // Checked after both commands, so neither the availability check nor the generation may have
    // started the stray script.
    EXPECT_FALSE(std::filesystem::exists(trace));

    // A relative program path is no more trusted than the working directory it leads from.
    std::filesystem::create_directories("app");
    // The working directory is still work/, so this puts a helper exactly where the relative path
    // below would lead.
    write_script(std::filesystem::current_path() / "app/quenvik-ai", "");
    EXPECT_EQ(locate_helper(std::filesystem::path("app/quenvik")), std::nullopt);
    // The same lookup that found nothing above now succeeds, which shows that the earlier answer
    // was due to the missing helper and not to the path.
    write_script(root / "app/quenvik-ai", "");
    EXPECT_EQ(locate_helper(program), root / "app/quenvik-ai");
}

TEST(OnDeviceCommands, TheConversationGoesOnStandardInputNeverOnTheCommandLine) {
    // Far past the kernel's 128 KiB limit for one argument, with line feeds and UTF-8.
    std::string content;
    while (content.size() < 300 * 1024) content += "Line " + std::to_string(content.size()) + " — déjà vu\n";
    const json conversation = json::array({{{"role", "user"}, {"content", content}},
                                           {{"role", "assistant"}, {"content", "Noted."}},
                                           {{"role", "user"}, {"content", "Sum it up"}}});
    // The expected input for both halves of the test.
    const std::string prompt = build_prompt(conversation);

    // A helper double records its arguments and its input exactly.
    TempDir app;
    // $0 is the script's own path, so the two records land beside it. A NUL after each argument
    // keeps their borders exact even when one holds blanks. cat returns only at the end of input,
    // so the command must close the helper's standard input or the call would not finish.
    write_script(app / "quenvik-ai",
                 "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$0.args\"\n"
                 "cat > \"$0.input\"\nprintf 'CHUNK:x\\nRESULT:recorded\\n'\n");
    CommandTable recording;
    register_on_device_commands(recording, [&] { return std::optional(app / "quenvik"); });
    EXPECT_EQ(testing::call_command(recording, "pcc_generate", {{"messages", conversation}, {"useCloud", true}}),
              Result("recorded"));
    // useCloud true becomes the mode pcc, and the lone "-" tells the helper to read the prompt
    // from standard input. The s suffix keeps the NULs inside the literal; as a plain C string it
    // would end at the first one.
    EXPECT_EQ(testing::read_text(app / "quenvik-ai.args"), "--mode\0pcc\0--prompt-file\0-\0"s);
    const std::string received = testing::read_text(app / "quenvik-ai.input");
    // Compared inside EXPECT_TRUE so that a failure prints two sizes instead of two texts of 300
    // KiB.
    EXPECT_TRUE(received == prompt) << "the helper read " << received.size() << " bytes of " << prompt.size();

    // The real helper passes it on whole to the model.
    testing::NodeDouble local("local-model/server.mjs", {"--tokens", "Sum|mary"});
    ASSERT_TRUE(local.running());
    testing::ScopedEnv url("QUENVIK_LOCAL_MODEL_URL", local.base());
    CommandTable table;
    // Without a callback the commands find the real helper beside the test program.
    register_on_device_commands(table);
    EXPECT_EQ(testing::call_command(table, "pcc_generate", {{"messages", conversation}, {"useCloud", false}}),
              Result("Summary"));
    auto seen = net::perform({.method = "GET", .url = "http://127.0.0.1:" + std::to_string(local.port()) + "/_double/requests"});
    ASSERT_TRUE(seen);
    // The last entry in the double's log is the latest request, the one this call caused.
    const json sent = json::parse(seen->body).back()["body"]["messages"];
    // The helper's system message comes first, then the whole conversation as a single user
    // message.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[1]["content"] == prompt) << "the model received " << sent[1]["content"].get<std::string>().size()
                                              << " bytes of " << prompt.size();
}

TEST(OnDeviceAvailability, MacosVersionRule) {
    struct Case {
        std::string version;
        bool helper;
        bool available;
        std::optional<std::string> reason;
    };
    // The first part that reads as a number decides, and it must be at least 26. A leading plus
    // sign is accepted. 4294967296 is one more than 32 bits can hold, so that part is dropped and
    // 27 decides. With a good version but no helper the answer is unavailable without a reason.
    const std::vector<Case> cases = {
        {"15.5", true, false, "Requires macOS 26+, found 15.5"},
        {"26.0.1", true, true, std::nullopt},
        {"26.0.1", false, false, std::nullopt},
        {"", true, false, "Requires macOS 26+, found "},
        {"+26", true, true, std::nullopt},
        {"x.26", true, true, std::nullopt},  // the part that is not a number is skipped
        {"4294967296.27", true, true, std::nullopt},
        {"25.9", true, false, "Requires macOS 26+, found 25.9"},
    };
    for (const auto& c : cases) {
        const auto got = os::macos_availability(c.version, c.helper);
        EXPECT_EQ(got.available, c.available) << c.version;
        EXPECT_EQ(got.version, c.version);
        EXPECT_EQ(got.reason, c.reason) << c.version;
    }
    EXPECT_EQ(os::version_numbers("26.0.1"), (std::vector<std::uint32_t>{26, 0, 1}));
    // The parts are "a", an empty one, "-1" and "+2"; only the last reads as an unsigned number.
    EXPECT_EQ(os::version_numbers("a..-1.+2"), (std::vector<std::uint32_t>{2}));
}

// Here the helper's own JSON decides and no version is compared. No report at all stands for a
// missing helper.
TEST(OnDeviceAvailability, LinuxRuleReadsTheHelpersReport) {
    const auto missing = os::helper_report_availability(std::nullopt);
    EXPECT_FALSE(missing.available);
    EXPECT_EQ(missing.version, "");
    EXPECT_EQ(missing.reason, "The on-device helper quenvik-ai is not installed beside the program");

    // The field pcc_supported is no obstacle, and a JSON null as reason becomes an empty optional.
    const auto ready = os::helper_report_availability(
        "{\n  \"available\": true,\n  \"version\": \"6.1.0\",\n  \"pcc_supported\": true,\n  \"reason\": null\n}\n");
    EXPECT_TRUE(ready.available);
    EXPECT_EQ(ready.version, "6.1.0");
    EXPECT_EQ(ready.reason, std::nullopt);

    const auto none = os::helper_report_availability(R"({"available": false, "version": "6.1.0", "reason": "No model"})");
    EXPECT_FALSE(none.available);
    EXPECT_EQ(none.reason, "No model");

    // Text that is not JSON cannot explain itself, so the reason is made from the second argument.
    const auto garbage = os::helper_report_availability("Segmentation fault", "exit status 139");
    EXPECT_FALSE(garbage.available);
    EXPECT_EQ(garbage.reason, "On-device helper failed: exit status 139");
}

using testing::ScopedEnv;

// Uses the same lookup as the commands, with the test program in the place of the installed one.
// Empty when no helper lies there.
std::optional<std::filesystem::path> helper_path() {
    return locate_helper(os::current_executable());
}

// Runs the real helper and returns its exit code and output. A helper that ends with an error code
// still counts as finished, so the callers check exit_code themselves. When it is missing or
// cannot be run, the failure is recorded and -1 with empty output comes back, so the caller's
// comparisons fail without reading a missing result.
os::Finished run_helper(const std::vector<std::string>& args, std::string_view input = {}) {
    const auto helper = helper_path();
    if (!helper) {
        ADD_FAILURE() << "quenvik-ai is not beside the test program";
        return os::Finished{.exit_code = -1};
    }
    auto finished = os::run_and_collect(*helper, args, std::chrono::seconds(30), input);
    EXPECT_TRUE(finished) << finished.error();
    return finished.value_or(os::Finished{.exit_code = -1});
}

// The whole report as the helper prints it, spaces and final line feed included. \1 repeats the
// first group, so pcc_supported must equal available. The reason is either null or a non-empty
// text on one line.
const std::regex kReport(
    "\\{\n  \"available\": (true|false),\n  \"version\": \"[0-9]+\\.[0-9]+\\.[0-9]+\",\n"
    "  \"pcc_supported\": \\1,\n  \"reason\": (null|\"[^\"\n]+\")\n\\}\n");

TEST(Helper, ParsesThePromptOrWhereToReadIt) {
    struct Case {
        std::vector<std::string> args;
        std::string prompt;
        std::optional<std::string> prompt_file;
    };
    // The later of --prompt and --prompt-file wins; an option without a value is ignored.
    const std::vector<Case> cases = {
        {{"--mode", "pcc", "--prompt-file", "-"}, "", "-"},
        {{"--prompt", "typed", "--prompt-file", "/tmp/p.txt"}, "", "/tmp/p.txt"},
        {{"--prompt-file", "-", "--prompt", "typed"}, "typed", std::nullopt},
        {{"--prompt", "typed", "--prompt-file"}, "typed", std::nullopt},
        {{"--prompt-file", "--check"}, "", "--check"},
    };
    for (const auto& c : cases) {
        const auto args = helper::parse_args(c.args);
        EXPECT_EQ(args.prompt, c.prompt) << c.args.back();
        EXPECT_EQ(args.promptFile, c.prompt_file) << c.args.back();
        // Holds for the last case too: there --check was taken as the value of --prompt-file and
        // is not an option any more.
        EXPECT_FALSE(args.check);
    }
    // Case has no field for the mode, so it is checked apart.
    EXPECT_EQ(helper::parse_args({"--mode", "pcc", "--prompt-file", "-"}).mode, "pcc");
}

// The exit code is 0 even when no model can be used; the finding stands in the report alone.
TEST(Helper, CheckReportsWhetherALocalModelServerAnswers) {
    testing::NodeDouble local("local-model/server.mjs", {});
    testing::NodeDouble empty("local-model/server.mjs", {"--no-models"});
    ASSERT_TRUE(local.running() && empty.running());
    const testing::ReservedPort unused;  // nothing listens there
    const std::string nobody = "http://127.0.0.1:" + std::to_string(unused.port()) + "/v1";
    struct Case {
        std::string url;
        std::vector<std::string> args;
        std::string available;
        std::string reason;
    };
    // A slash at the end of the address makes no difference, and --check wins over a prompt. A
    // server that answers but has no model counts as unavailable. The last address lies in a block
    // reserved for documentation and must be refused by rule, not by a failed connection.
    const std::vector<Case> cases = {
        {local.base(), {"--check"}, "true", "null"},
        {local.base() + "/", {"--prompt", "ignored", "--check"}, "true", "null"},
        {empty.base(), {"--check"}, "false", "has no model loaded"},
        {nobody, {"--check"}, "false", "No local model server answers at " + nobody},
        {"http://192.0.2.1:11434/v1", {"--check"}, "false", "must be on this computer"},
    };
    for (const auto& c : cases) {
        ScopedEnv url("QUENVIK_LOCAL_MODEL_URL", c.url);
        const auto out = run_helper(c.args);
        EXPECT_EQ(out.exit_code, 0) << c.url;
        EXPECT_TRUE(std::regex_match(out.output, kReport)) << out.output;
        EXPECT_NE(out.output.find("\"available\": " + c.available + ","), std::string::npos) << out.output;
        // Sought as a part of the output, because some of the expected reasons are only a piece of
        // the sentence.
        EXPECT_NE(out.output.find(c.reason), std::string::npos) << out.output;
        EXPECT_EQ(out.error, "");
    }
}

TEST(Helper, GeneratesTheSameAnswerInEveryModeAndReportsUsageErrors) {
    testing::NodeDouble local("local-model/server.mjs", {"--models", "first,second", "--tokens", "Hel|lo"});
    ASSERT_TRUE(local.running());
    ScopedEnv url("QUENVIK_LOCAL_MODEL_URL", local.base());
    // Gives the body of the latest request the double has logged, or a null value when the double
    // cannot be asked.
    const auto last_request = [&] {
        auto seen = net::perform({.method = "GET", .url = "http://127.0.0.1:" + std::to_string(local.port()) + "/_double/requests"});
        return seen ? json::parse(seen->body).back()["body"] : json();
    };
    TempDir dir;
    testing::write_text(dir / "prompt.txt", "hi");
    testing::write_text(dir / "empty.txt", "");
    struct Run {
        std::vector<std::string> args;
        std::string input;
    };
    // Each CHUNK record repeats the whole text so far and has no line feed after it: the pieces
    // "Hel" and "lo" give CHUNK:Hel and then CHUNK:Hello. The RESULT record starts with its own
    // line feed, which is what extract_answer looks for.
    const std::string expected = "CHUNK:HelCHUNK:Hello\nRESULT:Hello\n";
    // Each run must put the same "hi" before the model, whether typed, read from standard input or
    // read from a file. A token limit that is not a number and an unknown option do not stop the
    // helper. In the last run the later --prompt wins, so the waiting input is left out.
    for (const auto& run : std::vector<Run>{
             {{"--mode", "pcc", "--prompt", "hi"}, ""},
             {{"--mode", "ondevice", "--prompt", "hi"}, ""},
             {{"--prompt", "hi", "--max-tokens", "x", "--unknown"}, ""},
             {{"--mode", "ondevice", "--prompt-file", "-"}, "hi"},
             {{"--prompt", "not this", "--prompt-file", (dir / "prompt.txt").string()}, ""},
             {{"--prompt-file", "-", "--prompt", "hi"}, "not this"},
         }) {
        const auto out = run_helper(run.args, run.input);
        EXPECT_EQ(out.exit_code, 0) << out.error;
        EXPECT_EQ(out.output, expected);
        EXPECT_EQ(last_request()["messages"][1]["content"], "hi") << run.args.back();
    }
    // An option without its value is ignored, so the prompt stays empty. Empty standard input and
    // an empty file count as no prompt too. A folder can be opened but not read, hence its
    // different message.
    const std::vector<std::pair<std::vector<std::string>, std::string>> usage_errors = {
        {{}, "Error: --prompt required\n"},
        {{"--mode", "pcc", "--prompt"}, "Error: --prompt required\n"},
        {{"--prompt", ""}, "Error: --prompt required\n"},
        {{"--prompt-file", "-"}, "Error: --prompt required\n"},
        {{"--prompt-file", (dir / "empty.txt").string()}, "Error: --prompt required\n"},
        {{"--prompt-file", (dir / "missing.txt").string()},
         "Error: --prompt-file: cannot open " + (dir / "missing.txt").string() + ": No such file or directory\n"},
        {{"--prompt-file", dir.path().string()},
         "Error: --prompt-file: cannot read " + dir.path().string() + ": Is a directory\n"},
    };
    for (const auto& [args, error] : usage_errors) {
        const auto out = run_helper(args);
        EXPECT_EQ(out.exit_code, 1);
        EXPECT_EQ(out.error, error);
        EXPECT_EQ(out.output, "");
    }
    // The instructions go as the system message, to the first model the server lists.
    const json last = last_request();
    EXPECT_EQ(last["model"], "first");
    EXPECT_EQ(last["messages"][0]["role"], "system");
    EXPECT_EQ(last["messages"][0]["content"], "You are Quenvik, an intelligent financial assistant. Help users with "
                                              "payments, exchange rates, Bitcoin/Lightning, and financial questions. "
                                              "Be concise and accurate.");
    EXPECT_EQ(last["messages"][1], (json{{"role", "user"}, {"content", "hi"}}));

    // Set only now because it holds to the end of the test, and the checks above need the choice
    // without it.
    ScopedEnv model("QUENVIK_LOCAL_MODEL", "second");
    EXPECT_EQ(run_helper({"--prompt", "hi", "--system", "Be brief."}).output, expected);
    const json chosen = last_request();
    EXPECT_EQ(chosen["model"], "second");
    EXPECT_EQ(chosen["messages"][0]["content"], "Be brief.");
}

// One server refuses the request outright, the other breaks off after two pieces.
TEST(Helper, ModelErrorsEndWithOneStderrLineAndNoResult) {
    testing::NodeDouble failing("local-model/server.mjs", {"--error-status", "500", "--error-message", "out of memory"});
    testing::NodeDouble midway("local-model/server.mjs", {"--tokens", "Par|tial", "--mid-stream-error", "context too long"});
    ASSERT_TRUE(failing.running() && midway.running());
    {
        ScopedEnv url("QUENVIK_LOCAL_MODEL_URL", failing.base());
        const auto out = run_helper({"--prompt", "hi"});
        EXPECT_NE(out.exit_code, 0);
        EXPECT_EQ(out.error, "Error: local model server answered 500: out of memory\n");
        EXPECT_EQ(out.output, "");
    }
    {
        ScopedEnv url("QUENVIK_LOCAL_MODEL_URL", midway.base());
        const auto out = run_helper({"--prompt", "hi"});
        EXPECT_NE(out.exit_code, 0);
        EXPECT_EQ(out.error, "Error: context too long\n");
        // Pieces printed before the error stay in the output. The exit code and the absent RESULT
        // record show that the text is incomplete.
        EXPECT_EQ(out.output, "CHUNK:ParCHUNK:Partial");
    }
}

TEST(Helper, RefusesAddressesOffThisComputer) {
    // Each address comes close to a local one: a loopback address used as the user name before the
    // real host, a host name that merely begins with localhost, the first address past the
    // loopback block, and an IPv6 address one above loopback. The file address has no host to ask
    // at all.
    for (const char* url : {"http://192.0.2.1:11434/v1", "http://127.0.0.1@192.0.2.1/v1", "http://localhost.example/v1",
                            "http://128.0.0.1/v1", "file:///etc/passwd", "http://[::2]:80/v1"}) {
        ScopedEnv env("QUENVIK_LOCAL_MODEL_URL", url);
        const auto out = run_helper({"--prompt", "secret"});
        // A refused address ends with 2, while the usage errors above end with 1.
        EXPECT_EQ(out.exit_code, 2) << url;
        EXPECT_TRUE(out.error.starts_with("Error: the local model address")) << out.error;
        EXPECT_EQ(out.output, "");
    }
}

TEST(OnDeviceCommands, GenerateReturnsTheHelpersAnswerOrItsError) {
    testing::NodeDouble local("local-model/server.mjs", {"--tokens", "Hel|lo"});
    testing::NodeDouble failing("local-model/server.mjs", {"--error-status", "503", "--error-message", "loading model"});
    ASSERT_TRUE(local.running() && failing.running());
    CommandTable table;
    register_on_device_commands(table);
    // The extra id shows that fields other than role and content do not get in the way.
    const json conversation = json::array({{{"role", "user"}, {"content", "Hi"}, {"id", 1}}});

    ScopedEnv url("QUENVIK_LOCAL_MODEL_URL", local.base());
    EXPECT_EQ(testing::call_command(table, "pcc_generate", {{"messages", conversation}, {"useCloud", true}}),
              Result("Hello"));
    // The empty list becomes an empty prompt, which the helper refuses. Its error line is passed
    // on whole, final line feed included, behind the command's own prefix.
    EXPECT_EQ(testing::call_command(table, "pcc_generate", {{"messages", json::array()}, {"useCloud", false}}),
              Result(std::unexpected("PCC error: Error: --prompt required\n")));
    // Leaving out useCloud is an error, not a default, and so is a message without content in the
    // call after it.
    EXPECT_FALSE(testing::call_command(table, "pcc_generate", {{"messages", conversation}}));
    EXPECT_FALSE(testing::call_command(table, "pcc_generate",
                                       {{"messages", json::array({{{"role", "user"}}})}, {"useCloud", false}}));

    // Overrides the address set above for the rest of the test. It is destroyed first, so the
    // variable goes back step by step.
    ScopedEnv broken("QUENVIK_LOCAL_MODEL_URL", failing.base());
    EXPECT_EQ(testing::call_command(table, "pcc_generate", {{"messages", conversation}, {"useCloud", false}}),
              Result(std::unexpected("PCC error: Error: local model server answered 503: loading model\n")));
}

TEST(OnDeviceCommands, AvailabilityAsksTheHelper) {
    testing::NodeDouble local("local-model/server.mjs", {});
    ASSERT_TRUE(local.running());
    CommandTable table;
    register_on_device_commands(table);
    {
        ScopedEnv url("QUENVIK_LOCAL_MODEL_URL", local.base());
        auto result = testing::call_command(table, "check_pcc_availability", json::object());
        ASSERT_TRUE(result) << result.error();
        // The first 29 characters end with the quote that opens the version. This fixes the order
        // of the keys without fixing the version number.
        EXPECT_EQ(result->dump().substr(0, 29), R"({"available":true,"version":")");
        EXPECT_TRUE((*result)["reason"].is_null());
        EXPECT_TRUE(std::regex_match((*result)["version"].get<std::string>(), std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")));
    }
    const testing::ReservedPort unused;  // nothing listens there
    const std::string nobody = "http://127.0.0.1:" + std::to_string(unused.port()) + "/v1";
    // The block above has restored the variable, so this address is set afresh.
    ScopedEnv url("QUENVIK_LOCAL_MODEL_URL", nobody);
    auto result = testing::call_command(table, "check_pcc_availability", json::object());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["available"], false);
    EXPECT_EQ((*result)["reason"], "No local model server answers at " + nobody);
    std::vector<std::string> keys;
    // The order is part of the check: sorted by name, reason would come before version.
    for (const auto& [key, value] : result->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"available", "version", "reason"}));
}

// Decodes a whole framed output, failing the test when it is not frames.
std::vector<net::Frame> frames_of(const std::string& output) {
    // The whole output is fed in one piece. Failures are only recorded, as this function returns a
    // value, and the caller gets the frames decoded up to then.
    net::FrameReader reader;
    std::vector<net::Frame> frames;
    auto read = reader.feed(output, frames);
    EXPECT_TRUE(read) << read.error();
    EXPECT_TRUE(reader.finish());
    return frames;
}

// Takes the double as an argument, so a test with several servers can say whose log it means. A
// null value comes back when the double cannot be asked.
json last_request(const testing::NodeDouble& local) {
    auto seen = net::perform({.method = "GET", .url = "http://127.0.0.1:" + std::to_string(local.port()) + "/_double/requests"});
    return seen ? json::parse(seen->body).back()["body"] : json();
}

TEST(Helper, FramedOutputCarriesEachNewPieceThenTheAnswer) {
    // Pieces that hold the plain output's own record markers.
    testing::NodeDouble local("local-model/server.mjs", {"--models", "first,second", "--tokens", "Say|\nRESULT:|x\nCHUNK:"});
    testing::NodeDouble midway("local-model/server.mjs", {"--tokens", "Par|tial", "--mid-stream-error", "context too long"});
    ASSERT_TRUE(local.running() && midway.running());
    {
        ScopedEnv url("QUENVIK_LOCAL_MODEL_URL", local.base());
        const auto out = run_helper({"--prompt", "hi", "--framed", "--model", "second"});
        EXPECT_EQ(out.exit_code, 0) << out.error;
        // A Text frame holds only the new piece, unlike the plain CHUNK record, which repeats the
        // text so far. The Result frame holds the whole answer. Markers inside the pieces arrive
        // unchanged, because frames are not told apart by searching the text.
        EXPECT_EQ(frames_of(out.output), (std::vector<net::Frame>{{net::FrameKind::Text, "Say"},
                                                                  {net::FrameKind::Text, "\nRESULT:"},
                                                                  {net::FrameKind::Text, "x\nCHUNK:"},
                                                                  {net::FrameKind::Result, "Say\nRESULT:x\nCHUNK:"}}));
        EXPECT_EQ(last_request(local)["model"], "second");

        // A model the server does not offer is named in the error, in both outputs.
        const auto gone = run_helper({"--prompt", "hi", "--framed", "--model", "removed"});
        // Used twice below: on standard error with a prefix and a line feed, and bare in the Error
        // frame.
        const std::string why = "the local model server at " + local.base() +
                                " does not offer the model removed (it offers: first, second)";
        EXPECT_EQ(gone.exit_code, 2);
        EXPECT_EQ(gone.error, "Error: " + why + "\n");
        EXPECT_EQ(frames_of(gone.output), (std::vector<net::Frame>{{net::FrameKind::Error, why}}));

        // Listing the models needs no prompt and prints one line of JSON.
        const auto listed = run_helper({"--list-models"});
        EXPECT_EQ(listed.exit_code, 0);
        EXPECT_EQ(listed.output, R"({"base":")" + local.base() + R"(","models":["first","second"]})" "\n");
    }
    ScopedEnv url("QUENVIK_LOCAL_MODEL_URL", midway.base());
    const auto out = run_helper({"--prompt", "hi", "--framed"});
    EXPECT_EQ(out.exit_code, 2);
    EXPECT_EQ(out.error, "Error: context too long\n");
    // The pieces sent before the failure stay valid frames, and an Error frame takes the place of
    // the Result.
    EXPECT_EQ(frames_of(out.output), (std::vector<net::Frame>{{net::FrameKind::Text, "Par"},
                                                              {net::FrameKind::Text, "tial"},
                                                              {net::FrameKind::Error, "context too long"}}));
}

// Keeps the events a command emits; safe to use from the command's thread and the test's.
struct RecordedEvents : EventEmitter {
    // Guards events. A test must hold it to read them while a command may still be emitting; a
    // test that reads after the call has returned does without.
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::pair<std::string, json>> events;
    void emit(std::string_view name, json payload) override {
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(name), std::move(payload));
        // Wakes a test that waits for an event. The lock is still held, so the waiting thread sees
        // the new entry once it gets the mutex.
        arrived.notify_all();
    }
};

TEST(OnDeviceCommands, AStreamedReplyReachesThePageInPiecesAndWhole) {
    // The double waits between words, as a model does, so the pieces come apart.
    testing::NodeDouble local("local-model/server.mjs",
                              {"--models", "first,second", "--tokens", "Use| \"\nRESULT:\"| as| a| marker", "--delay-ms", "40"});
    ASSERT_TRUE(local.running());
    ScopedEnv url("QUENVIK_LOCAL_MODEL_URL", local.base());
    CommandTable table;
    register_on_device_commands(table);
    const json conversation = json::array({{{"role", "user"}, {"content", "Hi"}}});
    RecordedEvents recorded;
    // The streamId asks for the pieces as events; the call still returns the whole answer at its
    // end.
    const auto answer = testing::call_command_with_events(
        table, "pcc_generate", {{"messages", conversation}, {"useCloud", false}, {"streamId", "s1"}, {"model", "second"}},
        recorded);
    EXPECT_EQ(answer, Result("Use \"\nRESULT:\" as a marker"));
    EXPECT_EQ(last_request(local)["model"], "second");
    // More than one piece proves the streaming. The exact count is left open, as pieces may arrive
    // joined.
    ASSERT_GE(recorded.events.size(), 2u);
    std::string joined;
    for (const auto& [name, payload] : recorded.events) {
        EXPECT_EQ(name, "pcc-chunk");
        ASSERT_TRUE(payload.is_string());
        // The payload is a string that itself holds JSON, so it has to be parsed once more.
        const auto event = json::parse(payload.get<std::string>());
        EXPECT_EQ(event.begin().key(), "streamId");
        EXPECT_EQ(event["streamId"], "s1");
        joined += event["text"].get<std::string>();
    }
    // Each event carries only new text, so joining them gives the answer once, quotes and marker
    // included.
    EXPECT_EQ(joined, "Use \"\nRESULT:\" as a marker");

    // A model that is gone is a clear error, and the streamed call fails with it too.
    const auto gone = testing::call_command(
        table, "pcc_generate", {{"messages", conversation}, {"useCloud", false}, {"streamId", "s2"}, {"model", "removed"}});
    EXPECT_EQ(gone, Result(std::unexpected("PCC error: Error: the local model server at " + local.base() +
                                           " does not offer the model removed (it offers: first, second)\n")));
}

TEST(OnDeviceCommands, CancelEndsTheHelperOfThatStreamOnly) {
    // A reply that would take minutes.
    std::string tokens = "first";
    // 601 pieces at 200 ms apart make about 120 seconds, far more than the waits of 20 seconds
    // below. The call can end in time only by being cancelled.
    for (int i = 0; i < 600; ++i) tokens += "| word";
    testing::NodeDouble local("local-model/server.mjs", {"--tokens", tokens, "--delay-ms", "200"});
    ASSERT_TRUE(local.running());
    ScopedEnv url("QUENVIK_LOCAL_MODEL_URL", local.base());
    CommandTable table;
    register_on_device_commands(table);
    RecordedEvents recorded;
    // launch::async starts the call at once; a deferred one would run only at get(), and no event
    // would arrive. The future's destructor waits for the call, so table and recorded, which it
    // uses by reference, must be declared before it.
    auto call = std::async(std::launch::async, [&] {
        return testing::call_command_with_events(
            table, "pcc_generate",
            {{"messages", json::array({{{"role", "user"}, {"content", "Hi"}}})}, {"useCloud", false}, {"streamId", "long"}},
            recorded);
    });
    {
        std::unique_lock lock(recorded.mutex);
        // The first event proves that the helper is running, so the cancel below meets a live
        // stream. The condition also covers an event that came before the wait began.
        ASSERT_TRUE(recorded.arrived.wait_for(lock, std::chrono::seconds(20), [&] { return !recorded.events.empty(); }));
    }
    // Cancelling an id that has no stream is not an error; it answers null and changes nothing.
    EXPECT_EQ(testing::call_command(table, "pcc_cancel", {{"streamId", "other"}}), Result(nullptr));
    EXPECT_EQ(call.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout) << "another id ended it";
    EXPECT_EQ(testing::call_command(table, "pcc_cancel", {{"streamId", "long"}}), Result(nullptr));
    // The call answers only once the helper has been waited for, so none is left behind.
    ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // A cancelled call has its own error text, without the prefix put before the helper's errors.
    EXPECT_EQ(call.get(), Result(std::unexpected("Cancelled")));
    std::lock_guard lock(recorded.mutex);
    // Only the first five characters are compared, since later words may have been joined to the
    // first piece.
    EXPECT_EQ(json::parse(recorded.events.front().second.get<std::string>())["text"].get<std::string>().substr(0, 5), "first");
}

TEST(OnDeviceCommands, LocalModelsListsTheServersModelsOrSaysNoneAnswers) {
    testing::NodeDouble local("local-model/server.mjs", {"--models", "llama-3.2-3b,qwen-2.5-7b"});
    ASSERT_TRUE(local.running());
    CommandTable table;
    register_on_device_commands(table);
    {
        ScopedEnv url("QUENVIK_LOCAL_MODEL_URL", local.base());
        // The command returns what the helper prints for --list-models, as a JSON value with the
        // same two fields.
        EXPECT_EQ(testing::call_command(table, "local_models", json::object()),
                  Result(json{{"base", local.base()}, {"models", {"llama-3.2-3b", "qwen-2.5-7b"}}}));
    }
    const testing::ReservedPort unused;
    const std::string nobody = "http://127.0.0.1:" + std::to_string(unused.port()) + "/v1";
    ScopedEnv url("QUENVIK_LOCAL_MODEL_URL", nobody);
    EXPECT_EQ(testing::call_command(table, "local_models", json::object()),
              Result(std::unexpected("No local model server answers at " + nobody)));
    // A folder without a helper. The address set above still names a port where nothing listens,
    // so the expected text shows that the missing helper is reported first.
    TempDir empty;
    CommandTable without_helper;
    register_on_device_commands(without_helper, [&] { return std::optional(empty / "quenvik"); });
    EXPECT_EQ(testing::call_command(without_helper, "local_models", json::object()),
              Result(std::unexpected("On-device helper not compiled: quenvik-ai was not found beside the program.")));
}

}  // namespace
}  // namespace qv
