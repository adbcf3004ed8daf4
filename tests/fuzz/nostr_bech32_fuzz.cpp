// Keys typed or pasted by a person reach the bech32 decoder as they are. A text it accepts
// must encode back to itself (in lower case), and an nsec it imports must give back the
// same nsec and a matching npub.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/nostr_keys.h"
#include "fuzz_check.h"

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return out;
}

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto decoded = qv::nostr::bech32_decode(text)) {
        FUZZ_CHECK(qv::nostr::bech32_encode(decoded->hrp, decoded->data) == lower(text));
    }

    if (const auto identity = qv::nostr::identity_from_nsec(text)) {
        FUZZ_CHECK(identity->nsec == lower(trimmed(text)));
        FUZZ_CHECK(identity->mnemonic.empty());
        const auto npub = qv::nostr::bech32_decode(identity->npub);
        FUZZ_CHECK(npub && npub->hrp == "npub" && npub->data.size() == 32);
    }
    return 0;
}
