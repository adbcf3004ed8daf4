/*
 * Turns the answer of an outside tool into an availability result. check_on_device_availability
 * has its platform chosen at compile time, runs the tool and hands the text to one of two rules
 * that run nothing themselves: one compares a version number, the other reads a JSON report.
 * Outside macOS, a helper that fails becomes an unavailable result with a reason, while on macOS a
 * version tool that cannot be run gives the error.
 */
#include "os/on_device.h"

#include <charconv>
#include <chrono>
#include <system_error>

#include <nlohmann/json.hpp>

#include "os/files.h"
#include "os/process.h"

namespace qv::os {
namespace {

std::string trimmed(std::string_view text) {
    constexpr std::string_view space = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(space);
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace

// A part counts only if all of it is a number that fits: "26.1-beta.3" gives 26 and 3.
std::vector<std::uint32_t> version_numbers(std::string_view version) {
    std::vector<std::uint32_t> numbers;
    std::size_t start = 0;
    while (true) {
        const auto dot = version.find('.', start);
        std::string_view part = version.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // from_chars accepts no plus sign, so one is cut off here; "++5" is still skipped.
        if (part.starts_with('+')) part.remove_prefix(1);
        std::uint32_t value = 0;
        if (!part.empty()) {
            const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
            if (error == std::errc() && end == part.data() + part.size()) numbers.push_back(value);
        }
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return numbers;
}

OnDeviceAvailability macos_availability(std::string version, bool helper_exists) {
    const auto numbers = version_numbers(version);
    // "26.0" passes and "25.9" does not; a version without any number fails as well.
    if (!numbers.empty() && numbers.front() > 25) {
        return {.available = helper_exists, .version = std::move(version), .reason = std::nullopt};
    }
    // Built before `version` is moved into the result below.
    std::string reason = "Requires macOS 26+, found " + version;
    return {.available = false, .version = std::move(version), .reason = std::move(reason)};
}

OnDeviceAvailability helper_report_availability(const std::optional<std::string>& report,
                                                const std::string& failure) {
    if (!report) {
        return {.available = false, .version = "", .reason = "The on-device helper quenvik-ai is not installed beside the program"};
    }
    // Without exceptions, broken JSON gives a discarded value that is not an object, so it takes
    // the same branch as valid JSON of another kind, such as a list.
    const auto parsed = nlohmann::json::parse(*report, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) {
        return {.available = false,
                .version = "",
                .reason = failure.empty() ? "On-device helper gave no report" : "On-device helper failed: " + failure};
    }
    OnDeviceAvailability out;
    if (auto found = parsed.find("version"); found != parsed.end() && found->is_string()) {
        out.version = found->get<std::string>();
    }
    auto available = parsed.find("available");
    // Only a JSON true counts; the text "true" or the number 1 leaves the model unavailable.
    out.available = available != parsed.end() && available->is_boolean() && available->get<bool>();
    if (!out.available) {
        auto reason = parsed.find("reason");
        out.reason = reason != parsed.end() && reason->is_string() ? reason->get<std::string>()
                                                                   : "On-device model not available";
    }
    return out;
}

std::expected<OnDeviceAvailability, std::string> check_on_device_availability(
    const std::optional<std::filesystem::path>& helper) {
#ifdef __APPLE__
    auto finished = run_and_collect("/usr/bin/sw_vers", {"-productVersion"});
    if (!finished) return std::unexpected(finished.error());
    return macos_availability(trimmed(finished->output), helper && path_exists(*helper));
#else
    if (!helper || !path_exists(*helper)) return helper_report_availability(std::nullopt);
    auto finished = run_and_collect(*helper, {"--check"}, std::chrono::seconds(5));
    // A report that is present but has nothing to parse means the helper is installed yet failed,
    // so the failure text becomes the reason. A helper killed at the time limit also ends here.
    if (!finished) return helper_report_availability(std::string(), finished.error());
    if (finished->exit_code != 0) {
        // A helper ended by a signal shows 128 plus the signal number, so SIGKILL reads "exit
        // status 137".
        return helper_report_availability(
            std::string(), "exit status " + std::to_string(finished->exit_code) + " " +
                               trimmed(finished->error));
    }
    return helper_report_availability(finished->output);
#endif
}

}  // namespace qv::os
