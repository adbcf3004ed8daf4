#include "assets/asset_table.h"

#include <algorithm>
#include <brotli/decode.h>

#include "assets/generated_table.h"
#include "config.h"

namespace qv::assets {

const std::vector<Asset>& all() { return generated_assets(); }

const Asset* find(std::string_view request_path) {
    std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
    if (path.empty() || path == "/") path = "/index.html";
    if (path.front() != '/') return nullptr;
    if (path.find("..") != std::string_view::npos || path.find('\\') != std::string_view::npos ||
        path.find('%') != std::string_view::npos || path.find('\0') != std::string_view::npos ||
        path.find("//") != std::string_view::npos) {
        return nullptr;
    }
    const auto& table = all();
    auto it = std::lower_bound(table.begin(), table.end(), path,
                               [](const Asset& asset, std::string_view p) { return asset.path < p; });
    if (it == table.end() || it->path != path) return nullptr;
    return &*it;
}

const Asset* find_for_uri(std::string_view uri) {
    const std::string_view origin = config::kAppOrigin;
    if (uri.size() <= origin.size() || uri.substr(0, origin.size()) != origin || uri[origin.size()] != '/') {
        return nullptr;
    }
    return find(uri.substr(origin.size()));
}

std::optional<std::string> decompress(const Asset& asset) {
    std::string out(asset.original_size, '\0');
    size_t out_size = out.size();
    const auto status = BrotliDecoderDecompress(asset.size, asset.data, &out_size,
                                                reinterpret_cast<uint8_t*>(out.data()));
    if (status != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset.original_size) {
        return std::nullopt;
    }
    return out;
}

}  // namespace qv::assets
