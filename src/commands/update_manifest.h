// The update manifest and the version rules that decide whether a release is newer.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::updates {

// A semantic version (2.0.0): three numbers, an optional pre-release and build text.
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release{};
    std::string build{};
};

std::expected<SemVer, std::string> parse_semver(std::string_view text);

// Precedence as semantic versioning defines it: a pre-release comes before its release,
// pre-release fields compare numerically when both are numbers, build text is ignored.
std::strong_ordering compare(const SemVer& a, const SemVer& b);

struct Manifest {
    std::string version;
    std::optional<std::string> notes;
    // The release date as "YYYY-MM-DD HH:MM:SS +HH:MM".
    std::optional<std::string> date;
    std::string url;
    // The Base64 text of a minisign signature file.
    std::string signature;
};

// Reads the static manifest format and the entry of `platform` (for example
// "linux-x86_64"); the error says what is missing or malformed.
std::expected<Manifest, std::string> parse_manifest(std::string_view body,
                                                    std::string_view platform);

// An RFC 3339 date and time as "YYYY-MM-DD HH:MM:SS +HH:MM" (fractions of a second are
// dropped, "Z" becomes "+00:00").
std::expected<std::string, std::string> format_release_date(std::string_view rfc3339);

}  // namespace qv::updates
