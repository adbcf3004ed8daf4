/*
 * Drives the streaming chat commands end to end against a local HTTP double whose scenario sets
 * the body, its cuts, its delays and its failures. A call looks the command up in a table, decodes
 * the JSON arguments and runs the body, while a recording emitter keeps what the page would
 * receive. Helpers then flatten the recorded events into the relayed chunks and whether the done
 * event came last. A scenario has to be set before the call it is meant for. Further tests cover
 * the request body, the URL rule and which addresses may receive the API key.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "ai_test_support.h"
#include "commands/cloud_chat.h"
#include "net/http_client.h"
#include "net_test_server.h"
#include "test_support.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Keeps events in order of arrival. The mutex is needed because the cancel test reads the list
// while a stream on another thread may still add to it; snapshot returns a copy, so the caller can
// walk it without holding the lock.
struct RecordingEvents : EventEmitter {
    void emit(std::string_view name, json payload) override {
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(name), std::move(payload));
    }
    std::vector<std::pair<std::string, json>> snapshot() {
        std::lock_guard lock(mutex);
        return events;
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return events.size();
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, json>> events;
};

// Bad arguments and failures in the command body both come back as the error of the same Result,
// so tests check them alike. The emitter must outlive the call.
Result call(const CommandTable& table, std::string_view name, const json& raw, EventEmitter& events) {
    const Command* command = table.find(name);
    if (command == nullptr) return std::unexpected("no command");
    auto args = decode_arguments(*command, raw);
    if (!args) return std::unexpected(args.error());
    CallContext context{events};
    return run_guarded(*command, *args, context);
}

// What the page receives: the data items of the "cerebras-chunk" events in order, how many
// events carried them, the stream ids they named, and whether "cerebras-done" came last.
struct Relayed {
    std::vector<std::string> items;
    std::size_t events = 0;
    std::vector<json> ids;
    bool done_last = false;
};

Relayed relayed(const std::vector<std::pair<std::string, json>>& events) {
    Relayed out;
    for (const auto& [name, payload] : events) {
        // Overwritten by each event, so it ends up true only if the final event is
        // "cerebras-done". A done followed by another chunk gives false, and so does an empty
        // list.
        out.done_last = name == "cerebras-done";
        if (name != "cerebras-chunk") continue;
        // The payload is a string holding JSON, not an object, so it is parsed here. Its data
        // items are strings too, with JSON of their own that callers parse where they need it.
        const json event = json::parse(payload.get<std::string>());
        EXPECT_EQ(event.size(), 2u) << event.dump();
        EXPECT_GT(event.at("data").size(), 0u) << "an event carries at least one item";
        ++out.events;
        out.ids.push_back(event.at("streamId"));
        for (const auto& item : event.at("data")) out.items.push_back(item.get<std::string>());
    }
    return out;
}

// Drops the grouping into events, which depends on timing, for tests that care only about the
// chunks and the ending.
std::pair<std::vector<std::string>, bool> chunks_of(const std::vector<std::pair<std::string, json>>& events) {
    auto out = relayed(events);
    return {out.items, out.done_last};
}

TEST(CloudChat, RequestBodyHasExactlyFourMembersAndUrlIsPlainConcatenation) {
    // The first message has an id that the body must drop, and the second lists content before
    // role yet must come out role first. Comparing the dumped text makes the order of members
    // count.
    const json messages = json::array({{{"id", 7}, {"role", "user"}, {"content", "hi"}},
                                       {{"content", "yo"}, {"role", "assistant"}}});
    EXPECT_EQ(chat_request_body(messages, "llama3.1-8b").dump(),
              R"({"model":"llama3.1-8b","messages":[{"role":"user","content":"hi"},)"
              R"({"role":"assistant","content":"yo"}],"stream":true,"max_tokens":2048})");
    // A null endpoint selects the default base. A given endpoint wins and is joined as it stands,
    // so its trailing slash leads to a double slash.
    EXPECT_EQ(chat_completions_url(nullptr, "https://api.example/v1"),
              "https://api.example/v1/chat/completions");
    EXPECT_EQ(chat_completions_url("http://h/v1/", "unused"), "http://h/v1//chat/completions");
    EXPECT_EQ(cloud_chat_settings().default_base.empty(), false);
}

class CloudChatStream : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cloud.running()) << "the cloud double did not start";
        // The limits are short so that timeouts are reached quickly. Error texts below quote the
        // 1500 ms and 600 ms, and scenario delays are chosen around them, so a change here must be
        // carried over to those tests.
        CloudChatSettings settings{.default_base = cloud.base(),
                                   .limits = {.connect = 2s, .head = 1500ms, .idle = 600ms}};
        register_cloud_chat_commands(table, settings);
    }
    // Arguments for a call that succeeds; tests change single members to provoke a failure. The
    // default key matches the one the double was started with, and the null endpoint leads to the
    // default base, which is the double.
    json args(std::string key = "test-key") const {
        return json{{"messages", json::array({{{"role", "user"}, {"content", "hi"}}})},
                    {"model", "llama3.1-8b"},
                    {"apiKey", std::move(key)},
                    {"endpoint", nullptr}};
    }
    // Asks the double what it received, so a test can check what really left the program and not
    // just what the command answered.
    json requests() const {
        auto answer = net::perform({.method = "GET", .url = "http://127.0.0.1:" +
                                                              std::to_string(cloud.port()) + "/_double/requests"});
        return answer ? json::parse(answer->body) : json();
    }

    testing::NodeDouble cloud{"cloud-chat/server.mjs", {"--key", "test-key"}};
    CommandTable table;
    RecordingEvents events;
};

TEST_F(CloudChatStream, RelaysEveryLineWholeHoweverTheBodyIsCut) {
    // The three bodies carry the same text, the second in pieces of one byte and the third in
    // pieces of seven. One-byte pieces split é, two bytes in UTF-8, and the emoji, four bytes, so
    // nothing can be parsed before its line is complete. The last scenario sets done to false, and
    // "cerebras-done" is still expected.
    for (const char* scenario : {R"({"tokens":["Hé","llo 😀"," wor","ld"]})",
                                 R"({"tokens":["Hé","llo 😀"," wor","ld"],"pieceBytes":1})",
                                 R"({"tokens":["Hé","llo 😀"," wor","ld"],"pieceBytes":7,"done":false})"}) {
        ASSERT_TRUE(cloud.set_scenario(scenario));
        RecordingEvents seen;
        auto result = call(table, "cerebras_stream", args(), seen);
        ASSERT_TRUE(result) << result.error();
        // Success answers null; the text itself travels only in the events.
        EXPECT_EQ(*result, nullptr);
        auto [chunks, done_last] = chunks_of(seen.snapshot());
        EXPECT_TRUE(done_last) << scenario;
        std::string text;
        for (const auto& chunk : chunks) {
            const json parsed = json::parse(chunk);  // every payload is one whole JSON chunk
            const json& delta = parsed["choices"][0]["delta"];
            if (delta.contains("content")) text += delta["content"].get<std::string>();
        }
        // Four tokens give six chunks. The other two add no text, which is why the loop looks for
        // content before reading it.
        EXPECT_EQ(chunks.size(), 6u) << scenario;
        EXPECT_EQ(text, "Héllo 😀 world") << scenario;
    }
    // The service saw the four members and the bearer key.
    const json sent = requests().back();
    EXPECT_EQ(sent["url"], "/v1/chat/completions");
    EXPECT_EQ(sent["headers"]["authorization"], "Bearer test-key");
    EXPECT_EQ(sent["headers"]["content-type"], "application/json");
    EXPECT_EQ(sent["body"].size(), 4u);
}

TEST_F(CloudChatStream, PiecesArrivingTogetherReachThePageAsOneEventNamingTheStream) {
    std::vector<std::string> tokens;
    json list = json::array();
    for (int i = 0; i < 300; ++i) list.push_back(tokens.emplace_back("t" + std::to_string(i) + " "));
    // Every event of the body in its own write, a millisecond apart.
    std::string body;
    json cuts = json::array();
    for (const auto& token : tokens) {
        body += "data: " + json{{"choices", {{{"delta", {{"content", token}}}}}}}.dump() + "\n\n";
        // The size so far is the offset just behind this event, so each cut falls between two
        // events.
        cuts.push_back(body.size());
    }
    ASSERT_TRUE(cloud.set_scenario(json{{"body", body}, {"cuts", cuts}, {"intervalMs", 1}}.dump()));
    json named = args();
    named["streamId"] = "chat-9";
    auto result = call(table, "cerebras_stream", named, events);
    ASSERT_TRUE(result) << result.error();
    auto out = relayed(events.snapshot());
    ASSERT_EQ(out.items.size(), tokens.size());
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        EXPECT_EQ(json::parse(out.items[i])["choices"][0]["delta"]["content"], tokens[i]) << i;
    }
    EXPECT_TRUE(out.done_last);
    // 300 tokens must fit in fewer than 100 events, which means more than three chunks per event
    // on average. The bound is loose because the grouping depends on timing.
    EXPECT_LT(out.events, tokens.size() / 3) << "pieces a millisecond apart share events";
    EXPECT_EQ(out.ids, std::vector<json>(out.events, "chat-9"));

    // A stream without an id says so.
    ASSERT_TRUE(cloud.set_scenario(R"({"tokens":["a"]})"));
    RecordingEvents unnamed;
    ASSERT_TRUE(call(table, "cerebras_stream", args(), unnamed));
    for (const auto& id : relayed(unnamed.snapshot()).ids) EXPECT_TRUE(id.is_null());
}

TEST_F(CloudChatStream, AnErrorInsideTheStreamEndsItWithTheServicesMessage) {
    struct Case {
        const char* name;
        std::string error_event;
        std::string text;
    };
    // The text comes from the message inside the error object, from the error itself when it is a
    // string, and otherwise the whole object is quoted as JSON.
    const std::vector<Case> cases = {
        {"error object", R"({"error":{"message":"Model overloaded","type":"server_error"}})",
         "Cerebras stream error: Model overloaded"},
        {"error text", R"({"error":"Upstream closed"})", "Cerebras stream error: Upstream closed"},
        {"error object without a message", R"({"error":{"code":500}})", R"(Cerebras stream error: {"code":500})"},
    };
    for (const auto& c : cases) {
        // After a finished error event a third chunk follows, which must not be relayed. In the
        // other form the body stops right behind the closing brace, so the unfinished line has to
        // be handled when the body ends.
        for (const char* ending : {"\n\n", ""}) {  // also as the last event without a blank line
            const std::string body = "data: {\"n\":1}\n\ndata: {\"n\":2}\n\ndata: " + c.error_event + ending +
                                     (*ending ? "data: {\"n\":3}\n\n" : "");
            ASSERT_TRUE(cloud.set_scenario(json{{"body", body}}.dump()));
            RecordingEvents seen;
            auto result = call(table, "cerebras_stream", args(), seen);
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error(), c.text) << c.name;
            auto [chunks, done_last] = chunks_of(seen.snapshot());
            // Both chunks before the error must be delivered although the call fails, even if they
            // were still waiting to be grouped when the error arrived.
            EXPECT_EQ(chunks, (std::vector<std::string>{R"({"n":1})", R"({"n":2})"})) << c.name;
            EXPECT_FALSE(done_last) << c.name;
        }
    }
    // A chunk that merely mentions the word is no error.
    ASSERT_TRUE(cloud.set_scenario(R"({"tokens":["the \"error\" was mine"]})"));
    EXPECT_TRUE(call(table, "cerebras_stream", args(), events));
    // A null error member counts as no error.
    EXPECT_EQ(stream_error_message(R"({"choices":[],"error":null})"), std::nullopt);
}

TEST_F(CloudChatStream, StatusErrorsCarryTheBodyAndEmitNothing) {
    // The calls of this test share one recorder, so the single count at the end covers them all.
    auto wrong = call(table, "cerebras_stream", args("bad-key"), events);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), R"(Cerebras 401: {"message":"Wrong API Key","type":"invalid_request_error",)"
                             R"("param":"api_key","code":"wrong_api_key"})");
    ASSERT_TRUE(cloud.set_scenario(R"({"status":429})"));
    auto limited = call(table, "cerebras_stream", args(), events);
    ASSERT_FALSE(limited);
    EXPECT_TRUE(limited.error().starts_with(R"(Cerebras 429: {"message":"Requests per minute limit exceeded)"))
        << limited.error();
    ASSERT_TRUE(cloud.set_scenario(R"({"status":429,"errorBody":""})"));
    auto empty = call(table, "cerebras_stream", args(), events);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "Cerebras 429: ");
    json unknown = args();
    unknown["model"] = "no-such-model";
    // Replaces the 429 scenario, so that the double answers for the unknown model instead.
    ASSERT_TRUE(cloud.set_scenario("{}"));
    auto missing = call(table, "cerebras_stream", unknown, events);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with(R"(Cerebras 404: {"message":"Model no-such-model does not exist)"))
        << missing.error();
    EXPECT_EQ(events.count(), 0u);
}

TEST_F(CloudChatStream, WithoutTheMainWindowTheCallFailsAndEmitsNothing) {
    // Reports every window except main as open. The stream must then fail instead of emitting to
    // nobody, and in the second scenario it must do so although no tokens come.
    struct NoMainWindow : RecordingEvents {
        bool window_open(std::string_view label) const override { return label != "main"; }
    } closed;
    for (const char* scenario : {R"({"tokens":["a","b"]})", R"({"tokens":[],"done":false})"}) {
        ASSERT_TRUE(cloud.set_scenario(scenario));
        auto result = call(table, "cerebras_stream", args(), closed);
        ASSERT_FALSE(result) << scenario;
        EXPECT_EQ(result.error(), "no window") << scenario;
    }
    EXPECT_EQ(closed.count(), 0u);
}

TEST_F(CloudChatStream, FailuresBeforeTheHeadSayWhetherTheRequestWasSent) {
    // Nothing listens on a port reserved for this test, so the request never leaves.
    const testing::ReservedPort closed_port;
    json refused = args();
    refused["endpoint"] = "http://127.0.0.1:" + std::to_string(closed_port.port()) + "/v1";
    auto result = call(table, "cerebras_stream", refused, events);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Cerebras request not sent: ")) << result.error();

    // A service that took the request and never answered may be working on it.

    ASSERT_TRUE(cloud.set_scenario(R"({"headDelayMs":3000})"));
    // The double waits 3000 ms, twice the head limit, so the timeout strikes after the request has
    // left. The wording must differ from "not sent" because repeating such a request could make
    // the service do the work twice.
    auto slow_head = call(table, "cerebras_stream", args(), events);
    ASSERT_FALSE(slow_head);
    EXPECT_EQ(slow_head.error(), "Cerebras request failed: Timeout was reached: no response within 1500 ms");
    EXPECT_EQ(events.count(), 0u);
}

TEST_F(CloudChatStream, KeysThatCannotBeHeaderValuesAreRefusedBeforeSending) {
    // A line end inside the key would close the header line and turn the rest into a header of its
    // own. The key with the zero byte needs its length of 7 spelled out, because construction from
    // a plain C string would stop after "abc".
    for (std::string key : {std::string("abc\r\nX-Evil: 1"), std::string("abc\0def", 7), std::string("a\nb")}) {
        auto result = call(table, "cerebras_stream", args(key), events);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with("Cerebras request not sent: the API key")) << result.error();
    }
    EXPECT_EQ(requests().size(), 0u);
}

// The key goes out only encrypted, or to a server on this computer. Every other address is
// refused before a byte is sent: an HTTP proxy on loopback, through which curl would send
// any request to another host, records whatever would have left.
TEST_F(CloudChatStream, TheKeyGoesOnlyOverHttpsOrToThisComputer) {
    testing::TestHttpServer proxy(
        [](const testing::RecordedRequest&) { return testing::RawReply{{testing::http_reply(404, "Not Found", "")}}; });
    const testing::ScopedEnv via_proxy("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
    // An inherited no_proxy could let some hosts bypass the proxy, and a request to them would
    // then go unrecorded.
    const testing::ScopedEnv no_exceptions("no_proxy", std::nullopt);
    for (const char* endpoint : {"http://api.example.com/v1", "http://192.0.2.1/v1", "HTTP://api.example.com/v1",
                                 "http://127.0.0.1.example.com/v1", "http://localhost@api.example.com/v1",
                                 "http://api.example.com#@127.0.0.1/v1", "file:///etc/hostname#",
                                 "ftp://127.0.0.1/v1", "api.example.com/v1", ""}) {
        json refused = args();
        refused["endpoint"] = endpoint;
        auto result = call(table, "cerebras_stream", refused, events);
        ASSERT_FALSE(result) << endpoint;
        EXPECT_TRUE(result.error().starts_with("Cerebras request refused: the API key is sent only over https"))
            << endpoint << ": " << result.error();
    }
    EXPECT_EQ(proxy.requests().size(), 0u);
    EXPECT_EQ(events.count(), 0u);

    // A server on this computer may speak plain HTTP, under any loopback name.
    const auto port = std::to_string(cloud.port());
    // http_proxy is still set here, and the proxy answers 404 to everything, so success also shows
    // that these requests went to the double directly.
    for (const std::string base : {"http://127.0.0.1:" + port, "http://localhost:" + port}) {
        ASSERT_TRUE(cloud.set_scenario(R"({"tokens":["a"]})"));
        json local = args();
        local["endpoint"] = base + "/v1";
        auto result = call(table, "cerebras_stream", local, events);
        EXPECT_TRUE(result) << base << ": " << result.error();
    }
    // Every loopback address is reached directly, never through the proxy (nothing listens
    // on this one, so the request is simply not sent).
    json other_loopback = args();
    other_loopback["endpoint"] = "http://127.0.0.2:" + port + "/v1";
    auto direct = call(table, "cerebras_stream", other_loopback, events);
    ASSERT_FALSE(direct);
    // "Not sent" in place of "refused" shows that the address passed the rule for the key and
    // failed only at the connection.
    EXPECT_TRUE(direct.error().starts_with("Cerebras request not sent: ")) << direct.error();
    EXPECT_EQ(proxy.requests().size(), 0u);
}

TEST(KeyDestination, HttpsAnywhereOrPlainHttpToLoopback) {
    for (const char* url : {"https://api.cerebras.ai/v1/chat/completions", "HTTPS://Example.COM/x",
                            "https://192.0.2.1/", "http://127.0.0.1:8080/v1", "http://127.255.0.9/",
                            "http://localhost/v1", "http://LOCALHOST:1/", "http://[::1]:8080/v1",
                            "http://user:pw@localhost/x"}) {
        EXPECT_TRUE(net::may_carry_secret(url)) << url;
    }
    for (const char* url : {"http://example.com/", "http://128.0.0.1/", "http://127.0.0.1.example.com/",
                            "http://localhost@example.com/", "http://[::2]/", "http://0.0.0.0/",
                            "ws://127.0.0.1/", "file:///etc/passwd", "localhost:8080/v1", "", "https:",
                            "not a url"}) {
        EXPECT_FALSE(net::may_carry_secret(url)) << url;
    }
}

TEST_F(CloudChatStream, MalformedMessagesAreArgumentErrors) {
    // In turn, the content is missing, the content is not a string, and the message is not an
    // object. The error has to name the argument, and nothing may reach the service.
    for (const json& messages : {json::array({{{"role", "user"}}}),
                                 json::array({{{"role", "user"}, {"content", 3}}}),
                                 json::array({"hello"})}) {
        json bad = args();
        bad["messages"] = messages;
        auto result = call(table, "cerebras_stream", bad, events);
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find("messages"), std::string::npos) << result.error();
    }
    json no_key = args();
    no_key.erase("apiKey");
    EXPECT_FALSE(call(table, "cerebras_stream", no_key, events));
    EXPECT_EQ(requests().size(), 0u);
}

TEST_F(CloudChatStream, BodyFailuresKeepTheChunksSoFarAndSendNoDone) {
    // In a raw string the backslashes stay, so they act as JSON escapes inside the scenario. Once
    // decoded, an event is 15 bytes long: 6 for "data: ", 7 for the object and 2 line ends. The
    // limit of 30 below therefore lets exactly two events through and holds back the third.
    const std::string body = R"(data: {\"n\":1}\n\ndata: {\"n\":2}\n\n)";
    for (const char* how : {"stallAfter", "closeAfter"}) {
        ASSERT_TRUE(cloud.set_scenario(std::string(R"({"body":")") + body + R"(data: {\"n\":3}\n\n",")" + how +
                                       R"(":30})"));
        RecordingEvents seen;
        auto result = call(table, "cerebras_stream", args(), seen);
        ASSERT_FALSE(result) << how;
        // A stall leaves the connection open, so only the idle limit ends it. A close is reported
        // by curl itself, because the body was not complete.
        if (std::string_view(how) == "stallAfter") {
            EXPECT_EQ(result.error(), "Cerebras stream broke off: Timeout was reached: no data received for 600 ms");
        } else {
            EXPECT_EQ(result.error(), "Cerebras stream broke off: transfer closed with outstanding read data remaining");
        }
        auto [chunks, done_last] = chunks_of(seen.snapshot());
        EXPECT_EQ(chunks, (std::vector<std::string>{R"({"n":1})", R"({"n":2})"})) << how;
        EXPECT_FALSE(done_last);
    }
}

TEST_F(CloudChatStream, AStreamThatKeepsDeliveringOutlastsEveryLimit) {
    // 20 pieces 150 ms apart: 3 s in all, twice the head limit and five times the idle one.
    ASSERT_TRUE(cloud.set_scenario(
        R"({"tokens":["a","b","c","d","e","f","g","h","i","j","k","l","m","n","o","p","q","r"],"cuts":[)"
        R"(30,200,400,600,800,1000,1200,1400,1600,1800,2000,2200,2400,2600,2800,3000,3200,3400,3600],"intervalMs":150})"));
    auto result = call(table, "cerebras_stream", args(), events);
    ASSERT_TRUE(result) << result.error();
    auto [chunks, done_last] = chunks_of(events.snapshot());
    // The 18 letters, plus the two chunks that add no text.
    EXPECT_EQ(chunks.size(), 20u);
    EXPECT_TRUE(done_last);
}

TEST_F(CloudChatStream, ALineWithoutEndPastOneMebibyteFailsTheCall) {
    // 1100 * 1024 is 1126400 bytes without a line end, above the limit of 1048576, which keeps an
    // endless line from filling memory. The complete event before it is still relayed.
    ASSERT_TRUE(cloud.set_scenario(R"({"body":"data: {\"n\":1}\n\ndata: )" + std::string(1100 * 1024, 'x') + "\"}"));
    auto result = call(table, "cerebras_stream", args(), events);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Cerebras stream failed: stream line longer than 1048576 bytes"))
        << result.error();
    EXPECT_EQ(chunks_of(events.snapshot()).first.size(), 1u);
}

TEST_F(CloudChatStream, CancelStopsANamedStreamAndLeavesOthersAlone) {
    // The stream stalls after its first line, so only a cancel can end it before the
    // idle limit of 30 s set here.
    CommandTable patient;
    register_cloud_chat_commands(patient, {.default_base = cloud.base(),
                                           .limits = {.connect = 2s, .head = 30s, .idle = 30s}});
    // Two events arrive 3 ms apart, then the body stalls: the first goes to the page at once,
    // the second when its gathering window ends, though no more data comes to wake the stream.
    ASSERT_TRUE(cloud.set_scenario(
        R"({"body":"data: {\"n\":1}\n\ndata: {\"n\":2}\n\ndata: {\"n\":3}\n\n","cuts":[15],"intervalMs":3,)"
        R"("stallAfter":30})"));
    json named = args();
    named["streamId"] = "chat-1";
    // The call blocks until the stream ends, so it runs on a thread of its own. Its lambda refers
    // to locals declared above; the future from std::async waits in its destructor, so they
    // outlive the stream even if an assertion leaves the test early.
    auto running = std::async(std::launch::async, [&] { return call(patient, "cerebras_stream", named, events); });
    // Polls for up to 4 s, 400 times 10 ms, because a cancel before both chunks are out would
    // upset the comparison after it.
    for (int i = 0; i < 400 && chunks_of(events.snapshot()).first.size() < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(chunks_of(events.snapshot()).first, (std::vector<std::string>{R"({"n":1})", R"({"n":2})"}));

    RecordingEvents ignored;
    EXPECT_EQ(call(patient, "cerebras_cancel", {{"streamId", "other"}}, ignored), Result(nullptr));
    // Still running after 200 ms, so the cancel for the other id, which also answered null, did
    // not touch this stream.
    EXPECT_EQ(running.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(call(patient, "cerebras_cancel", {{"streamId", "chat-1"}}, ignored), Result(nullptr));
    // Five seconds is far below the 30 s idle limit, so an end within it has to come from the
    // cancel.
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
    auto result = running.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Cancelled");
    auto [chunks, done_last] = chunks_of(events.snapshot());
    EXPECT_EQ(chunks, (std::vector<std::string>{R"({"n":1})", R"({"n":2})"}));
    EXPECT_FALSE(done_last);
    // The id is free again, and cancelling a finished stream does nothing.
    EXPECT_EQ(call(patient, "cerebras_cancel", {{"streamId", "chat-1"}}, ignored), Result(nullptr));
}

}  // namespace
}  // namespace qv
