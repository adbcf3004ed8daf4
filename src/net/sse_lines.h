// Splits a byte stream that arrives in arbitrary pieces into whole text lines, as needed
// for server-sent events where one line may straddle two network reads.
#pragma once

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

private:
    std::string pending_;
};

}  // namespace qv::net
