#include "net/sse_lines.h"

namespace qv::net {
namespace {

std::string without_carriage_return(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

std::vector<std::string> LineSplitter::feed(std::string_view chunk) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = chunk.find('\n'); end != std::string_view::npos;
         end = chunk.find('\n', start)) {
        // A "\r" left at the end of the previous piece belongs to this line's ending, so
        // it is only stripped once the "\n" has arrived.
        pending_.append(chunk.substr(start, end - start));
        lines.push_back(without_carriage_return(std::move(pending_)));
        pending_.clear();
        start = end + 1;
    }
    pending_.append(chunk.substr(start));
    return lines;
}

std::optional<std::string> LineSplitter::finish() {
    if (pending_.empty()) return std::nullopt;
    std::string last = without_carriage_return(std::move(pending_));
    pending_.clear();
    return last;
}

}  // namespace qv::net
