// The UI files compiled into the program, Brotli-compressed, looked up by path.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assets/mime_types.h"

namespace qv::assets {

struct Asset {
    std::string_view path;       // "/index.html"
    std::string_view mime_type;  // "text/html"
    const unsigned char* data;   // Brotli stream
    std::size_t size;            // compressed size
    std::size_t original_size;
};

// Every embedded file, in path order.
const std::vector<Asset>& all();

// Maps a request path (which may carry a query or a fragment) to its table entry. Only
// exact entries match: "/" is "/index.html"; anything with "..", a backslash, a NUL or
// a percent-encoded separator is refused, never normalised.
const Asset* find(std::string_view request_path);

// Maps an address the web view asks the program's scheme for ("quenvik://app/<path>") to
// its table entry; any other origin, and everything `find` refuses, gives nullptr.
const Asset* find_for_uri(std::string_view uri);

// The file's bytes, decompressed; nullopt if the stream is damaged.
std::optional<std::string> decompress(const Asset& asset);

}  // namespace qv::assets
