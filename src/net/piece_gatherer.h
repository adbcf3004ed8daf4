// Gathers the pieces of a fast stream into batches, so that a page receives one message per
// short window instead of one per piece. Every message costs the page a turn of its script
// loop; thousands of them a second keep it from drawing.
//
// The first pieces after a quiet spell (all those one read brought) go out at once, so a
// reply starts without delay. That opens a window: pieces that arrive before the window
// ends are held and go out together when it ends, which opens the next window. A window
// that ends with nothing held closes, and the next pieces again go out at once. Order is
// kept and nothing is dropped.
//
// The class reads no clock: it is told the time, so the owner's loop (and a test) decides
// what "now" is. The owner adds what one read brought, then asks due(); and it asks due()
// again at deadline() even when no piece arrives.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qv::net {

class PieceGatherer {
public:
    using Clock = std::chrono::steady_clock;
    using Batch = std::vector<std::string>;

    explicit PieceGatherer(std::chrono::milliseconds window) : window_(window) {}

    // Holds a piece until due() lets it out.
    void add(std::string piece);

    // Answers the held pieces to post at `now`: at once outside a window, else once the
    // window has ended. Nothing while the window runs, or when nothing is held.
    std::optional<Batch> due(Clock::time_point now);

    // When due() has something to post: the end of the window, while pieces are held.
    std::optional<Clock::time_point> deadline() const;

    // Everything held, at once: for the end of the stream and before an error.
    std::optional<Batch> flush();

    bool holding() const { return !held_.empty(); }

private:
    Batch take_held(Clock::time_point now);

    std::chrono::milliseconds window_;
    Batch held_;
    // The end of the current window; none while the stream is quiet.
    std::optional<Clock::time_point> window_end_;
};

}  // namespace qv::net
