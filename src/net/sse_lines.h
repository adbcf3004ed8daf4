// Splits a byte stream that arrives in arbitrary pieces into whole text lines, as needed
// for server-sent events where one line may straddle two network reads.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::net {

class LineSplitter {
public:
    // Adds a piece of the stream and answers every line it completed, in order, without
    // its "\n" or "\r\n" ending. An unfinished last line is kept for the next piece.
    std::vector<std::string> feed(std::string_view chunk);

    // Answers the unfinished last line once the stream has ended (a last line without a
    // line break still counts), or nothing when the stream ended on a line break.
    std::optional<std::string> finish();

    // Bytes of the unfinished last line held for the next piece.
    std::size_t pending_size() const { return pending_.size(); }

private:
    std::string pending_;
};

// Reads an event stream by the event-stream format and answers the data of each event in
// order. A field line is "name:value" with one optional space after the colon removed; the
// values of an event's data lines are joined with "\n"; a blank line ends the event. An
// event without data, and one whose data is "[DONE]", give nothing; comments (lines that
// begin with ":") and other fields are ignored. An event that the stream ends without a
// blank line after it still counts. Pieces may cut lines and characters anywhere: a line,
// or a multi-byte character, that a piece boundary cuts is carried over and handed out
// once, whole; only truly ill-formed bytes become U+FFFD. One line, and the data of one
// event, may not grow past `max_size` bytes.
class EventDataReader {
public:
    static constexpr std::size_t kDefaultMaxSize = 1024 * 1024;
    explicit EventDataReader(std::size_t max_size = kDefaultMaxSize) : max_size_(max_size) {}

    // The data of the events this piece completed, or an error text once a line or an
    // event's data is too long.
    std::expected<std::vector<std::string>, std::string> feed(std::string_view chunk);

    // The data of an event still open when the stream ended, if it had any.
    std::optional<std::string> finish();

private:
    // Takes one whole line; answers the data of the event it ends, if any.
    std::optional<std::string> take_line(std::string_view line);
    std::optional<std::string> dispatch();

    LineSplitter lines_;
    std::size_t max_size_;
    std::string data_;
    bool has_data_ = false;
};

}  // namespace qv::net
