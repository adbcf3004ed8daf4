// Encrypted direct payloads of the older Nostr scheme, which some wallet clients still
// speak: the key is the unhashed x coordinate of the ECDH point between the two keys, the
// text is encrypted with AES-256-CBC and PKCS#7 padding under a random 16-byte IV, and the
// payload reads base64(ciphertext) + "?iv=" + base64(iv).
//
// The scheme has no authentication: a payload altered on the way may open to other text or
// fail only at its padding. Callers treat what opens as untrusted input, as they treat the
// event that carried it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "commands/nostr_keys.h"

namespace qv::nostr::nip04 {

using Iv = std::array<std::uint8_t, 16>;

// The longest text `encrypt` takes and the longest payload `decrypt` reads. Every payload of
// a text within the first limit stays within the second, so what we seal we can open.
inline constexpr std::size_t kMaxPlaintext = 512 * 1024;
inline constexpr std::size_t kMaxPayload = 1024 * 1024;

// Encrypts UTF-8 text of 0 to kMaxPlaintext bytes from our key to theirs; `encrypt` draws the
// IV from the system's secure generator. Errors: "invalid plaintext length",
// "invalid secret key: outside of range", "invalid public key", and the generator's own.
std::expected<std::string, std::string> encrypt_with_iv(std::string_view text, const PrivateKey& secret,
                                                        const PublicKey& their_public_key, const Iv& iv);
std::expected<std::string, std::string> encrypt(std::string_view text, const PrivateKey& secret,
                                                const PublicKey& their_public_key);

// Opens a payload sent to our key by theirs. Errors, each before any text is returned:
// "invalid payload" (empty, longer than kMaxPayload, or not two parts around one "?iv="),
// "invalid base64", "invalid IV length", "invalid ciphertext length" (not a whole number
// of blocks), "invalid padding" (which is also what a wrong key usually gives), and the key
// errors of `encrypt`. The text is returned as the bytes it holds; whether they are UTF-8 is
// for the caller's parser to decide.
std::expected<std::string, std::string> decrypt(std::string_view payload, const PrivateKey& secret,
                                                const PublicKey& their_public_key);

}  // namespace qv::nostr::nip04
