#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "net/http_client.h"
#include "net/sse_lines.h"
#include "net_test_server.h"
#include "node_test_support.h"

namespace qv::net {
namespace {

using qv::testing::http_reply;
using qv::testing::RawReply;
using qv::testing::RecordedRequest;
using qv::testing::TestHttpServer;

using qv::testing::ReservedPort;
using qv::testing::ScopedEnv;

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
        std::optional<std::string> body;  // nothing: no body and no length are sent
    };
    const std::vector<Case> cases = {
        {"GET", std::nullopt}, {"GET", "x=1"},    {"HEAD", std::nullopt}, {"HEAD", "x=1"},
        {"POST", ""},          {"POST", std::nullopt}, {"get", "x=1"},   {"DELETE", "x=1"},
    };
    for (const auto& c : cases) {
        auto response = perform({.method = c.method, .url = server.url("/p"), .body = c.body});
        ASSERT_TRUE(response) << c.method << ": " << response.error();
        EXPECT_EQ(response->status, 200);
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.method + " " + c.body.value_or("(none)"));
        EXPECT_EQ(requests[i].method, c.method);
        EXPECT_EQ(requests[i].body, c.body.value_or(""));
        if (c.body) {
            EXPECT_EQ(requests[i].headers.at("content-length"), std::to_string(c.body->size()));
        } else {
            EXPECT_FALSE(requests[i].has_header("content-length"));
        }
        // A body goes out with the type its caller names, and libcurl adds none of its own.
        EXPECT_FALSE(requests[i].has_header("content-type"));
    }
}

TEST(HttpClient, APoolReusesItsConnectionAcrossCalls) {
    TestHttpServer server(
        [](const RecordedRequest&) {
            return RawReply{{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}};
        },
        /*keep_alive=*/true);
    {
        ConnectionPool pool;
        for (int i = 0; i < 3; ++i) {
            auto response = perform({.method = i == 1 ? "POST" : "GET",
                                     .url = server.url("/" + std::to_string(i)),
                                     .body = i == 1 ? std::optional<std::string>("a=1") : std::nullopt,
                                     .pool = &pool});
            ASSERT_TRUE(response) << response.error();
            EXPECT_EQ(response->body, "ok");
        }
        EXPECT_EQ(server.connections(), 1);
        // Each call has its own settings: the body of the second did not stay behind.
        const auto seen = server.requests();
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[2].method, "GET");
        EXPECT_EQ(seen[2].body, "");
        EXPECT_FALSE(seen[2].has_header("content-length"));
    }
    // Without a pool every call opens and closes a connection of its own.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(perform({.method = "GET", .url = server.url()}));
    EXPECT_EQ(server.connections(), 3);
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
    ReservedPort closed;  // reserved for this test, and nothing listens on it
    const HttpRequest to_closed{.method = "GET",
                                .url = "http://127.0.0.1:" + std::to_string(closed.port()) + "/"};
    auto refused = perform(to_closed);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("onnect"), std::string::npos) << refused.error();
    // Nothing reached the peer, so the caller may safely send it again.
    auto unsent = send(to_closed);
    ASSERT_FALSE(unsent);
    EXPECT_TRUE(unsent.error().nothing_sent);

    TestHttpServer slow([](const RecordedRequest&) {
        return RawReply{{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab", "cd"},
                        std::chrono::milliseconds(1500)};
    });
    auto timed_out = perform({.method = "GET", .url = slow.url(), .timeout_ms = 300});
    ASSERT_FALSE(timed_out);
    EXPECT_NE(timed_out.error().find("timed out"), std::string::npos) << timed_out.error();

    TestHttpServer broken(
        [](const RecordedRequest&) { return RawReply{{"this is not http\r\n\r\n"}}; });
    auto garbled = send({.method = "GET", .url = broken.url()});
    ASSERT_FALSE(garbled);
    // The request did reach the peer: sending it again could do the thing twice.
    EXPECT_FALSE(garbled.error().nothing_sent);
}

TEST(IsLoopback, KnowsTheAddressesThatStayOnThisComputer) {
    for (const char* host : {"127.0.0.1", "127.1.2.3", "localhost", "LOCALHOST", "localhost.",
                             "node.localhost", "::1", "[::1]", "0:0:0:0:0:0:0:1",
                             "::ffff:127.0.0.1"}) {
        EXPECT_TRUE(is_loopback(host)) << host;
    }
    for (const char* host : {"", "128.0.0.1", "10.0.0.1", "0.0.0.0", "::", "::2", "example.com",
                             "localhost.example.com", "127.0.0.1.example.com", "::ffff:10.0.0.1"}) {
        EXPECT_FALSE(is_loopback(host)) << host;
    }
    EXPECT_TRUE(is_loopback_url("http://127.0.0.1:9740/getbalance"));
    EXPECT_TRUE(is_loopback_url("http://[::1]:9740/"));
    EXPECT_TRUE(is_loopback_url("http://user:pw@localhost/x"));
    EXPECT_FALSE(is_loopback_url("http://127.0.0.1.example.com/"));
    EXPECT_FALSE(is_loopback_url("http://example.com/?to=127.0.0.1"));
    EXPECT_FALSE(is_loopback_url("not a url"));
}

TEST(HttpClient, LoopbackRequestsNeverGoThroughAProxy) {
    TestHttpServer proxy(
        [](const RecordedRequest&) { return RawReply{{http_reply(200, "OK", "via proxy")}}; });
    TestHttpServer server(
        [](const RecordedRequest&) { return RawReply{{http_reply(200, "OK", "direct")}}; });
    ScopedEnv http_proxy("http_proxy", proxy.url());
    ScopedEnv https_proxy("https_proxy", proxy.url());
    ScopedEnv all_proxy("ALL_PROXY", proxy.url());
    ScopedEnv no_proxy("no_proxy", std::nullopt);
    ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);

    const std::string port = std::to_string(server.port());
    for (const std::string& url : {server.url("/getbalance"), "http://localhost:" + port + "/x"}) {
        auto response = perform({.method = "GET", .url = url,
                                 .basic_auth = std::pair<std::string, std::string>{"", "secret"}});
        ASSERT_TRUE(response) << url << ": " << response.error();
        EXPECT_EQ(response->body, "direct") << url;
    }
    // Nothing listens there: the request fails, but it still never reaches the proxy.
    EXPECT_FALSE(perform({.method = "GET", .url = "http://127.0.0.2:" + port + "/"}));
    EXPECT_TRUE(proxy.requests().empty());

    // The proxy is honoured for everything else, so the checks above can fail.
    auto outside = perform({.method = "GET", .url = "http://node.quenvik.invalid/x"});
    ASSERT_TRUE(outside) << outside.error();
    EXPECT_EQ(outside->body, "via proxy");
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].target, "http://node.quenvik.invalid/x");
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
    // The last piece is held back until the client has seen the first ones, so the test
    // shows delivery before the body ended whatever the machine's speed; how the pieces
    // are cut on the way is the network's business and not checked.
    std::mutex mutex;
    std::condition_variable seen_start;
    std::string received;
    bool delivered_before_end = false;
    TestHttpServer server([&](const RecordedRequest&) {
        RawReply reply{{"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                        "Connection: close\r\n\r\ndata: 1\n",
                        "data: 2\n"}};
        reply.before_piece = [&](std::size_t) {
            std::unique_lock lock(mutex);
            delivered_before_end = seen_start.wait_for(lock, std::chrono::seconds(10), [&] {
                return received.starts_with("data: 1\n");
            });
        };
        return reply;
    });
    auto all = perform_streaming({.method = "GET", .url = server.url()},
                                 [&](std::string_view piece) {
                                     std::lock_guard lock(mutex);
                                     received.append(piece);
                                     seen_start.notify_all();
                                     return true;
                                 });
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(all->status, 200);
    EXPECT_EQ(all->content_type, "text/event-stream");
    EXPECT_EQ(all->body, "");
    EXPECT_EQ(received, "data: 1\ndata: 2\n");
    EXPECT_TRUE(delivered_before_end) << "nothing was handed on before the body ended";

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
