#include <gtest/gtest.h>

#include <string>

#include "assets/asset_table.h"
#include "bridge/event_outbox.h"
#include "bridge/navigation.h"
#include "bridge/page_message.h"

namespace qv {
namespace {

TEST(PageMessage, ReadsEachKindTheBridgeSends) {
    // A bridge message is the sender's address, a newline, then the JSON text. parse_page_message,
    // used further down, takes the JSON part alone.
    auto invoke = parse_bridge_message(
        "quenvik://app/index.html?tab=ai\n{\"kind\":\"invoke\",\"id\":7,\"cmd\":\"keychain_get\",\"args\":{\"z\":1,\"a\":2}}");
    ASSERT_TRUE(invoke.has_value()) << invoke.error();
    EXPECT_EQ(invoke->sender, "quenvik://app/index.html?tab=ai");
    const auto& call = std::get<InvokeMessage>(invoke->message);
    EXPECT_EQ(call.id, 7);
    EXPECT_EQ(call.command, "keychain_get");
    EXPECT_EQ(call.args.dump(), R"({"z":1,"a":2})");  // key order kept for the command

    auto no_args = parse_page_message(R"({"kind":"invoke","id":1,"cmd":"x"})");
    ASSERT_TRUE(no_args.has_value());
    // Left-out arguments become an empty object and not null, so a command can look up keys
    // without checking first.
    EXPECT_EQ(std::get<InvokeMessage>(*no_args).args, json::object());

    auto emit = parse_page_message(R"({"kind":"emit","event":"dock-back-x","payload":{"card":"x"}})");
    ASSERT_TRUE(emit.has_value());
    EXPECT_EQ(std::get<EmitMessage>(*emit).event, "dock-back-x");
    EXPECT_EQ(std::get<EmitMessage>(*emit).payload, json({{"card", "x"}}));

    auto title = parse_page_message(R"({"kind":"window","id":3,"op":"setTitle","title":"Quenvik"})");
    ASSERT_TRUE(title.has_value());
    EXPECT_EQ(std::get<WindowMessage>(*title).op, WindowOp::SetTitle);
    EXPECT_EQ(std::get<WindowMessage>(*title).title, "Quenvik");
    auto toggle = parse_page_message(R"({"kind":"window","id":4,"op":"toggleMaximize"})");
    ASSERT_TRUE(toggle.has_value());
    EXPECT_EQ(std::get<WindowMessage>(*toggle).op, WindowOp::ToggleMaximize);

    EXPECT_TRUE(std::holds_alternative<ReadyMessage>(*parse_page_message(R"({"kind":"ready"})")));
}

TEST(PageMessage, MalformedMessagesAreErrorsNotCrashes) {
    // One hundred thousand open brackets would exhaust the stack of a parser that recurses without
    // a limit. The text is also unclosed, so an error is the right answer either way; the point is
    // that the call returns at all.
    const std::string deep(100000, '[');
    const std::string cases[] = {
        "",
        "not json",
        "[1,2]",
        "\"invoke\"",
        R"({"kind":5})",
        R"({"kind":"launch"})",
        R"({"kind":"invoke","cmd":"x"})",                // no id: could never be answered
        R"({"kind":"invoke","id":"7","cmd":"x"})",
        R"({"kind":"invoke","id":-1,"cmd":"x"})",
        R"({"kind":"invoke","id":1.5,"cmd":"x"})",
        R"({"kind":"invoke","id":1e300,"cmd":"x"})",
        R"({"kind":"invoke","id":1,"cmd":["x"]})",
        R"({"kind":"emit","payload":1})",
        R"({"kind":"window","id":1,"op":"close"})",
        R"({"kind":"window","id":1,"op":"setTitle"})",
        R"({"kind":"window","op":"innerSize"})",
        R"({"kind":"invoke","id":1,"cmd":"x","args":)" + deep,
        "{\"kind\":\"invoke\",\"id\":1,\"cmd\":\"\xff\xfe\"}",
    };
    for (const auto& text : cases) {
        // The text is cut to 80 characters so that a failure on the deeply nested case does not
        // flood the log.
        EXPECT_FALSE(parse_page_message(text).has_value()) << text.substr(0, 80);
    }
    // The transport always puts the sender first; a message without one is not from it.
    EXPECT_FALSE(parse_bridge_message(R"({"kind":"ready"})").has_value());
    // Nesting within the limit is an ordinary argument value.
    const std::string nested = std::string(100, '[') + std::string(100, ']');
    EXPECT_TRUE(parse_page_message(R"({"kind":"invoke","id":1,"cmd":"x","args":)" + nested + "}").has_value());
}

TEST(Navigation, OnlyTheProgramsOwnPagesLoadInItsWindows) {
    using enum NavigationDecision;
    using enum NavigationKind;
    struct Case {
        const char* uri;
        NavigationKind kind;
        bool gesture;
        bool dev;
        NavigationDecision expected;
    } cases[] = {
        {"quenvik://app/index.html", Navigate, false, false, Allow},
        {"quenvik://app/panel.html?id=c", NewWindow, false, false, Allow},
        {"about:blank", Navigate, false, false, Allow},
        {"about:srcdoc", Navigate, false, false, Allow},
        {"about:blank", NewWindow, true, false, Refuse},
        {"blob:quenvik://app/5b1c", Navigate, false, false, Allow},
        {"blob:https://evil.example/5b1c", Navigate, true, false, Refuse},
        // Leaving the program goes to the system browser, for a navigation as for a new
        // window, and only after a user gesture: a script alone cannot open anything.
        {"https://example.com/away", Navigate, true, false, OpenExternally},
        {"https://example.com/away", Navigate, false, false, Refuse},
        {"http://127.0.0.1:8080/", Navigate, true, false, OpenExternally},
        {"mailto:help@example.com", Navigate, true, false, OpenExternally},
        {"mailto:help@example.com", Navigate, false, false, Refuse},
        {"HTTPS://EXAMPLE.COM/", Navigate, true, false, OpenExternally},
        {"HTTPS://EXAMPLE.COM/", Navigate, false, false, Refuse},
        {"https://example.com/", NewWindow, true, false, OpenExternally},
        {"https://example.com/", NewWindow, false, false, Refuse},
        {"mailto:help@example.com", NewWindow, false, false, Refuse},
        // Nothing else is loaded or handed on.
        {"data:text/html,<script>1</script>", Navigate, true, false, Refuse},
        {"data:text/html,hi", NewWindow, true, false, Refuse},
        {"javascript:alert(1)", Navigate, true, false, Refuse},
        {"file:///etc/passwd", Navigate, true, false, Refuse},
        {"quenvik://app.evil/index.html", Navigate, true, false, Refuse},
        {"ftp://example.com/", Navigate, true, false, Refuse},
        {"https:///nohost", Navigate, true, false, Refuse},
        {"", Navigate, true, false, Refuse},
        // The development server is the program's own page only in a development build.
        {"http://localhost:4000/app", Navigate, false, true, Allow},
        {"http://localhost:4000/app", Navigate, true, false, OpenExternally},
        {"http://localhost:4000/app", Navigate, false, false, Refuse},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decide_navigation({c.uri, c.kind, c.gesture, c.dev}), c.expected)
            << c.uri << (c.kind == NewWindow ? " (new window)" : "") << (c.gesture ? " (gesture)" : "");
    }
}

// A page goes through load_started, committed and ready, in that order, and take_batch hands out
// events only after ready on a page of the program's own. The first page here needs no
// load_started or committed call before ready.
TEST(EventOutbox, EventsSentWhileAPageLoadsWaitForItsBridgeInOrder) {
    EventOutbox outbox;
    outbox.queue(R"({"n":1})");
    EXPECT_FALSE(outbox.take_batch().has_value());  // the first page is not ready yet
    outbox.ready();
    // The batch is a JSON array made from the queued texts, so each queued string must itself be
    // valid JSON.
    EXPECT_EQ(outbox.take_batch(), R"([{"n":1}])");

    outbox.load_started();  // a reload: the old page is going away
    outbox.queue(R"({"n":2})");
    outbox.committed(true);
    outbox.queue(R"({"n":3})");
    EXPECT_FALSE(outbox.take_batch().has_value());
    outbox.ready();
    // Event 2 was queued before the commit and event 3 after it; both belong to the new page and
    // arrive in sending order. Taking a batch empties the queue, so the next call has nothing.
    EXPECT_EQ(outbox.take_batch(), R"([{"n":2},{"n":3}])");
    EXPECT_FALSE(outbox.take_batch().has_value());

    // A document that is not the program's own gets nothing, even after it says "ready".
    outbox.queue(R"({"n":4})");
    outbox.load_started();
    outbox.committed(false);
    outbox.queue(R"({"n":5})");
    outbox.ready();
    EXPECT_FALSE(outbox.take_batch().has_value());
    // Once one of the program's own pages is back, only event 6 is delivered. Event 4, queued
    // before the foreign document loaded, and event 5, queued while it was shown, are gone and
    // must not turn up late on this page.
    outbox.committed(true);
    outbox.ready();
    outbox.queue(R"({"n":6})");
    EXPECT_EQ(outbox.take_batch(), R"([{"n":6}])");
}

TEST(EventOutbox, APageThatNeverGetsReadyDoesNotMakeTheProgramHoardEvents) {
    // The limit is 64 and each event below is 43 bytes long, so one fits and two do not; without a
    // limit the hundred would hold 4300 bytes.
    EventOutbox outbox(64);
    for (int i = 0; i < 100; ++i) outbox.queue(R"({"event":"cerebras-chunk","payload":"...."})");
    outbox.ready();
    auto batch = outbox.take_batch();
    // 66 is the limit of 64 plus the two array brackets. No batch at all is accepted too, so the
    // test bounds the memory used without fixing which events are dropped.
    EXPECT_TRUE(!batch.has_value() || batch->size() <= 66);
}

TEST(AssetUri, OnlyTheProgramsOriginIsServed) {
    // Lookups return pointers into the asset table, so comparing with this one proves that the
    // same entry was found, not merely an equal one.
    const assets::Asset* index = assets::find("/index.html");
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(assets::find_for_uri("quenvik://app/index.html"), index);
    // A bare slash stands for the index page, and a query string plays no part in the lookup.
    EXPECT_EQ(assets::find_for_uri("quenvik://app/"), index);
    EXPECT_EQ(assets::find_for_uri("quenvik://app/index.html?qvwallet=1"), index);
    // The origin has to match up to and including the slash after app: without that slash, appx
    // and app.evil would pass a plain prefix test. A path with ".." finds nothing, as it is not
    // resolved to /index.html.
    for (const char* uri : {"quenvik://app", "quenvik://appx/index.html", "quenvik://app.evil/index.html",
                            "quenvik://other/index.html", "https://app/index.html",
                            "quenvik://app/../index.html", ""}) {
        EXPECT_EQ(assets::find_for_uri(uri), nullptr) << uri;
    }
}

}  // namespace
}  // namespace qv
