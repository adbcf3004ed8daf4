#include "commands/local_reply.h"

#include <utility>

namespace qv {

LocalReplyStream::LocalReplyStream(std::function<void(std::string)> emit, std::chrono::milliseconds gather)
    : emit_(std::move(emit)), gatherer_(gather) {}

void LocalReplyStream::feed(std::string_view bytes, Clock::time_point now) {
    if (!bad_output_.empty()) return;
    std::vector<net::Frame> frames;
    if (auto read = reader_.feed(bytes, frames); !read) bad_output_ = read.error();
    for (auto& frame : frames) {
        switch (frame.kind) {
            case net::FrameKind::Text:
                if (!frame.bytes.empty()) gatherer_.add(std::move(frame.bytes));
                break;
            case net::FrameKind::Result:
                result_ = std::move(frame.bytes);
                break;
            case net::FrameKind::Error:
                error_ = std::move(frame.bytes);
                break;
        }
    }
    send(gatherer_.due(now));
}

std::optional<LocalReplyStream::Clock::time_point> LocalReplyStream::due() const { return gatherer_.deadline(); }

void LocalReplyStream::tick(Clock::time_point now) { send(gatherer_.due(now)); }

// The pieces of one batch travel as one text.
void LocalReplyStream::send(std::optional<net::PieceGatherer::Batch> batch) {
    if (!batch) return;
    std::string text;
    for (auto& piece : *batch) text += piece;
    emit_(std::move(text));
}

std::expected<std::string, std::string> LocalReplyStream::finish() {
    send(gatherer_.flush());
    if (!bad_output_.empty()) return std::unexpected("the helper's output is not readable: " + bad_output_);
    if (error_) return std::unexpected(*error_);
    if (auto ended = reader_.finish(); !ended) return std::unexpected("the helper's output is not readable: " + ended.error());
    if (!result_) return std::unexpected(std::string("the helper ended without an answer"));
    return *result_;
}

}  // namespace qv
