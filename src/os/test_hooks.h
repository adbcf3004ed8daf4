// Settings a test build may take from the environment, so tests need not wait out the
// limits and back-offs a user gets. A build for users never reads them.
#pragma once

#include <chrono>
#include <cstdlib>
#include <optional>

namespace qv::os {

// The positive whole number of milliseconds the environment variable `name` holds, in a
// build with test hooks; nothing otherwise, or when it is unset or holds anything else.
inline std::optional<std::chrono::milliseconds> test_hook_ms([[maybe_unused]] const char* name) {
#if defined(QUENVIK_TEST_HOOKS) && QUENVIK_TEST_HOOKS
    if (const char* text = std::getenv(name)) {
        char* end = nullptr;
        const long value = std::strtol(text, &end, 10);
        if (end != text && *end == '\0' && value > 0) return std::chrono::milliseconds(value);
    }
#endif
    return std::nullopt;
}

}  // namespace qv::os
