// The update manifest comes from the network. Whatever it holds, reading it must either
// fail with a text or give a release whose version is a semantic version, whose address
// and signature are present and whose date has the one fixed shape; version comparison
// must be a consistent order on whatever versions it accepts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "commands/update_manifest.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qv::updates;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto manifest = parse_manifest(text, "linux-x86_64");
    if (manifest) {
        FUZZ_CHECK(parse_semver(manifest->version).has_value());
        FUZZ_CHECK(!manifest->url.empty());
        FUZZ_CHECK(!manifest->signature.empty());
        if (manifest->date) FUZZ_CHECK(manifest->date->size() == 26);
    } else {
        FUZZ_CHECK(!manifest.error().empty());
    }

    // The input split in two at its first newline gives two version texts to compare.
    const auto cut = text.find('\n');
    auto a = parse_semver(text.substr(0, cut));
    auto b = parse_semver(cut == std::string_view::npos ? text : text.substr(cut + 1));
    if (a) FUZZ_CHECK(compare(*a, *a) == 0);
    if (a && b) FUZZ_CHECK((compare(*a, *b) < 0) == (compare(*b, *a) > 0));

    auto date = format_release_date(text);
    if (date) FUZZ_CHECK(date->size() == 26);
    return 0;
}
