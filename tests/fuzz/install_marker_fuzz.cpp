// The install marker is read from disk before an update replaces a folder, and a marker
// that names a path outside its prefix must never be accepted. Whatever a file holds,
// reading it fails with a text or gives a marker whose files are all relative paths
// without "..", which survives writing and reading again unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "commands/install_marker.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qv::install;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto marker = parse_marker(text);
    if (!marker) {
        FUZZ_CHECK(!marker.error().empty());
        return 0;
    }
    FUZZ_CHECK(!marker->prefix.empty() && marker->prefix.front() == '/');
    for (const auto& file : marker->files) {
        FUZZ_CHECK(!file.empty() && file.front() != '/');
        FUZZ_CHECK(file != ".." && !file.starts_with("../") && !file.ends_with("/..") &&
                   file.find("/../") == std::string::npos);
    }
    // Values that hold a line break cannot be written back as one line each; the parser
    // never produces them, since it splits at line breaks.
    auto again = parse_marker(format_marker(*marker));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->kind == marker->kind && again->version == marker->version &&
               again->prefix == marker->prefix && again->files == marker->files);
    return 0;
}
