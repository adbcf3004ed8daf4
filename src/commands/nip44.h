// Encrypted direct payloads between two Nostr keys, version 2 of the scheme Nostr clients
// and wallet services use: a conversation key from ECDH over secp256k1 and HKDF-SHA256,
// per-message keys from the conversation key and a random nonce, the padded text encrypted
// with ChaCha20 and authenticated with HMAC-SHA256, all in one Base64 text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "commands/nostr_keys.h"

namespace qv::nostr::nip44 {

using ConversationKey = std::array<std::uint8_t, 32>;
using Nonce = std::array<std::uint8_t, 32>;

// The key both sides derive: ours with their x-only public key, or theirs with ours.
// Errors: "invalid secret key: outside of range", "invalid public key".
std::expected<ConversationKey, std::string> conversation_key(const PrivateKey& secret,
                                                             const PublicKey& their_public_key);

// The length the padded text takes for a text of `length` bytes (1 to 65535).
std::size_t padded_length(std::size_t length);

// Encrypts UTF-8 text of 1 to 65535 bytes with the given nonce; `encrypt` without one draws
// it from the system's secure generator. Errors: "invalid plaintext length", and the
// generator's own.
std::expected<std::string, std::string> encrypt_with_nonce(std::string_view plaintext,
                                                           const ConversationKey& key,
                                                           const Nonce& nonce);
std::expected<std::string, std::string> encrypt(std::string_view plaintext, const ConversationKey& key);

// Opens a payload. Errors, each before any text is read: "unknown encryption version"
// (a payload beginning with "#", or any version but 2), "invalid payload size",
// "invalid base64", "invalid MAC", "invalid padding".
std::expected<std::string, std::string> decrypt(std::string_view payload, const ConversationKey& key);

}  // namespace qv::nostr::nip44
