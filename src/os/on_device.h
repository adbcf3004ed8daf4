// Whether this computer can run the on-device model helper. On macOS the system model
// needs macOS 26 or later, which the system's version tool tells; on Linux there is no
// system model, so the helper itself is asked whether a local model server answers.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::os {

struct OnDeviceAvailability {
    bool available = false;
    std::string version{};
    // Empty means null: nothing stands in the way.
    std::optional<std::string> reason{};
};

// The parts of a dotted version that are unsigned 32-bit decimal numbers (a leading "+"
// allowed), in order; every other part is skipped.
std::vector<std::uint32_t> version_numbers(std::string_view version);

// The macOS rule: the first number above 25 passes the version test, and then the helper
// file decides. `version` is the version tool's trimmed output.
OnDeviceAvailability macos_availability(std::string version, bool helper_exists);

// The Linux rule, from the helper's `--check` report (its standard output), or nothing
// when the helper is not installed beside the program. A report that cannot be read
// counts as unavailable.
OnDeviceAvailability helper_report_availability(const std::optional<std::string>& report,
                                                const std::string& failure = {});

// Texts are passed on as the tools wrote them; the caller makes them valid UTF-8.
// Asks this platform: on Linux, runs `helper --check` with a 5-second limit; on macOS,
// runs the version tool. `helper` is nothing when it is not installed; then nothing is
// run on Linux. The error is the system's text when the tool cannot be started.
std::expected<OnDeviceAvailability, std::string> check_on_device_availability(
    const std::optional<std::filesystem::path>& helper);

}  // namespace qv::os
