// The process's one secp256k1 context, shared by key derivation, signatures and ECDH.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include <secp256k1.h>

namespace qv::nostr {

// Created and blinded on first use; only read afterwards, which the library allows from
// several threads at once.
const secp256k1_context* secp_context();

// The x coordinate of the point ECDH gives for our secret key and their x-only public key
// (taken as the point with an even y), unhashed: both encrypted-payload schemes start from
// it. Errors: "invalid secret key: outside of range", "invalid public key".
std::expected<std::array<std::uint8_t, 32>, std::string> ecdh_shared_x(const std::array<std::uint8_t, 32>& secret,
                                                                        const std::array<std::uint8_t, 32>& their_public_key);

}  // namespace qv::nostr
