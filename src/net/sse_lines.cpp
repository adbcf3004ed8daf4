#include "net/sse_lines.h"

#include "net/utf8.h"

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

std::optional<std::string> EventDataReader::dispatch() {
    if (!has_data_) return std::nullopt;
    std::string data;
    data.swap(data_);
    has_data_ = false;
    if (data == "[DONE]") return std::nullopt;
    return data;
}

std::optional<std::string> EventDataReader::take_line(std::string_view line) {
    if (line.empty()) return dispatch();
    if (line.front() == ':') return std::nullopt;
    const std::size_t colon = line.find(':');
    const std::string_view field = line.substr(0, colon);
    if (field != "data") return std::nullopt;
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    if (has_data_) data_.push_back('\n');
    data_.append(lossy_utf8(value));
    has_data_ = true;
    return std::nullopt;
}

std::expected<std::vector<std::string>, std::string> EventDataReader::feed(std::string_view chunk) {
    std::vector<std::string> events;
    for (auto& line : lines_.feed(chunk)) {
        if (line.size() > max_size_) {
            return std::unexpected("stream line longer than " + std::to_string(max_size_) + " bytes");
        }
        if (auto data = take_line(line)) events.push_back(std::move(*data));
        if (data_.size() > max_size_) {
            return std::unexpected("stream event longer than " + std::to_string(max_size_) + " bytes");
        }
    }
    // One byte more is let through: a "\r" there belongs to the line end still to come.
    if (lines_.pending_size() > max_size_ + 1) {
        return std::unexpected("stream line longer than " + std::to_string(max_size_) +
                               " bytes without a line end");
    }
    return events;
}

std::optional<std::string> EventDataReader::finish() {
    if (auto last = lines_.finish()) {
        if (auto data = take_line(*last)) return data;
    }
    return dispatch();
}

}  // namespace qv::net
