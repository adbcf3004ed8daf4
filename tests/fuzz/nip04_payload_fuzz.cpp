// Payloads of the older direct-message encryption arrive from relays, written by anyone.
// Opening one never fails other than with one of the named reasons, and any text, sealed,
// opens to itself for the key it was sent to.
#include <cstddef>
#include <cstdint>
#include <string>

#include "commands/nip04.h"
#include "commands/nostr_keys.h"
#include "fuzz_check.h"

namespace {

bool named_reason(const std::string& error) {
    return error == "invalid payload" || error == "invalid base64" || error == "invalid IV length" ||
           error == "invalid ciphertext length" || error == "invalid padding";
}

qv::nostr::PrivateKey key_from(std::uint8_t seed) {
    qv::nostr::PrivateKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const qv::nostr::PrivateKey sender = key_from(1);
    static const qv::nostr::PrivateKey recipient = key_from(2);
    static const qv::nostr::PublicKey sender_public = qv::nostr::x_only_public_key(sender).value();
    static const qv::nostr::PublicKey recipient_public = qv::nostr::x_only_public_key(recipient).value();
    const std::string input(reinterpret_cast<const char*>(data), size);

    // The input as a payload.
    auto opened = qv::nostr::nip04::decrypt(input, recipient, sender_public);
    if (!opened) FUZZ_CHECK(named_reason(opened.error()));

    // The input as a text, with an IV taken from it.
    if (input.size() <= 65536) {
        qv::nostr::nip04::Iv iv{};
        for (std::size_t i = 0; i < iv.size() && !input.empty(); ++i) iv[i] = static_cast<std::uint8_t>(input[i % input.size()]);
        auto sealed = qv::nostr::nip04::encrypt_with_iv(input, sender, recipient_public, iv);
        FUZZ_CHECK(sealed.has_value());
        auto again = qv::nostr::nip04::decrypt(*sealed, recipient, sender_public);
        FUZZ_CHECK(again && *again == input);
    }
    return 0;
}
