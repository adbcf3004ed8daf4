#include "commands/local_reply.h"

#include <utility>

namespace qv {

LocalReplyStream::LocalReplyStream(std::function<void(std::string)> emit, std::chrono::milliseconds gather)
    : emit_(std::move(emit)), gather_(gather) {}

void LocalReplyStream::feed(std::string_view bytes, Clock::time_point now) {
    if (!bad_output_.empty()) return;
    std::vector<net::Frame> frames;
    if (auto read = reader_.feed(bytes, frames); !read) bad_output_ = read.error();
    for (auto& frame : frames) {
        switch (frame.kind) {
            case net::FrameKind::Text:
                held_ += frame.bytes;
                break;
            case net::FrameKind::Result:
                result_ = std::move(frame.bytes);
                break;
            case net::FrameKind::Error:
                error_ = std::move(frame.bytes);
                break;
        }
    }
    if (!held_.empty() && (!last_sent_ || now >= *last_sent_ + gather_)) send(now);
}

std::optional<LocalReplyStream::Clock::time_point> LocalReplyStream::due() const {
    if (held_.empty()) return std::nullopt;
    // Only text that arrived within the gathering time of the last event is ever held.
    return *last_sent_ + gather_;
}

void LocalReplyStream::tick(Clock::time_point now) {
    if (auto when = due(); when && now >= *when) send(now);
}

void LocalReplyStream::send(Clock::time_point now) {
    last_sent_ = now;
    emit_(std::exchange(held_, {}));
}

std::expected<std::string, std::string> LocalReplyStream::finish() {
    if (!held_.empty()) send(Clock::now());
    if (!bad_output_.empty()) return std::unexpected("the helper's output is not readable: " + bad_output_);
    if (error_) return std::unexpected(*error_);
    if (auto ended = reader_.finish(); !ended) return std::unexpected("the helper's output is not readable: " + ended.error());
    if (!result_) return std::unexpected(std::string("the helper ended without an answer"));
    return *result_;
}

}  // namespace qv
