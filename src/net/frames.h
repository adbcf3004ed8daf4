// Length-prefixed frames: how the model helper hands its answer to the program piece by
// piece. A frame is one kind byte, the length of its bytes in decimal, a line feed, and
// then exactly that many bytes. Lengths count bytes, so a piece may hold anything, line
// feeds and "RESULT:" included, and a reader never has to look inside it.
//
//   T<n>\n<bytes>   a piece of new answer text
//   R<n>\n<bytes>   the whole answer; the last frame of a run that succeeded
//   E<n>\n<bytes>   why the run failed; the last frame of a run that failed
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qv::net {

enum class FrameKind : char { Text = 'T', Result = 'R', Error = 'E' };

struct Frame {
    FrameKind kind;
    std::string bytes;
    bool operator==(const Frame&) const = default;
};

// No frame is longer than this; a longer length is taken as a stream that is not frames.
inline constexpr std::size_t kMaxFrameBytes = 64 * 1024 * 1024;

std::string encode_frame(FrameKind kind, std::string_view bytes);

// Reads frames from a stream that arrives in pieces cut anywhere.
class FrameReader {
public:
    // Appends the frames this piece completes to `frames`, in order; or says why the stream
    // is not made of frames, after appending those completed before the fault. After an
    // error the reader stays failed and answers the same error.
    std::expected<void, std::string> feed(std::string_view piece, std::vector<Frame>& frames);

    // At the end of the stream: nothing when it ended between two frames, or why not.
    std::expected<void, std::string> finish() const;

private:
    enum class Stage { Kind, Length, Body };
    Stage stage_ = Stage::Kind;
    FrameKind kind_ = FrameKind::Text;
    std::size_t length_ = 0;
    std::size_t digits_ = 0;
    std::string body_;
    // Bytes taken so far, so that an error can say where the stream went wrong.
    std::size_t offset_ = 0;
    std::string error_;
};

}  // namespace qv::net
