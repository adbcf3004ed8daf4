#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/sse_lines.h"

namespace qv::net {
namespace {

// Every payload of `body` when it arrives cut at the given byte offsets.
std::vector<std::string> relay(std::string_view body, const std::vector<std::size_t>& cuts) {
    DataLineReader reader;
    std::vector<std::string> out;
    std::size_t at = 0;
    auto take = [&](std::size_t end) {
        auto payloads = reader.feed(body.substr(at, end - at));
        EXPECT_TRUE(payloads) << payloads.error();
        if (payloads) out.insert(out.end(), payloads->begin(), payloads->end());
        at = end;
    };
    for (auto cut : cuts) take(cut);
    take(body.size());
    if (auto last = reader.finish()) out.push_back(*last);
    return out;
}

TEST(DataLineReader, RelaysOnlyDataLinesInOrder) {
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> payloads;
    };
    const std::vector<Case> cases = {
        {"two chunks, blank lines, done marker", "data: {\"a\":1}\n\ndata: {\"b\":2}\n\ndata: [DONE]\n\n",
         {"{\"a\":1}", "{\"b\":2}"}},
        {"CRLF endings lose the CR", "data: A\r\n\r\ndata: B\r\n", {"A", "B"}},
        {"data: without space, other fields and comments are skipped",
         "data:{\"x\":1}\nevent: message\nid: 7\n: keep-alive\nDATA: y\n", {}},
        {"data: alone gives an empty payload", "data: \n", {""}},
        {"[DONE] does not end the relay", "data: [DONE]\ndata: after\n", {"after"}},
        {"a [DONE] with more text is a payload", "data: [DONE] \n", {"[DONE] "}},
        {"a last line without a line end still counts", "data: A\ndata: tail", {"A", "tail"}},
        {"a body without data lines gives nothing", ": ping\n\n", {}},
        {"only one space is removed", "data:  two\n", {" two"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(relay(c.body, {}), c.payloads) << c.name;
    }
}

TEST(DataLineReader, EverySplitPositionYieldsTheSameWholeLines) {
    const std::string body = "data: {\"choices\":[{\"delta\":{\"content\":\"Hé😀\"}}]}\r\n\r\n"
                             "data: {\"choices\":[{\"delta\":{\"content\":\"!\"}}]}\n\ndata: [DONE]\n\n";
    const std::vector<std::string> expected = {
        "{\"choices\":[{\"delta\":{\"content\":\"Hé😀\"}}]}",
        "{\"choices\":[{\"delta\":{\"content\":\"!\"}}]}"};
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
        EXPECT_EQ(relay(body, {cut}), expected) << "cut at " << cut;
    }
    // And byte by byte, which splits every multi-byte character.
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < body.size(); ++i) every.push_back(i);
    EXPECT_EQ(relay(body, every), expected);
}

TEST(DataLineReader, ReplacesOnlyIllFormedBytes) {
    // A lone continuation byte and a byte that never starts a character are ill-formed;
    // the "é" that the piece boundary splits is not.
    const std::string body = "data: a\x80" "b\xc3" "\xa9" "c\xff\n";
    EXPECT_EQ(relay(body, {9}), std::vector<std::string>{"a\xEF\xBF\xBD" "bé" "c\xEF\xBF\xBD"});
}

TEST(DataLineReader, RefusesALineLongerThanTheBound) {
    DataLineReader reader(16);
    auto fits = reader.feed("data: 0123456789\n");  // 16 bytes before the line end
    ASSERT_TRUE(fits);
    EXPECT_EQ(*fits, std::vector<std::string>{"0123456789"});
    EXPECT_TRUE(reader.feed("data: 01234"));
    auto too_long = reader.feed("567890");
    ASSERT_FALSE(too_long);
    EXPECT_NE(too_long.error().find("longer than 16 bytes"), std::string::npos);

    DataLineReader unbounded_piece(16);
    EXPECT_FALSE(unbounded_piece.feed("data: 0123456789abcdef\n"));
}

TEST(LineSplitter, CountsTheUnfinishedLineItHolds) {
    LineSplitter lines;
    EXPECT_EQ(lines.feed("one\r"), std::vector<std::string>{});
    EXPECT_EQ(lines.pending_size(), 4u);
    EXPECT_EQ(lines.feed("\ntwo"), std::vector<std::string>{"one"});
    EXPECT_EQ(lines.finish(), std::optional<std::string>("two"));
    EXPECT_EQ(lines.finish(), std::nullopt);
}

}  // namespace
}  // namespace qv::net
