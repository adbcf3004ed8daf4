// The local model's reply on its way to the page: the helper's frames decoded, and the
// pieces of new text passed on as they come. Pieces that arrive close together travel as
// one event, so a fast model does not flood the page with messages, while the first piece
// after a pause is never held back.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/frames.h"
#include "net/piece_gatherer.h"

namespace qv {

class LocalReplyStream {
public:
    using Clock = std::chrono::steady_clock;

    // `emit` receives the text of one event; `gather` is how long after one event the next
    // may follow, text arriving in between being held and sent together.
    LocalReplyStream(std::function<void(std::string)> emit, std::chrono::milliseconds gather);

    // Takes a piece of the helper's standard output read at `now`.
    void feed(std::string_view bytes, Clock::time_point now);

    // When the held text is due to go, or nothing when none is held.
    std::optional<Clock::time_point> due() const;

    // Sends the held text if it is due at `now`.
    void tick(Clock::time_point now);

    // At the end of the output: sends what is still held, then answers the helper's whole
    // answer, or why there is none (its error frame, or output that is not frames).
    std::expected<std::string, std::string> finish();

private:
    void send(std::optional<net::PieceGatherer::Batch> batch);

    std::function<void(std::string)> emit_;
    net::FrameReader reader_;
    net::PieceGatherer gatherer_;
    std::optional<std::string> result_;
    std::optional<std::string> error_;
    std::string bad_output_;
};

}  // namespace qv
