// Downloads of large files (update archives) with limits suited to them: a time limit on
// connecting and on the first byte, an idle limit while the body arrives instead of a
// limit on the whole transfer, and a cap on the size.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv::net {

struct DownloadLimits {
    long connect_ms = 30000;
    // From the start of the request until the first byte of the body.
    long first_byte_ms = 30000;
    // The longest pause between two pieces of the body.
    long idle_ms = 30000;
    std::uint64_t max_bytes = 512ull * 1024 * 1024;
};

// Bytes received so far and the announced total, when the server announced one.
using ProgressHandler = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

// Fetches `url` (http or https, redirects followed) and hands the body to `on_data` piece
// by piece; `on_data` returning false stops the download and fails it (the caller knows why). An answer other than 2xx, a body larger than the cap, a
// transfer cut short and every limit are errors with a text that says which.
std::expected<std::uint64_t, std::string> download(
    const std::string& url, const DownloadLimits& limits,
    const std::function<bool(std::string_view)>& on_data, const ProgressHandler& on_progress);

}  // namespace qv::net
