#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "commands/local_reply.h"
#include "net/frames.h"

namespace qv {
namespace {

using net::Frame;
using net::FrameKind;
using net::FrameReader;
using namespace std::chrono_literals;

std::string encode_all(const std::vector<Frame>& frames) {
    std::string out;
    for (const auto& frame : frames) out += net::encode_frame(frame.kind, frame.bytes);
    return out;
}

// Feeds `pieces` in order and answers every frame, failing the test on an error.
std::vector<Frame> decode(const std::vector<std::string>& pieces) {
    FrameReader reader;
    std::vector<Frame> out;
    for (const auto& piece : pieces) {
        auto read = reader.feed(piece, out);
        EXPECT_TRUE(read) << read.error();
        if (!read) return out;
    }
    EXPECT_TRUE(reader.finish()) << reader.finish().error();
    return out;
}

TEST(Frames, AnyTextComesThroughWholeHoweverTheStreamIsCut) {
    const std::vector<std::vector<Frame>> streams = {
        // A reply that talks about the old record markers must not be cut at them.
        {{FrameKind::Text, "Use \"\\nRESULT:\" as the marker:\nRESULT:"},
         {FrameKind::Text, "\nRESULT:done\nCHUNK:"},
         {FrameKind::Result, "Use \"\\nRESULT:\" as the marker:\nRESULT:\nRESULT:done\nCHUNK:"}},
        // Empty frames, digits and frame-like text inside a body, bytes of every value.
        {{FrameKind::Text, ""}, {FrameKind::Text, "T5\nR0\n"}, {FrameKind::Result, ""}},
        {{FrameKind::Text, std::string("\0\xff\n\r", 4)}, {FrameKind::Text, "déjà 😀"}, {FrameKind::Error, "out of memory"}},
        {{FrameKind::Text, std::string(1000, 'x') + "\n"}, {FrameKind::Result, std::string(1001, 'y')}},
    };
    for (const auto& frames : streams) {
        const std::string bytes = encode_all(frames);
        EXPECT_EQ(decode({bytes}), frames);
        // Cut once at every byte.
        for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
            EXPECT_EQ(decode({bytes.substr(0, cut), bytes.substr(cut)}), frames) << "cut at " << cut;
        }
        // One byte at a time.
        std::vector<std::string> bytewise;
        for (char c : bytes) bytewise.emplace_back(1, c);
        EXPECT_EQ(decode(bytewise), frames);
    }
    EXPECT_EQ(net::encode_frame(FrameKind::Text, "a\nb"), "T3\na\nb");
    EXPECT_EQ(net::encode_frame(FrameKind::Result, ""), "R0\n");
}

TEST(Frames, OutputThatIsNotFramesIsRefusedWithWhereAndWhy) {
    struct Case {
        std::string bytes;
        std::string error;
        // Frames completed before the fault still count.
        std::size_t good = 0;
    };
    const std::vector<Case> cases = {
        {"CHUNK:Hi\nRESULT:Hi\n", "bad frame at byte 0: unknown kind 0x43"},
        {"T2\nokX1\n", "bad frame at byte 5: unknown kind 0x58", 1},
        {"T\nhello", "bad frame at byte 1: the length is missing"},
        {"T1a\nx", "bad frame at byte 2: the length holds 0x61, not a digit"},
        {"T-1\n", "bad frame at byte 1: the length holds 0x2d, not a digit"},
        {"T12345678901\n", "bad frame at byte 11: the length has more than 10 digits"},
        {"T2\nokE08\n lo<n\x1fg\xc5", "bad frame at byte 7: the length has a leading zero", 1},
        {"T67108865\n", "bad frame at byte 9: a length of 67108865 bytes is too long"},
    };
    for (const auto& c : cases) {
        FrameReader reader;
        std::vector<Frame> frames;
        auto read = reader.feed(c.bytes, frames);
        ASSERT_FALSE(read) << c.bytes;
        EXPECT_EQ(read.error(), c.error);
        EXPECT_EQ(frames.size(), c.good) << c.bytes;
        // A failed reader stays failed, even for good frames that follow.
        EXPECT_EQ(reader.feed("T1\nx", frames).error(), c.error);
        EXPECT_EQ(frames.size(), c.good);
        EXPECT_EQ(reader.finish().error(), c.error);
    }
    // Output that stops inside a frame.
    for (const auto& [bytes, error] : std::vector<std::pair<std::string, std::string>>{
             {"T1", "the output ended inside a frame header at byte 2"},
             {"T5\nab", "the output ended 3 bytes short of the end of a frame"},
             {"R0\nT", "the output ended inside a frame header at byte 4"}}) {
        FrameReader reader;
        std::vector<Frame> frames;
        ASSERT_TRUE(reader.feed(bytes, frames));
        EXPECT_EQ(reader.finish().error(), error);
    }
}

// The reply stream with a clock the test moves.
struct Recorded {
    std::vector<std::string> events;
    LocalReplyStream stream{[this](std::string text) { events.push_back(std::move(text)); }, 8ms};
};

TEST(LocalReply, FirstPieceGoesAtOnceAndPiecesCloseTogetherTravelTogether) {
    const LocalReplyStream::Clock::time_point t0{};
    Recorded r;
    const auto text = [](std::string_view s) { return net::encode_frame(FrameKind::Text, s); };
    r.stream.feed(text("Hel"), t0);
    EXPECT_EQ(r.events, (std::vector<std::string>{"Hel"}));
    EXPECT_EQ(r.stream.due(), std::nullopt);
    // Within the gathering time: held until it has passed since the last event.
    r.stream.feed(text("lo"), t0 + 2ms);
    r.stream.feed(text(" wo"), t0 + 5ms);
    EXPECT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.stream.due(), t0 + 8ms);
    r.stream.tick(t0 + 7ms);
    EXPECT_EQ(r.events.size(), 1u);
    r.stream.tick(t0 + 8ms);
    EXPECT_EQ(r.events, (std::vector<std::string>{"Hel", "lo wo"}));
    // After a pause the next piece is not held back; a frame cut across reads waits for its end.
    const std::string rest = text("rld");
    r.stream.feed(rest.substr(0, 3), t0 + 50ms);
    EXPECT_EQ(r.events.size(), 2u);
    r.stream.feed(rest.substr(3), t0 + 51ms);
    EXPECT_EQ(r.events.back(), "rld");
    // The end sends what is held and answers the result frame.
    r.stream.feed(text("!") + net::encode_frame(FrameKind::Result, "Hello world!"), t0 + 52ms);
    EXPECT_EQ(r.events.size(), 3u);
    const auto answer = r.stream.finish();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "Hello world!");
    EXPECT_EQ(r.events.back(), "!");
}

TEST(LocalReply, EndsWithoutAnAnswerSayWhy) {
    struct Case {
        std::string output;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"T3\nParE16\ncontext too long", "context too long"},
        {"T3\nPar", "the helper ended without an answer"},
        {"T3\nPar\nRESULT:Par\n", "the helper's output is not readable: bad frame at byte 6: unknown kind 0x0a"},
        {"R5\nHel", "the helper's output is not readable: the output ended 2 bytes short of the end of a frame"},
    };
    for (const auto& c : cases) {
        Recorded r;
        r.stream.feed(c.output, {});
        const auto answer = r.stream.finish();
        ASSERT_FALSE(answer) << c.output;
        EXPECT_EQ(answer.error(), c.error);
        // Text that arrived before the failure still reached the page.
        if (c.output.starts_with("T3")) {
            EXPECT_EQ(r.events, (std::vector<std::string>{"Par"}));
        }
    }
}

}  // namespace
}  // namespace qv
