#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "ai_test_support.h"
#include "command_test_support.h"
#include "commands/on_device.h"
#include "os/on_device.h"

namespace qv {
namespace {

TEST(OnDevicePrompt, OneLinePerMessageJoinedByLineFeeds) {
    const json three = json::array({{{"role", "user"}, {"content", "Hi"}},
                                    {{"role", "assistant"}, {"content", "Hello\nthere"}},
                                    {{"role", "user"}, {"content", "Rate?"}}});
    EXPECT_EQ(build_prompt(three), "user: Hi\nassistant: Hello\nthere\nuser: Rate?");
    EXPECT_EQ(build_prompt(json::array()), "");
}

TEST(OnDevicePrompt, AnswerIsTheTextAfterTheLastResultRecord) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"CHUNK:HeCHUNK:Hello\nRESULT:Hello\n", "Hello"},
        {"CHUNK:a\nRESULT:first\nCHUNK:b\nRESULT:  second \n", "second"},
        {"  no record at all \n", "no record at all"},
        {"RESULT:at the start has no line feed before it", "RESULT:at the start has no line feed before it"},
        {"CHUNK:x\nRESULT:\n", ""},
    };
    for (const auto& [output, answer] : cases) EXPECT_EQ(extract_answer(output), answer) << output;
}

TEST(OnDevicePrompt, HelperBesideTheExecutableElseTheDevelopmentPath) {
    const auto dir = std::filesystem::temp_directory_path() / ("qv-helper-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    EXPECT_EQ(locate_helper(dir / "quenvik"), std::filesystem::path(kDevelopmentHelperPath));
    { std::ofstream(dir / "quenvik-ai") << ""; }
    EXPECT_EQ(locate_helper(dir / "quenvik"), dir / "quenvik-ai");
    EXPECT_EQ(locate_helper(std::nullopt), std::filesystem::path(kDevelopmentHelperPath));
    std::filesystem::remove_all(dir);
}

TEST(OnDeviceAvailability, MacosVersionRule) {
    struct Case {
        std::string version;
        bool helper;
        bool available;
        std::optional<std::string> reason;
    };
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
    EXPECT_EQ(os::version_numbers("a..-1.+2"), (std::vector<std::uint32_t>{2}));
}

TEST(OnDeviceAvailability, LinuxRuleReadsTheHelpersReport) {
    const auto missing = os::helper_report_availability(std::nullopt);
    EXPECT_FALSE(missing.available);
    EXPECT_EQ(missing.version, "");
    EXPECT_EQ(missing.reason, "On-device helper not found");

    const auto ready = os::helper_report_availability(
        "{\n  \"available\": true,\n  \"version\": \"6.1.0\",\n  \"pcc_supported\": true,\n  \"reason\": null\n}\n");
    EXPECT_TRUE(ready.available);
    EXPECT_EQ(ready.version, "6.1.0");
    EXPECT_EQ(ready.reason, std::nullopt);

    const auto none = os::helper_report_availability(R"({"available": false, "version": "6.1.0", "reason": "No model"})");
    EXPECT_FALSE(none.available);
    EXPECT_EQ(none.reason, "No model");

    const auto garbage = os::helper_report_availability("Segmentation fault", "exit status 139");
    EXPECT_FALSE(garbage.available);
    EXPECT_EQ(garbage.reason, "On-device helper failed: exit status 139");
}

using testing::ScopedEnv;

std::filesystem::path helper_path() {
    return locate_helper(os::current_executable());
}

os::Finished run_helper(const std::vector<std::string>& args) {
    auto finished = os::run_and_collect(helper_path(), args, std::chrono::seconds(30));
    EXPECT_TRUE(finished) << finished.error();
    return finished.value_or(os::Finished{.exit_code = -1});
}

const std::regex kReport(
    "\\{\n  \"available\": (true|false),\n  \"version\": \"[0-9]+\\.[0-9]+\\.[0-9]+\",\n"
    "  \"pcc_supported\": \\1,\n  \"reason\": (null|\"[^\"\n]+\")\n\\}\n");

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
        EXPECT_NE(out.output.find(c.reason), std::string::npos) << out.output;
        EXPECT_EQ(out.error, "");
    }
}

TEST(Helper, GeneratesTheSameAnswerInEveryModeAndReportsUsageErrors) {
    testing::NodeDouble local("local-model/server.mjs", {"--models", "first,second", "--tokens", "Hel|lo"});
    ASSERT_TRUE(local.running());
    ScopedEnv url("QUENVIK_LOCAL_MODEL_URL", local.base());
    const std::string expected = "CHUNK:HelCHUNK:Hello\nRESULT:Hello\n";
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--mode", "pcc", "--prompt", "hi"},
             {"--mode", "ondevice", "--prompt", "hi"},
             {"--prompt", "hi", "--max-tokens", "x", "--unknown"},
         }) {
        const auto out = run_helper(args);
        EXPECT_EQ(out.exit_code, 0) << out.error;
        EXPECT_EQ(out.output, expected);
    }
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--mode", "pcc", "--prompt"}, {"--prompt", ""}}) {
        const auto out = run_helper(args);
        EXPECT_EQ(out.exit_code, 1);
        EXPECT_EQ(out.error, "Error: --prompt required\n");
        EXPECT_EQ(out.output, "");
    }
    // The instructions go as the system message, to the first model the server lists.
    auto seen = net::perform({.method = "GET", .url = "http://127.0.0.1:" + std::to_string(local.port()) + "/_double/requests"});
    ASSERT_TRUE(seen);
    const json last = json::parse(seen->body).back()["body"];
    EXPECT_EQ(last["model"], "first");
    EXPECT_EQ(last["messages"][0]["role"], "system");
    EXPECT_EQ(last["messages"][0]["content"], "You are Quenvik, an intelligent financial assistant. Help users with "
                                              "payments, exchange rates, Bitcoin/Lightning, and financial questions. "
                                              "Be concise and accurate.");
    EXPECT_EQ(last["messages"][1], (json{{"role", "user"}, {"content", "hi"}}));

    ScopedEnv model("QUENVIK_LOCAL_MODEL", "second");
    EXPECT_EQ(run_helper({"--prompt", "hi", "--system", "Be brief."}).output, expected);
    seen = net::perform({.method = "GET", .url = "http://127.0.0.1:" + std::to_string(local.port()) + "/_double/requests"});
    const json chosen = json::parse(seen->body).back()["body"];
    EXPECT_EQ(chosen["model"], "second");
    EXPECT_EQ(chosen["messages"][0]["content"], "Be brief.");
}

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
        EXPECT_EQ(out.output, "CHUNK:ParCHUNK:Partial");
    }
}

TEST(Helper, RefusesAddressesOffThisComputer) {
    for (const char* url : {"http://192.0.2.1:11434/v1", "http://127.0.0.1@192.0.2.1/v1", "http://localhost.example/v1",
                            "http://128.0.0.1/v1", "file:///etc/passwd", "http://[::2]:80/v1"}) {
        ScopedEnv env("QUENVIK_LOCAL_MODEL_URL", url);
        const auto out = run_helper({"--prompt", "secret"});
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
    const json conversation = json::array({{{"role", "user"}, {"content", "Hi"}, {"id", 1}}});

    ScopedEnv url("QUENVIK_LOCAL_MODEL_URL", local.base());
    EXPECT_EQ(testing::call_command(table, "pcc_generate", {{"messages", conversation}, {"useCloud", true}}),
              Result("Hello"));
    EXPECT_EQ(testing::call_command(table, "pcc_generate", {{"messages", json::array()}, {"useCloud", false}}),
              Result(std::unexpected("PCC error: Error: --prompt required\n")));
    EXPECT_FALSE(testing::call_command(table, "pcc_generate", {{"messages", conversation}}));
    EXPECT_FALSE(testing::call_command(table, "pcc_generate",
                                       {{"messages", json::array({{{"role", "user"}}})}, {"useCloud", false}}));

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
        EXPECT_EQ(result->dump().substr(0, 29), R"({"available":true,"version":")");
        EXPECT_TRUE((*result)["reason"].is_null());
        EXPECT_TRUE(std::regex_match((*result)["version"].get<std::string>(), std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")));
    }
    const testing::ReservedPort unused;  // nothing listens there
    const std::string nobody = "http://127.0.0.1:" + std::to_string(unused.port()) + "/v1";
    ScopedEnv url("QUENVIK_LOCAL_MODEL_URL", nobody);
    auto result = testing::call_command(table, "check_pcc_availability", json::object());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["available"], false);
    EXPECT_EQ((*result)["reason"], "No local model server answers at " + nobody);
    std::vector<std::string> keys;
    for (const auto& [key, value] : result->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"available", "version", "reason"}));
}

}  // namespace
}  // namespace qv
