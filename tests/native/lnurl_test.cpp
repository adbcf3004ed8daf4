// Asking an LNURL service on the page's behalf: which addresses may be asked, what reaches
// the page of the service's answer, and what a service that answers nonsense gets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_test_support.h"
#include "commands/lnurl.h"
#include "net_test_server.h"

using qv::json;
using qv::testing::RawReply;
using qv::testing::RecordedRequest;
using qv::testing::TestHttpServer;
using qv::testing::http_reply;

TEST(LnurlAddress, OnlyHttpsOrThisComputerMayCarryTheSecret) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://service.example.com/withdraw?q=1", true},
        {"http://127.0.0.1:9000/withdraw", true},
        {"http://localhost/withdraw", true},
        {"http://service.example.com/withdraw", false},
        {"http://192.168.1.10/withdraw", false},
        {"ftp://service.example.com/withdraw", false},
        {"not an address", false},
    };
    for (const auto& [url, allowed] : cases) {
        EXPECT_EQ(qv::check_lnurl_address(url).has_value(), allowed) << url;
    }
    EXPECT_EQ(qv::check_lnurl_address("http://service.example.com/w?k1=secret").error(),
              "An LNURL service must be reached over https: http://service.example.com/w");
}

TEST(LnurlGet, AnswersTheServicesJsonObjectWhateverItsStatusAndRefusesAnythingElse) {
    struct Case {
        std::string reply;
        std::string expected;  // the answer's JSON, or the error text
        bool ok;
    };
    const std::vector<Case> cases = {
        {http_reply(200, "OK", R"({"tag":"withdrawRequest","k1":"ab"})", "application/json"),
         R"({"tag":"withdrawRequest","k1":"ab"})", true},
        {http_reply(400, "Bad Request", R"({"status":"ERROR","reason":"Link used"})", "application/json"),
         R"({"status":"ERROR","reason":"Link used"})", true},
        {http_reply(502, "Bad Gateway", "<html>down</html>", "text/html"),
         "The LNURL service answered HTTP 502 without an LNURL answer.", false},
        {http_reply(200, "OK", R"(["not","an","object"])", "application/json"),
         "The LNURL service answered HTTP 200 without an LNURL answer.", false},
        {http_reply(200, "OK", std::string(qv::kMaxLnurlAnswerBytes + 10, ' ') + "{}", "application/json"),
         "The LNURL service's answer is too large.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        TestHttpServer server([&](const RecordedRequest&) { return RawReply{{c.reply}}; });
        qv::CommandTable table;
        qv::register_lnurl_commands(table);
        auto answer = qv::testing::call_command(table, "lnurl_get", json{{"url", server.url("/withdraw?session=7")}});
        ASSERT_EQ(answer.has_value(), c.ok) << (answer ? answer->dump() : answer.error());
        if (c.ok) {
            EXPECT_EQ(answer->dump(), c.expected);
        } else {
            EXPECT_EQ(answer.error(), c.expected);
        }
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].method, "GET");
        EXPECT_EQ(server.requests()[0].target, "/withdraw?session=7");
    }
}

TEST(LnurlGet, APlainHttpAddressOnTheNetworkIsNeverAsked) {
    qv::CommandTable table;
    qv::register_lnurl_commands(table);
    auto answer = qv::testing::call_command(table, "lnurl_get", json{{"url", "http://service.example.com/w?k1=ab"}});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "An LNURL service must be reached over https: http://service.example.com/w");
}
