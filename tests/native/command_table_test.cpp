/*
 * Checks how raw JSON arguments are turned into a command's declared arguments, how the table
 * looks commands up, and how an exception in a command body is reported. One sample command with
 * two required texts and a nullable object serves all the tests. Decoding is driven by a table of
 * cases, each giving the input and either the expected object or a piece of the error text.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "bridge/command_table.h"
#include "command_test_support.h"

namespace qv {
namespace {

// The body echoes its arguments. The name matters too, since the tests look for it in error texts.
Command sample_command() {
    return {
        .name = "phoenixd_request",
        .mode = Mode::Sync,
        .args = {{"method", ArgType::Text},
                 {"path", ArgType::Text},
                 {"form", ArgType::Object, /*nullable=*/true}},
        .body = [](const json& args, CallContext&) -> Result { return args; },
    };
}

// A null decoded marks a case that must be rejected. Such a case needs a non-null error_has,
// because the test passes it to std::string::find.
struct DecodeCase {
    const char* name;
    const char* raw;
    const char* decoded;    // expected object, or nullptr when rejected
    const char* error_has;  // substring of the rejection
};

// Names the case in failure messages instead of dumping its bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeArguments : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeArguments, FollowsTheSchema) {
    const auto& c = GetParam();
    auto result = decode_arguments(sample_command(), json::parse(c.raw));
    if (c.decoded) {
        ASSERT_TRUE(result.has_value()) << result.error();
        // Comparing dumped text makes member order count: "all_keys" sends form first, and the
        // result must still follow the order in which the command declares its arguments.
        EXPECT_EQ(result->dump(), json::parse(c.decoded).dump());
    } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_NE(result.error().find(c.error_has), std::string::npos) << result.error();
        EXPECT_NE(result.error().find("phoenixd_request"), std::string::npos) << result.error();
    }
}

// A nullable argument that is left out decodes to null, just as if null had been sent, so a
// command body finds every declared key. Keys that are not declared are dropped. The case names
// become test names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeArguments,
    ::testing::Values(
        DecodeCase{"all_keys", R"({"form":{"a":"1"},"path":"/x","method":"GET"})",
                   R"({"method":"GET","path":"/x","form":{"a":"1"}})", nullptr},
        DecodeCase{"nullable_left_out", R"({"method":"GET","path":"/x"})",
                   R"({"method":"GET","path":"/x","form":null})", nullptr},
        DecodeCase{"nullable_sent_null", R"({"method":"GET","path":"/x","form":null})",
                   R"({"method":"GET","path":"/x","form":null})", nullptr},
        DecodeCase{"extra_keys_ignored", R"({"method":"GET","path":"/x","other":1})",
                   R"({"method":"GET","path":"/x","form":null})", nullptr},
        DecodeCase{"missing_required", R"({"method":"GET"})", nullptr, "path"},
        DecodeCase{"required_null", R"({"method":"GET","path":null})", nullptr, "path"},
        DecodeCase{"wrong_type", R"({"method":5,"path":"/x"})", nullptr, "method"},
        DecodeCase{"wrong_type_nullable", R"({"method":"GET","path":"/x","form":"a=b"})", nullptr,
                   "form"},
        DecodeCase{"not_an_object", R"(["GET"])", nullptr, "object"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandTable, FindsByExactNameAndRefusesDuplicates) {
    CommandTable table;
    table.add(sample_command());
    EXPECT_NE(table.find("phoenixd_request"), nullptr);
    // Neither a different case nor a mere prefix may match.
    EXPECT_EQ(table.find("Phoenixd_request"), nullptr);
    EXPECT_EQ(table.find("phoenixd"), nullptr);
    // A second command of the same name is a programming error, so it throws instead of replacing
    // the first.
    EXPECT_THROW(table.add(sample_command()), std::logic_error);
}

TEST(CommandTable, ThrowingBodyBecomesErrorText) {
    qv::testing::NoEvents events;
    CallContext context{events};
    Command command = sample_command();
    command.body = [](const json&, CallContext&) -> Result { throw std::runtime_error("boom"); };
    // Called without decoding first, which is fine here because this body ignores its arguments.
    // The exception must not leave run_guarded; its text becomes the error, behind the command's
    // name.
    auto result = run_guarded(command, json::object(), context);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "phoenixd_request failed: boom");
}

}  // namespace
}  // namespace qv
