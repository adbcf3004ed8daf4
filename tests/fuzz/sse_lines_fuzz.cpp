// A stream's lines must not depend on how the network happened to cut it into pieces: the
// lines read from any split of the bytes are the lines of the whole stream read at once,
// which are the bytes between line feeds with one carriage return before each line feed
// dropped. The same holds for the events read from it, and no event ever holds "[DONE]".
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "net/sse_lines.h"

namespace {

std::vector<std::string> expected_lines(std::string_view stream) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= stream.size()) {
        const std::size_t end = stream.find('\n', start);
        std::string line(stream.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos && line.empty()) break;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte seeds the piece sizes; the rest is the stream.
    if (size < 1) return 0;
    const unsigned seed = data[0];
    const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

    qv::net::LineSplitter splitter;
    qv::net::EventDataReader events_in_pieces(4096);
    std::vector<std::string> lines;
    std::vector<std::string> events;
    bool too_long = false;
    PieceCutter cutter(stream, seed);
    while (!cutter.done()) {
        const auto chunk = cutter.next();
        for (auto& line : splitter.feed(chunk)) {
            FUZZ_CHECK(line.find('\n') == std::string::npos);
            lines.push_back(std::move(line));
        }
        if (!too_long) {
            auto done = events_in_pieces.feed(chunk);
            if (done) events.insert(events.end(), done->begin(), done->end());
            else too_long = true;
        }
    }
    if (auto last = splitter.finish()) lines.push_back(std::move(*last));
    FUZZ_CHECK(!splitter.finish().has_value());
    FUZZ_CHECK(lines == expected_lines(stream));

    qv::net::EventDataReader whole_reader(4096);
    auto whole = whole_reader.feed(stream);
    // A line or event past the bound fails however it was cut, and only then.
    FUZZ_CHECK(whole.has_value() == !too_long);
    if (!whole) return 0;
    if (auto last = events_in_pieces.finish()) events.push_back(std::move(*last));
    if (auto last = whole_reader.finish()) whole->push_back(std::move(*last));
    FUZZ_CHECK(events == *whole);
    for (const auto& event : events) FUZZ_CHECK(event != "[DONE]");
    return 0;
}
