#include "net/piece_gatherer.h"

namespace qv::net {

PieceGatherer::Batch PieceGatherer::take_held(Clock::time_point now) {
    Batch batch = std::move(held_);
    held_.clear();
    window_end_ = now + window_;
    return batch;
}

void PieceGatherer::add(std::string piece) { held_.push_back(std::move(piece)); }

std::optional<PieceGatherer::Batch> PieceGatherer::due(Clock::time_point now) {
    // A window whose end has passed (the owner's tick came late, or the stream was quiet)
    // is over: what is held goes now.
    const bool window_open = window_end_ && now < *window_end_;
    if (window_open) return std::nullopt;
    if (held_.empty()) {
        window_end_.reset();
        return std::nullopt;
    }
    return take_held(now);
}

std::optional<PieceGatherer::Clock::time_point> PieceGatherer::deadline() const {
    if (held_.empty()) return std::nullopt;
    return window_end_;
}

std::optional<PieceGatherer::Batch> PieceGatherer::flush() {
    if (held_.empty()) return std::nullopt;
    Batch batch = std::move(held_);
    held_.clear();
    return batch;
}

}  // namespace qv::net
