// Private keys encrypted with a passphrase in the "ncryptsec" form of NIP-49: the
// passphrase in NFKC form stretched with scrypt (r 8, p 1, 2^log_n rounds) into a key for
// XChaCha20-Poly1305, whose associated data is the key-security byte. The same derived key
// also seals the other secrets of a backup, each with a nonce of its own, so one backup
// costs one scrypt run.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "commands/nostr_keys.h"
#include "os/crypto.h"

namespace qv::nip49 {

inline constexpr std::uint8_t kVersion = 0x02;
inline constexpr std::uint8_t kDefaultLogN = 16;
// 2^22 rounds need 4 GiB of memory; anything above is refused before scrypt runs.
inline constexpr std::uint8_t kMaxLogN = 22;
// The lowest cost accepted when encrypting; decrypting accepts any up to kMaxLogN.
inline constexpr std::uint8_t kMinLogN = 1;

// The key-security byte: how the key was handled before it was encrypted.
inline constexpr std::uint8_t kKeyInsecure = 0x00;
inline constexpr std::uint8_t kKeySecure = 0x01;
inline constexpr std::uint8_t kKeyNotTracked = 0x02;

inline constexpr const char* kWrongPassphraseText =
    "Wrong passphrase: the encrypted key could not be opened with it.";

// The key scrypt derives, wiped when it goes.
struct DerivedKey {
    std::array<std::uint8_t, 32> bytes{};
    std::uint8_t log_n = 0;
    std::array<std::uint8_t, 16> salt{};
    DerivedKey() = default;
    DerivedKey(const DerivedKey&) = default;
    DerivedKey& operator=(const DerivedKey&) = default;
    ~DerivedKey() { os::wipe(bytes); }
};

// Runs scrypt once over the NFKC form of `passphrase`. Refuses a log_n above kMaxLogN
// before any work, and fails when the system cannot give scrypt its memory.
std::expected<DerivedKey, std::string> derive_key(std::string_view passphrase, std::uint8_t log_n,
                                                  const std::array<std::uint8_t, 16>& salt);

// A fresh random salt, then derive_key.
std::expected<DerivedKey, std::string> new_key(std::string_view passphrase, std::uint8_t log_n);

// The ncryptsec text of `secret` under `key`, with a fresh nonce.
std::expected<std::string, std::string> encrypt(const nostr::PrivateKey& secret, const DerivedKey& key,
                                                std::uint8_t key_security = kKeyNotTracked);

// What an ncryptsec text holds before it is opened.
struct Envelope {
    std::uint8_t log_n = 0;
    std::array<std::uint8_t, 16> salt{};
    std::array<std::uint8_t, 24> nonce{};
    std::uint8_t key_security = 0;
    std::array<std::uint8_t, 48> sealed{};
};

// Decodes and checks the form (bech32, "ncryptsec", version, length, key-security byte and
// the log_n limit) without running scrypt.
std::expected<Envelope, std::string> parse(std::string_view ncryptsec);

// Opens an envelope with a key derived from its own salt and log_n.
std::expected<nostr::PrivateKey, std::string> open(const Envelope& envelope, const DerivedKey& key);

// parse, derive_key and open in one; the derived key is handed back through `used` when
// asked, so a backup's other secrets can be opened without a second scrypt run.
std::expected<nostr::PrivateKey, std::string> decrypt(std::string_view ncryptsec, std::string_view passphrase,
                                                      DerivedKey* used = nullptr);

// Seals any text under `key` with a fresh nonce and `label` as associated data (so a sealed
// value cannot be moved to another field unnoticed): nonce followed by ciphertext and tag.
std::expected<os::Bytes, std::string> seal(std::string_view text, std::string_view label, const DerivedKey& key);

// The reverse of seal; fails without any partial text.
std::expected<std::string, std::string> unseal(os::ByteView sealed, std::string_view label, const DerivedKey& key);

}  // namespace qv::nip49
