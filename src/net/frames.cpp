#include "net/frames.h"

#include <cstdio>

namespace qv::net {
namespace {

// Ten digits hold any length up to kMaxFrameBytes many times over; more is not a length.
constexpr std::size_t kMaxLengthDigits = 10;

std::string byte_text(unsigned char byte) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", byte);
    return text;
}

}  // namespace

std::string encode_frame(FrameKind kind, std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 16);
    out += static_cast<char>(kind);
    out += std::to_string(bytes.size());
    out += '\n';
    out += bytes;
    return out;
}

std::expected<void, std::string> FrameReader::feed(std::string_view piece, std::vector<Frame>& frames) {
    if (!error_.empty()) return std::unexpected(error_);
    auto fail = [&](std::string text) -> std::unexpected<std::string> {
        error_ = "bad frame at byte " + std::to_string(offset_) + ": " + std::move(text);
        return std::unexpected(error_);
    };
    std::size_t at = 0;
    while (at < piece.size()) {
        switch (stage_) {
            case Stage::Kind: {
                const char kind = piece[at];
                if (kind != 'T' && kind != 'R' && kind != 'E') {
                    return fail("unknown kind " + byte_text(static_cast<unsigned char>(kind)));
                }
                kind_ = static_cast<FrameKind>(kind);
                length_ = 0;
                digits_ = 0;
                stage_ = Stage::Length;
                ++at;
                ++offset_;
                break;
            }
            case Stage::Length: {
                const char c = piece[at];
                if (c == '\n') {
                    if (digits_ == 0) return fail("the length is missing");
                    if (length_ > kMaxFrameBytes) return fail("a length of " + std::to_string(length_) + " bytes is too long");
                    ++at;
                    ++offset_;
                    body_.clear();
                    stage_ = Stage::Body;
                    // An empty frame is complete as soon as its header is.
                    if (length_ == 0) {
                        frames.push_back({kind_, {}});
                        stage_ = Stage::Kind;
                    }
                    break;
                }
                if (c < '0' || c > '9') {
                    return fail("the length holds " + byte_text(static_cast<unsigned char>(c)) + ", not a digit");
                }
                // Lengths are written one way only, so "T01" is not another spelling of "T1".
                if (digits_ == 1 && length_ == 0) return fail("the length has a leading zero");
                if (++digits_ > kMaxLengthDigits) return fail("the length has more than 10 digits");
                length_ = length_ * 10 + static_cast<std::size_t>(c - '0');
                ++at;
                ++offset_;
                break;
            }
            case Stage::Body: {
                const std::size_t take = std::min(length_ - body_.size(), piece.size() - at);
                body_.append(piece.substr(at, take));
                at += take;
                offset_ += take;
                if (body_.size() == length_) {
                    frames.push_back({kind_, std::move(body_)});
                    body_.clear();
                    stage_ = Stage::Kind;
                }
                break;
            }
        }
    }
    return {};
}

std::expected<void, std::string> FrameReader::finish() const {
    if (!error_.empty()) return std::unexpected(error_);
    switch (stage_) {
        case Stage::Kind:
            return {};
        case Stage::Length:
            return std::unexpected("the output ended inside a frame header at byte " + std::to_string(offset_));
        case Stage::Body:
            return std::unexpected("the output ended " + std::to_string(length_ - body_.size()) +
                                   " bytes short of the end of a frame");
    }
    return {};
}

}  // namespace qv::net
