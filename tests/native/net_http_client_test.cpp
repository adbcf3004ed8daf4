#include <gtest/gtest.h>

#include "net/http_client.h"
#include "net/sse_lines.h"
#include "net_test_server.h"

namespace qv::net {
namespace {

using qv::testing::http_reply;
using qv::testing::RawReply;
using qv::testing::RecordedRequest;
using qv::testing::TestHttpServer;

// A port that nothing listens on: bound once, then closed again.
int closed_port() {
    TestHttpServer server([](const RecordedRequest&) { return RawReply{}; });
    return server.port();
}

TEST(HttpClient, SendsMethodHeadersAuthorisationAndBody) {
    TestHttpServer server([](const RecordedRequest&) {
        return RawReply{{http_reply(201, "Created", "{\"a\":1}", "application/json")}};
    });
    auto response = perform({.method = "POST",
                             .url = server.url("/createinvoice?x=1"),
                             .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                             .body = "amountSat=1000",
                             .basic_auth = std::pair<std::string, std::string>{"", "secret"}});
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body, "{\"a\":1}");
    EXPECT_EQ(response->content_type, "application/json");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& seen = requests[0];
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/createinvoice?x=1");
    EXPECT_EQ(seen.headers.at("authorization"), "Basic OnNlY3JldA==");  // ":secret"
    EXPECT_EQ(seen.headers.at("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(seen.body, "amountSat=1000");
    EXPECT_FALSE(seen.has_header("expect"));
}

TEST(HttpClient, MethodsAndBodies) {
    TestHttpServer server(
        [](const RecordedRequest&) { return RawReply{{http_reply(200, "OK", "")}}; });
    struct Case {
        std::string method;
        std::string body;
        bool body_sent;
    };
    for (const Case& c : {Case{"GET", "ignored", false}, Case{"POST", "", true},
                          Case{"get", "x=1", true}, Case{"DELETE", "x=1", true}}) {
        auto response = perform({.method = c.method, .url = server.url("/p"), .body = c.body});
        ASSERT_TRUE(response) << c.method << ": " << response.error();
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_FALSE(requests[0].has_header("content-length"));
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].headers.at("content-length"), "0");
    EXPECT_EQ(requests[2].method, "get");
    EXPECT_EQ(requests[2].body, "x=1");
    EXPECT_EQ(requests[3].method, "DELETE");
    EXPECT_EQ(requests[3].body, "x=1");
}

TEST(HttpClient, ErrorStatusIsAnAnswerNotAFailure) {
    TestHttpServer server([](const RecordedRequest&) {
        return RawReply{{http_reply(401, "Unauthorized", "")}};
    });
    auto response = perform({.method = "GET", .url = server.url()});
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 401);
    EXPECT_EQ(response->body, "");
}

TEST(HttpClient, TransportFailuresCarryTheTransportText) {
    auto refused = perform({.method = "GET",
                            .url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/"});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("onnect"), std::string::npos) << refused.error();

    TestHttpServer slow([](const RecordedRequest&) {
        return RawReply{{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab", "cd"},
                        std::chrono::milliseconds(1500)};
    });
    auto timed_out = perform({.method = "GET", .url = slow.url(), .timeout_ms = 300});
    ASSERT_FALSE(timed_out);
    EXPECT_NE(timed_out.error().find("timed out"), std::string::npos) << timed_out.error();

    TestHttpServer broken(
        [](const RecordedRequest&) { return RawReply{{"this is not http\r\n\r\n"}}; });
    EXPECT_FALSE(perform({.method = "GET", .url = broken.url()}));
}

TEST(HttpClient, RefusesRequestsThatCouldBeSmuggledOrLeaveTheWeb) {
    TestHttpServer server(
        [](const RecordedRequest&) { return RawReply{{http_reply(200, "OK", "")}}; });
    auto bad_method = perform({.method = "GET /x HTTP/1.1\r\nX:", .url = server.url()});
    ASSERT_FALSE(bad_method);
    EXPECT_EQ(bad_method.error(), "invalid HTTP method");
    EXPECT_FALSE(perform({.method = "", .url = server.url()}));
    EXPECT_FALSE(perform(
        {.method = "GET", .url = server.url(), .headers = {{"X-Key", "a\r\nX-Evil: 1"}}}));
    EXPECT_FALSE(perform({.method = "GET", .url = "file:///etc/passwd"}));
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, StreamsTheBodyAsItArrivesAndCanStopEarly) {
    TestHttpServer server([](const RecordedRequest&) {
        return RawReply{{"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                         "Connection: close\r\n\r\ndata: 1\n",
                         "data: 2\n", "data: 3\n"},
                        std::chrono::milliseconds(50)};
    });
    std::vector<std::string> pieces;
    auto all = perform_streaming({.method = "GET", .url = server.url()},
                                 [&](std::string_view piece) {
                                     pieces.emplace_back(piece);
                                     return true;
                                 });
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(all->status, 200);
    EXPECT_EQ(all->content_type, "text/event-stream");
    EXPECT_EQ(pieces, (std::vector<std::string>{"data: 1\n", "data: 2\n", "data: 3\n"}));

    int calls = 0;
    auto stopped = perform_streaming({.method = "GET", .url = server.url()},
                                     [&](std::string_view) { return ++calls < 1; });
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(calls, 1);
}

TEST(UrlEncodeForm, EncodesLikeABrowserForm) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> fields;
        std::string encoded;
    };
    const std::vector<Case> cases = {
        {{}, ""},
        {{{"amountSat", "1000"}, {"description", "qv-wallet"}},
         "amountSat=1000&description=qv-wallet"},
        {{{"description", "coffee & cake = 5€"}}, "description=coffee+%26+cake+%3D+5%E2%82%AC"},
        {{{"a b", "x*y-z._~/?"}}, "a+b=x*y-z._%7E%2F%3F"},
        {{{"k", ""}}, "k="},
    };
    for (const auto& c : cases) EXPECT_EQ(url_encode_form(c.fields), c.encoded);
}

TEST(LineSplitter, YieldsWholeLinesAcrossPieces) {
    struct Case {
        std::vector<std::string> pieces;
        std::vector<std::string> lines;  // including what finish() hands back
    };
    const std::vector<Case> cases = {
        {{"a\nb\n"}, {"a", "b"}},
        {{"a\r\nb\r\n"}, {"a", "b"}},
        {{"da", "ta: 1\nda", "ta: 2\n"}, {"data: 1", "data: 2"}},
        {{"a\r", "\nb"}, {"a", "b"}},
        {{"\n\n"}, {"", ""}},
        {{"last without break"}, {"last without break"}},
        {{"a\rb\n"}, {"a\rb"}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        LineSplitter splitter;
        std::vector<std::string> lines;
        for (const auto& piece : c.pieces) {
            for (auto& line : splitter.feed(piece)) lines.push_back(std::move(line));
        }
        if (auto last = splitter.finish()) lines.push_back(*last);
        EXPECT_EQ(lines, c.lines) << ::testing::PrintToString(c.pieces);
    }
}

}  // namespace
}  // namespace qv::net
