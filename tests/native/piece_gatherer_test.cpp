#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/piece_gatherer.h"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using Batch = PieceGatherer::Batch;

// A stream driven by a fake clock: `add` and `tick` happen at the given offsets from zero,
// and every batch that the gatherer lets out is recorded with the time it left.
struct Drive {
    PieceGatherer gatherer{10ms};
    PieceGatherer::Clock::time_point zero{};
    std::vector<std::pair<int, Batch>> posted;

    void record(int at, std::optional<Batch> batch) {
        if (batch) posted.emplace_back(at, std::move(*batch));
    }
    // What one read brought, then the owner's question.
    void add(int at, std::vector<std::string> pieces) {
        for (auto& piece : pieces) gatherer.add(std::move(piece));
        tick(at);
    }
    void add(int at, std::string piece) { add(at, std::vector<std::string>{std::move(piece)}); }
    void tick(int at) { record(at, gatherer.due(zero + std::chrono::milliseconds(at))); }
    std::optional<int> deadline() const {
        auto when = gatherer.deadline();
        if (!when) return std::nullopt;
        return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*when - zero).count());
    }
};

TEST(PieceGatherer, TheFirstPiecesGoAtOnceAndTheRestOfTheirWindowTogether) {
    Drive d;
    // Everything the first read brought goes at once, together.
    d.add(100, std::vector<std::string>{"a0", "a"});
    EXPECT_EQ(d.posted, (std::vector<std::pair<int, Batch>>{{100, {"a0", "a"}}}));
    EXPECT_EQ(d.deadline(), std::nullopt) << "nothing held, nothing to wake for";
    d.add(101, "b");
    d.add(105, "c");
    d.tick(106);  // an early tick lets nothing out
    d.add(109, "d");
    EXPECT_EQ(d.posted.size(), 1u);
    EXPECT_EQ(d.deadline(), 110);
    // The window's end lets the held pieces out without another piece arriving.
    d.tick(110);
    EXPECT_EQ(d.posted.back(), (std::pair<int, Batch>{110, {"b", "c", "d"}}));
    EXPECT_EQ(d.deadline(), std::nullopt);
    // Posting opened the next window: a piece right after waits for its end.
    d.add(112, "e");
    EXPECT_EQ(d.deadline(), 120);
    d.tick(120);
    EXPECT_EQ(d.posted.back(), (std::pair<int, Batch>{120, {"e"}}));
    // A window that ends empty closes; after a quiet spell the next piece goes at once.
    d.tick(130);
    d.add(131, "f");
    EXPECT_EQ(d.posted.back(), (std::pair<int, Batch>{131, {"f"}}));
}

TEST(PieceGatherer, AStreamOfManyPiecesLosesAndReordersNothing) {
    Drive d;
    std::vector<std::string> sent;
    // A piece every millisecond for a second, the owner ticking at its deadlines, late by 0 to 2 ms.
    for (int at = 0; at < 1000; ++at) {
        if (auto due = d.deadline(); due && *due + at % 3 <= at) d.tick(at);
        sent.push_back(std::to_string(at));
        d.add(at, sent.back());
    }
    d.record(1000, d.gatherer.flush());
    std::vector<std::string> received;
    for (const auto& [at, batch] : d.posted) received.insert(received.end(), batch.begin(), batch.end());
    EXPECT_EQ(received, sent);
    // About one message per window instead of one per piece.
    EXPECT_GE(d.posted.size(), 70u);
    EXPECT_LE(d.posted.size(), 110u);
    // A late tick is caught up by the next piece: no batch waits much past its window.
    for (std::size_t i = 1; i < d.posted.size(); ++i) {
        EXPECT_LE(d.posted[i].first - d.posted[i - 1].first, 13) << "batch " << i;
    }
}

TEST(PieceGatherer, FlushHandsOverWhatIsHeldOnce) {
    Drive d;
    EXPECT_EQ(d.gatherer.flush(), std::nullopt);
    d.add(0, "a");
    d.add(1, "b");
    d.gatherer.add("c");  // a read whose pieces the owner has not asked about yet
    EXPECT_TRUE(d.gatherer.holding());
    EXPECT_EQ(d.gatherer.flush(), (Batch{"b", "c"}));
    EXPECT_EQ(d.gatherer.flush(), std::nullopt);
    EXPECT_EQ(d.deadline(), std::nullopt);
}

}  // namespace
}  // namespace qv::net
