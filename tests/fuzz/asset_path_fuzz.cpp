// The asset scheme hands the request path of any address a page asks for to the lookup.
// It may only ever answer an entry whose path is exactly the request's path (before any
// query or fragment), never one reached through "..", a backslash, a NUL, a doubled slash
// or a percent escape, and every entry it answers must decompress to its recorded size.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "assets/asset_table.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view request(reinterpret_cast<const char*>(data), size);
    const qv::assets::Asset* asset = qv::assets::find(request);
    if (asset == nullptr) return 0;

    std::string_view path = request.substr(0, request.find_first_of("?#"));
    if (path.empty() || path == "/") path = "/index.html";
    FUZZ_CHECK(asset->path == path);
    FUZZ_CHECK(path.front() == '/');
    constexpr std::string_view kRefused[] = {"..", "\\", "%", "//", std::string_view("\0", 1)};
    for (const std::string_view refused : kRefused) {
        FUZZ_CHECK(path.find(refused) == std::string_view::npos);
    }
    FUZZ_CHECK(!asset->mime_type.empty());

    // Decompressing every hit would spend the run in Brotli on the few known paths; the
    // first visit of each entry is enough to show the stream is whole.
    static const void* checked[4096] = {};
    const auto index = static_cast<std::size_t>(asset - qv::assets::all().data());
    FUZZ_CHECK(index < qv::assets::all().size());
    if (index < std::size(checked) && checked[index] == nullptr) {
        const auto body = qv::assets::decompress(*asset);
        FUZZ_CHECK(body && body->size() == asset->original_size);
        checked[index] = asset;
    }
    return 0;
}
