// Nostr identity keys: BIP-39 phrases, BIP-32 derivation on the path of NIP-06, and the
// bech32 texts of NIP-19 (nsec for the private key, npub for the x-only public key).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "os/crypto.h"

namespace qv::nostr {

using PrivateKey = std::array<std::uint8_t, 32>;
using PublicKey = std::array<std::uint8_t, 32>;

// ---- bech32 (BIP-173, checksum constant 1) ----------------------------------------------

struct Bech32 {
    std::string hrp;
    os::Bytes data;
};

// Lower case; `data` regrouped into 5-bit groups with zero padding.
std::string bech32_encode(std::string_view hrp, os::ByteView data);

// Accepts any case. Errors: "Invalid bech32 string", "Invalid bech32 character",
// "Invalid bech32 checksum", "Invalid padding in bech32 data".
std::expected<Bech32, std::string> bech32_decode(std::string_view text);

// ---- BIP-39 -----------------------------------------------------------------------------

// The 2048 words of the English list, in order.
std::span<const std::string_view> bip39_english();

// 16 to 32 bytes of entropy, a multiple of 4, into 12 to 24 words with their checksum.
std::expected<std::string, std::string> mnemonic_from_entropy(os::ByteView entropy);

// Checks word count, words and checksum; words are separated by single spaces.
std::expected<void, std::string> validate_mnemonic(std::string_view mnemonic);

// The 64-byte seed: PBKDF2-HMAC-SHA512, 2048 rounds, salt "mnemonic" + passphrase.
std::expected<os::Bytes, std::string> mnemonic_to_seed(std::string_view mnemonic,
                                                       std::string_view passphrase = "");

// ---- BIP-32 and keys ---------------------------------------------------------------------

inline constexpr std::uint32_t kHardened = 0x80000000u;

// The private key at `path` below the master key of `seed`.
std::expected<PrivateKey, std::string> derive_private_key(os::ByteView seed,
                                                          std::span<const std::uint32_t> path);

// The BIP-340 x-only public key. Fails for zero or a value not below the group order.
std::expected<PublicKey, std::string> x_only_public_key(const PrivateKey& key);

// ---- identities ---------------------------------------------------------------------------

struct Identity {
    std::string nsec;
    std::string npub;
    // The phrase the key was derived from, or empty for an imported key.
    std::string mnemonic;
};

// The key at m/44'/1237'/0'/0/0 of a valid phrase.
std::expected<Identity, std::string> identity_from_mnemonic(std::string_view mnemonic);

// A new 12-word phrase from 128 bits of secure randomness and its identity.
std::expected<Identity, std::string> generate_identity();

// Imports an nsec text (surrounding white space ignored). Errors: "Expected nsec key" when
// it does not begin with "nsec1", the bech32 errors, "Not an nsec key",
// "Invalid nsec payload length", "invalid secret key: outside of range".
std::expected<Identity, std::string> identity_from_nsec(std::string_view text);

}  // namespace qv::nostr
