#include "commands/nip44.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <secp256k1_ecdh.h>
#include <sodium.h>

#include "commands/minisign.h"
#include "commands/secp_context.h"
#include "os/crypto.h"

namespace qv::nostr::nip44 {

namespace {

constexpr std::uint8_t kVersion = 2;
constexpr std::size_t kMinPayload = 132;
constexpr std::size_t kMaxPayload = 87472;
constexpr std::size_t kMinData = 99;
constexpr std::size_t kMaxData = 65603;

struct MessageKeys {
    std::array<std::uint8_t, 32> chacha_key{};
    std::array<std::uint8_t, 12> chacha_nonce{};
    std::array<std::uint8_t, 32> hmac_key{};
};

// HKDF-Expand with SHA-256 to 76 bytes, the conversation key as its pseudo-random key and
// the nonce as its info.
MessageKeys message_keys(const ConversationKey& key, const Nonce& nonce) {
    std::array<std::uint8_t, 96> okm{};
    std::vector<std::uint8_t> block;
    std::array<std::uint8_t, 32> previous{};
    for (std::uint8_t counter = 1; counter <= 3; ++counter) {
        block.clear();
        if (counter > 1) block.insert(block.end(), previous.begin(), previous.end());
        block.insert(block.end(), nonce.begin(), nonce.end());
        block.push_back(counter);
        previous = os::hmac_sha256(key, block);
        std::copy(previous.begin(), previous.end(), okm.begin() + (counter - 1) * 32);
    }
    MessageKeys keys;
    std::copy_n(okm.begin(), 32, keys.chacha_key.begin());
    std::copy_n(okm.begin() + 32, 12, keys.chacha_nonce.begin());
    std::copy_n(okm.begin() + 44, 32, keys.hmac_key.begin());
    os::wipe(okm);
    os::wipe(previous);
    return keys;
}

void wipe(MessageKeys& keys) {
    os::wipe(keys.chacha_key);
    os::wipe(keys.chacha_nonce);
    os::wipe(keys.hmac_key);
}

std::array<std::uint8_t, 32> mac_of(const MessageKeys& keys, const Nonce& nonce, os::ByteView ciphertext) {
    std::vector<std::uint8_t> data(nonce.begin(), nonce.end());
    data.insert(data.end(), ciphertext.begin(), ciphertext.end());
    return os::hmac_sha256(keys.hmac_key, data);
}

void chacha20(const MessageKeys& keys, std::span<std::uint8_t> data) {
    [[maybe_unused]] static const int ready = sodium_init();
    crypto_stream_chacha20_ietf_xor_ic(data.data(), data.data(), data.size(), keys.chacha_nonce.data(), 0,
                                       keys.chacha_key.data());
}

}  // namespace

std::expected<ConversationKey, std::string> conversation_key(const PrivateKey& secret,
                                                             const PublicKey& their_public_key) {
    auto shared = ecdh_shared_x(secret, their_public_key);
    if (!shared) return std::unexpected(shared.error());
    std::array<std::uint8_t, 32>& shared_x = *shared;
    // HKDF-Extract with the scheme's name as salt.
    constexpr std::string_view kSalt = "nip44-v2";
    ConversationKey key = os::hmac_sha256(os::bytes_of(kSalt), shared_x);
    os::wipe(shared_x);
    return key;
}

std::size_t padded_length(std::size_t length) {
    if (length <= 32) return 32;
    std::size_t next_power = 1;
    while (next_power < length) next_power <<= 1;  // the power of two at or above `length`
    const std::size_t chunk = next_power <= 256 ? 32 : next_power / 8;
    return chunk * ((length - 1) / chunk + 1);
}

std::expected<std::string, std::string> encrypt_with_nonce(std::string_view plaintext,
                                                           const ConversationKey& key,
                                                           const Nonce& nonce) {
    if (plaintext.empty() || plaintext.size() > 65535) return std::unexpected("invalid plaintext length");
    std::vector<std::uint8_t> padded(2 + padded_length(plaintext.size()), 0);
    padded[0] = static_cast<std::uint8_t>(plaintext.size() >> 8);
    padded[1] = static_cast<std::uint8_t>(plaintext.size() & 0xff);
    std::memcpy(padded.data() + 2, plaintext.data(), plaintext.size());
    MessageKeys keys = message_keys(key, nonce);
    chacha20(keys, padded);
    const auto mac = mac_of(keys, nonce, padded);
    wipe(keys);
    std::vector<std::uint8_t> payload;
    payload.reserve(1 + nonce.size() + padded.size() + mac.size());
    payload.push_back(kVersion);
    payload.insert(payload.end(), nonce.begin(), nonce.end());
    payload.insert(payload.end(), padded.begin(), padded.end());
    payload.insert(payload.end(), mac.begin(), mac.end());
    return os::base64(payload);
}

std::expected<std::string, std::string> encrypt(std::string_view plaintext, const ConversationKey& key) {
    Nonce nonce{};
    if (auto drawn = os::random_bytes(nonce); !drawn) return std::unexpected(drawn.error());
    return encrypt_with_nonce(plaintext, key, nonce);
}

std::expected<std::string, std::string> decrypt(std::string_view payload, const ConversationKey& key) {
    if (payload.empty() || payload.front() == '#') return std::unexpected("unknown encryption version");
    if (payload.size() < kMinPayload || payload.size() > kMaxPayload) {
        return std::unexpected("invalid payload size");
    }
    auto data = minisign::decode_base64(payload);
    if (!data) return std::unexpected("invalid base64");
    if (data->size() < kMinData || data->size() > kMaxData) return std::unexpected("invalid payload size");
    if ((*data)[0] != kVersion) return std::unexpected("unknown encryption version");
    Nonce nonce{};
    std::copy_n(data->begin() + 1, nonce.size(), nonce.begin());
    std::span<std::uint8_t> ciphertext(data->data() + 33, data->size() - 33 - 32);
    std::span<const std::uint8_t> mac(data->data() + data->size() - 32, 32);
    MessageKeys keys = message_keys(key, nonce);
    const auto expected_mac = mac_of(keys, nonce, ciphertext);
    if (sodium_memcmp(expected_mac.data(), mac.data(), 32) != 0) {
        wipe(keys);
        return std::unexpected("invalid MAC");
    }
    chacha20(keys, ciphertext);
    wipe(keys);
    const std::size_t length = static_cast<std::size_t>(ciphertext[0]) << 8 | ciphertext[1];
    if (length == 0 || ciphertext.size() != 2 + padded_length(length)) {
        os::wipe(ciphertext);
        return std::unexpected("invalid padding");
    }
    std::string text(reinterpret_cast<const char*>(ciphertext.data() + 2), length);
    os::wipe(ciphertext);
    return text;
}

}  // namespace qv::nostr::nip44
