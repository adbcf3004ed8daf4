// MIME types by file name, shared by the build's packer and the program.
#pragma once

#include <array>
#include <string_view>
#include <utility>

namespace qv::assets {

inline std::string_view mime_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> types{{
        {".html", "text/html"},
        {".css", "text/css"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".wasm", "application/wasm"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".jpg", "image/jpeg"},
        {".webp", "image/webp"},
        {".txt", "text/plain"},
        {".md", "text/markdown"},
        {".ts", "text/plain"},
        {".woff2", "font/woff2"},
        {"LICENSE", "text/plain"},
    }};
    for (const auto& [suffix, type] : types) {
        if (path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix) {
            return type;
        }
    }
    return "application/octet-stream";
}

}  // namespace qv::assets
