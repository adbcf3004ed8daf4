/*
 * Checks that a server-sent event stream gives the same event data however the network cuts it. A
 * helper feeds a body to an EventDataReader piece by piece, gathers the events each feed completes
 * and then asks finish() for one left open at the end. The format cases run through it whole, byte
 * by byte and with one cut at each offset. The remaining tests cover split characters, the size
 * bounds and the line splitter's held-back text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/sse_lines.h"

namespace qv::net {
namespace {

// The data of every event of `body` when it arrives cut at the given byte offsets.
std::vector<std::string> events_of(std::string_view body, const std::vector<std::size_t>& cuts) {
    EventDataReader reader;
    std::vector<std::string> out;
    std::size_t at = 0;
    auto take = [&](std::size_t end) {
        // Offsets must rise and stay within the body, as each piece runs from the last cut to this
        // one. A cut at 0 or at the end feeds an empty piece, which must change nothing.
        auto events = reader.feed(body.substr(at, end - at));
        EXPECT_TRUE(events) << events.error();
        if (events) out.insert(out.end(), events->begin(), events->end());
        at = end;
    };
    for (auto cut : cuts) take(cut);
    take(body.size());
    if (auto last = reader.finish()) out.push_back(*last);
    return out;
}

TEST(EventDataReader, FollowsTheEventStreamFormat) {
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> events;
    };
    // Joining puts a line feed between data lines, not after each: "first", "second" and an empty
    // third line give "first\nsecond\n", whose last line feed comes before the empty line.
    const std::vector<Case> cases = {
        {"one event per blank line, [DONE] gives nothing",
         "data: {\"a\":1}\n\ndata: {\"b\":2}\n\ndata: [DONE]\n\n", {"{\"a\":1}", "{\"b\":2}"}},
        {"the space after the colon is optional", "data:{\"x\":1}\n\ndata: {\"y\":2}\n\n",
         {"{\"x\":1}", "{\"y\":2}"}},
        {"only one space is removed", "data:  two\n\n", {" two"}},
        {"data lines of one event are joined with a line feed", "data: first\ndata:second\ndata: \n\n",
         {"first\nsecond\n"}},
        {"CRLF endings lose the CR", "data: A\r\n\r\ndata: B\r\n\r\n", {"A", "B"}},
        {"comments and other fields are ignored, also inside an event",
         ": keep-alive\n\nevent: message\nid: 7\ndata: x\nretry: 5\n: note\n\nDATA: y\n\n", {"x"}},
        {"a data field without a colon is an empty line of data", "data\n\n", {""}},
        {"data: alone gives an empty event", "data: \n\n", {""}},
        {"an event without data gives nothing", "event: ping\n\n\n\n", {}},
        {"[DONE] does not end the relay", "data: [DONE]\n\ndata: after\n\n", {"after"}},
        {"[DONE] as one line of a longer event is data", "data: [DONE]\ndata: more\n\n", {"[DONE]\nmore"}},
        {"an event the stream ends without a blank line still counts", "data: A\n\ndata: tail\n", {"A", "tail"}},
        {"and one without even a line end", "data: A\n\ndata: tail", {"A", "tail"}},
        {"a body without data gives nothing", ": ping\n\n", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(events_of(c.body, {}), c.events) << c.name;
        // However the pieces fall, the events are the same.
        std::vector<std::size_t> every;
        for (std::size_t i = 1; i < c.body.size(); ++i) every.push_back(i);
        EXPECT_EQ(events_of(c.body, every), c.events) << c.name << ", byte by byte";
        for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
            EXPECT_EQ(events_of(c.body, {cut}), c.events) << c.name << ", cut at " << cut;
        }
    }
}

TEST(EventDataReader, KeepsCharactersWholeAndBoundsAnEventsSize) {
    // A two-byte and a four-byte character, then a stray continuation byte that must come out as
    // U+FFFD. A cut at 8 falls between C3 and A9, so the reader must not judge half a character as
    // invalid.
    const std::string body = "data: H\xc3\xa9\xf0\x9f\x98\x80\x80\r\n\r\n";
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
        EXPECT_EQ(events_of(body, {cut}), std::vector<std::string>{"Hé😀\xEF\xBF\xBD"}) << "cut at " << cut;
    }
    // Many short data lines may not add up past the bound either.
    EventDataReader reader(16);
    EXPECT_TRUE(reader.feed("data: 0123456789\n"));
    // No blank line came between, so both lines belong to one event: 10 + 10 bytes pass the bound
    // of 16, and the feed fails without waiting for the event's end.
    auto too_long = reader.feed("data: 0123456789\n");
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), "stream event longer than 16 bytes");
    EventDataReader line(16);
    // The data alone is exactly 16 bytes, but the bound on an unfinished line counts the field
    // name too: 6 + 16 = 22.
    auto unended = line.feed("data: 0123456789abcdef");
    ASSERT_FALSE(unended);
    EXPECT_EQ(unended.error(), "stream line longer than 16 bytes without a line end");
}

TEST(LineSplitter, CountsTheUnfinishedLineItHolds) {
    LineSplitter lines;
    EXPECT_EQ(lines.feed("one\r"), std::vector<std::string>{});
    // Three letters and the CR, which is held because the line feed that ends the line may come in
    // the next piece.
    EXPECT_EQ(lines.pending_size(), 4u);
    EXPECT_EQ(lines.feed("\ntwo"), std::vector<std::string>{"one"});
    EXPECT_EQ(lines.finish(), std::optional<std::string>("two"));
    // finish() hands over the held text once; a second call has nothing left.
    EXPECT_EQ(lines.finish(), std::nullopt);
}

}  // namespace
}  // namespace qv::net
