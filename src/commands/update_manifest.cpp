/*
 * Reads an update manifest from JSON text and picks out the release for one platform, turning the
 * first problem met into an error text. parse_manifest is the entry for this: it has parse_semver
 * check the version and format_release_date check and rewrite the date. compare ranks two versions
 * that parse_semver has produced, and it relies on the rules enforced there, above all that
 * numeric pre-release parts have no leading zeros. The functions share no state.
 */
#include "commands/update_manifest.h"

#include <charconv>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace qv::updates {
namespace {

bool is_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool is_identifier(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                        (c >= 'A' && c <= 'Z') || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Gives at least one part and keeps empty ones: "a..b" yields "a", "" and "b", and an empty text
// yields one empty part. The callers depend on this to refuse doubled or trailing dots, since an
// empty part is neither an identifier nor a number.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// A numeric field: digits only, no leading zero, fits 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (!is_digits(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits alone can still overflow: 18446744073709551615 is accepted, while one more makes
    // from_chars report an error.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
    const std::string bad = "\"" + std::string(text) + "\" is not a semantic version";
    SemVer version;
    // The build part is cut off first because it may contain hyphens itself. In "1.2.3+a-b" a
    // search for '-' over the whole text would take "b" for a pre-release.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        const std::string_view build = text.substr(plus + 1);
        for (auto part : split(build, '.')) {
            if (!is_identifier(part)) return std::unexpected(bad);
        }
        version.build = std::string(build);
        text = text.substr(0, plus);
    }
    // Only the first hyphen separates; later ones belong to the identifiers. "1.0.0-rc-1.2" gives
    // the core "1.0.0" and the parts "rc-1" and "2".
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        for (auto part : split(text.substr(dash + 1), '.')) {
            if (!is_identifier(part)) return std::unexpected(bad);
            // Applies to numeric pre-release parts only: "1.0.0-01" is refused, but "1.0.0-0a" and
            // the build in "1.0.0+01" are fine. compare needs this to rank numbers by their
            // length.
            if (is_digits(part) && part.size() > 1 && part[0] == '0') return std::unexpected(bad);
            version.pre_release.emplace_back(part);
        }
        text = text.substr(0, dash);
    }
    const auto core = split(text, '.');
    if (core.size() != 3) return std::unexpected(bad);
    const auto major = parse_number(core[0]);
    const auto minor = parse_number(core[1]);
    const auto patch = parse_number(core[2]);
    if (!major || !minor || !patch) return std::unexpected(bad);
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

// Build metadata takes no part, so 1.0.0+a and 1.0.0+b compare as equal although their texts
// differ.
std::strong_ordering compare(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A version without a pre-release ranks above any pre-release of it.
    if (a.pre_release.empty() || b.pre_release.empty()) {
        // Compares two bools, with true above false: 1.0.0 against 1.0.0-rc gives true against
        // false, hence greater. Two versions without a pre-release come out equal.
        return a.pre_release.empty() <=> b.pre_release.empty();
    }
    const std::size_t common = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < common; ++i) {
        const std::string& x = a.pre_release[i];
        const std::string& y = b.pre_release[i];
        const bool x_number = is_digits(x);
        const bool y_number = is_digits(y);
        if (x_number && y_number) {
            // Without leading zeros a longer number is a larger one.
            if (auto c = x.size() <=> y.size(); c != 0) return c;
            // With equal lengths the order of the characters is the order of the numbers. "9"
            // against "10" was already settled by length, so numbers too large for 64 bits are
            // ranked correctly too.
            if (auto c = x <=> y; c != 0) return c;
        } else if (x_number != y_number) {
            // Numeric identifiers rank below alphanumeric ones.
            return x_number ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = x <=> y; c != 0) {
            return c;
        }
    }
    // When all shared parts are equal, the longer list ranks higher: 1.0.0-alpha is below
    // 1.0.0-alpha.1.
    return a.pre_release.size() <=> b.pre_release.size();
}

// Rewrites the time without converting it: "2024-05-01T12:00:00.25+02:00" becomes "2024-05-01
// 12:00:00 +02:00". The fraction is checked and then dropped, and the offset is kept as given,
// with Z written as +00:00.
std::expected<std::string, std::string> format_release_date(std::string_view text) {
    const std::string bad = "\"" + std::string(text) + "\" is not an RFC 3339 date and time";
    // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
    auto digits_at = [&](std::size_t at, std::size_t count) -> std::optional<int> {
        if (at + count > text.size() || !is_digits(text.substr(at, count))) return std::nullopt;
        int value = 0;
        std::from_chars(text.data() + at, text.data() + at + count, value);
        return value;
    };
    // The length test must come first, as it makes the fixed positions below valid to index.
    // Twenty is the shortest form, 19 characters of date and time plus "Z".
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' ||
        (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || text[13] != ':' ||
        text[16] != ':') {
        return std::unexpected(bad);
    }
    const auto year = digits_at(0, 4), month = digits_at(5, 2), day = digits_at(8, 2);
    const auto hour = digits_at(11, 2), minute = digits_at(14, 2), second = digits_at(17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::unexpected(bad);
    // February has 29 here; the leap year test below takes that day away in other years. By that
    // test 2000 is a leap year and 1900 is not.
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
    // The month's range is tested before it serves as an index into kDays, so this order must
    // stay. Second 60 is let through for leap seconds.
    if (*month < 1 || *month > 12 || *day < 1 || *day > kDays[*month - 1] ||
        (*month == 2 && *day == 29 && !leap) || *hour > 23 || *minute > 59 || *second > 60) {
        return std::unexpected(bad);
    }
    // The first position after the seconds. From here on it moves past the fraction, if there is
    // one, to the start of the zone.
    std::size_t at = 19;
    if (at < text.size() && text[at] == '.') {
        ++at;
        const std::size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        if (at == start) return std::unexpected(bad);
    }
    std::string offset;
    const std::string_view zone = text.substr(at);
    if (zone == "Z" || zone == "z") {
        offset = "+00:00";
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        // digits_at counts from the start of the whole text, not of zone, so the hours are at one
        // past the sign and the minutes at one past the colon.
        const auto oh = digits_at(at + 1, 2), om = digits_at(at + 4, 2);
        if (!oh || !om || *oh > 23 || *om > 59) return std::unexpected(bad);
        offset = std::string(zone);
    } else {
        return std::unexpected(bad);
    }
    char out[64];
    // The fields were range-checked above, so this writes 20 characters, well within the buffer.
    // The trailing space separates the offset added below.
    std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d ", *year, *month, *day, *hour,
                  *minute, *second);
    return std::string(out) + offset;
}

std::expected<Manifest, std::string> parse_manifest(std::string_view body,
                                                    std::string_view platform) {
    using nlohmann::json;
    const json document = json::parse(body, nullptr, /*allow_exceptions=*/false);
    // Malformed JSON arrives here as a discarded value, not as an exception.
    if (document.is_discarded() || !document.is_object()) {
        return std::unexpected("the update manifest is not a JSON object");
    }
    Manifest manifest;
    const auto version = document.find("version");
    if (version == document.end() || !version->is_string()) {
        return std::unexpected("the update manifest has no version");
    }
    manifest.version = version->get<std::string>();
    // Only checks the version; the manifest keeps the text as it was written, and whoever wants to
    // compare it has to parse it again.
    if (auto parsed = parse_semver(manifest.version); !parsed) {
        return std::unexpected("the update manifest's version " + parsed.error());
    }
    // Notes are optional and lenient: missing or not text, they are simply left at their default.
    // The date below is stricter, as only a missing or null one is passed over and any other bad
    // value fails the whole manifest.
    if (auto notes = document.find("notes"); notes != document.end() && notes->is_string()) {
        manifest.notes = notes->get<std::string>();
    }
    if (auto date = document.find("pub_date"); date != document.end() && !date->is_null()) {
        if (!date->is_string()) return std::unexpected("the update manifest's pub_date is not text");
        auto formatted = format_release_date(date->get_ref<const std::string&>());
        if (!formatted) return std::unexpected("the update manifest's pub_date " + formatted.error());
        manifest.date = *formatted;
    }
    const auto platforms = document.find("platforms");
    if (platforms == document.end() || !platforms->is_object()) {
        return std::unexpected("the update manifest lists no platforms");
    }
    const std::string key(platform);
    // The key must match exactly. Other platforms' entries are not looked at, so a faulty one
    // among them does not spoil this release.
    const auto entry = platforms->find(key);
    if (entry == platforms->end() || !entry->is_object()) {
        return std::unexpected("the update manifest has no release for " + key);
    }
    // Both fields must be text with something in it; what they contain is not examined here. Once
    // the loop is through, the at() calls below cannot throw.
    for (const char* field : {"url", "signature"}) {
        const auto value = entry->find(field);
        if (value == entry->end() || !value->is_string() || value->get_ref<const std::string&>().empty()) {
            return std::unexpected(std::string("the update manifest has no ") + field + " for " + key);
        }
    }
    manifest.url = entry->at("url").get<std::string>();
    manifest.signature = entry->at("signature").get<std::string>();
    return manifest;
}

}  // namespace qv::updates
