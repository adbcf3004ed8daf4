// Encrypted payloads and events arrive from relays, written by anyone. Opening one never
// fails other than with one of the named reasons; a text that opens is what the same key
// and nonce seal again; any event that verifies has the id of its own content.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/minisign.h"
#include "commands/nip44.h"
#include "commands/nostr_event.h"
#include "fuzz_check.h"

namespace {

bool named_reason(const std::string& error) {
    return error == "unknown encryption version" || error == "invalid payload size" || error == "invalid base64" ||
           error == "invalid MAC" || error == "invalid padding";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    qv::nostr::nip44::ConversationKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);

    // The input as a payload.
    auto opened = qv::nostr::nip44::decrypt(input, key);
    if (!opened) FUZZ_CHECK(named_reason(opened.error()));

    // The input as a text: sealed, it opens to itself; with one byte of the payload changed
    // (chosen by the input) it no longer opens.
    if (!input.empty() && input.size() <= 65535) {
        qv::nostr::nip44::Nonce nonce{};
        for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(input[i % input.size()]);
        auto sealed = qv::nostr::nip44::encrypt_with_nonce(input, key, nonce);
        FUZZ_CHECK(sealed.has_value());
        auto again = qv::nostr::nip44::decrypt(*sealed, key);
        FUZZ_CHECK(again && *again == input);
        auto bytes = qv::minisign::decode_base64(*sealed).value();
        bytes[static_cast<std::uint8_t>(input[0]) % bytes.size()] ^= 0x01;
        auto tampered = qv::nostr::nip44::decrypt(qv::os::base64(bytes), key);
        FUZZ_CHECK(!tampered);
        FUZZ_CHECK(named_reason(tampered.error()));
    }

    // The input as an event.
    const auto event = nlohmann::json::parse(input, nullptr, false);
    if (!event.is_discarded()) {
        auto checked = qv::nostr::verify_event(event);
        if (checked) {
            FUZZ_CHECK(qv::nostr::event_id(event).value() == event.at("id").get<std::string>());
        } else {
            FUZZ_CHECK(!checked.error().empty());
        }
    }
    return 0;
}
