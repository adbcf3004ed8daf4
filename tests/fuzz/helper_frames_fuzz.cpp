// The helper's frames must not depend on how the pipe cut its output: reading any split of
// the bytes gives the same frames and the same verdict as reading them at once. A stream
// that reads cleanly is exactly its frames written out again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "net/frames.h"

namespace {

struct Read {
    std::vector<qv::net::Frame> frames;
    std::string error;
};

Read read_whole(std::string_view stream) {
    Read out;
    qv::net::FrameReader reader;
    if (auto read = reader.feed(stream, out.frames); !read) out.error = read.error();
    else if (auto ended = reader.finish(); !ended) out.error = ended.error();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte seeds the piece sizes; the rest is the stream.
    if (size < 1) return 0;
    const unsigned seed = data[0];
    const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

    Read pieces;
    qv::net::FrameReader reader;
    PieceCutter cutter(stream, seed);
    while (!cutter.done() && pieces.error.empty()) {
        if (auto read = reader.feed(cutter.next(), pieces.frames); !read) pieces.error = read.error();
    }
    if (pieces.error.empty()) {
        if (auto ended = reader.finish(); !ended) pieces.error = ended.error();
    }
    const Read whole = read_whole(stream);
    FUZZ_CHECK(pieces.frames == whole.frames);
    FUZZ_CHECK(pieces.error == whole.error);
    if (whole.error.empty()) {
        std::string again;
        for (const auto& frame : whole.frames) again += qv::net::encode_frame(frame.kind, frame.bytes);
        FUZZ_CHECK(again == stream);
    }
    return 0;
}
