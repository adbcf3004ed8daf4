/*
 * Hashes, stretches keys, draws random bytes and converts bytes to and from text, by calling
 * OpenSSL or by hand for hexadecimal. Results are returned by value, and no function keeps state
 * of its own between calls. The fallible OpenSSL calls for key stretching and randomness turn a
 * failure into text through one shared helper, which also empties the thread's error queue. UUIDs
 * are built from the random source and the hex encoder.
 */
#include "os/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace qv::os {

namespace {

// The text of the newest error in OpenSSL's queue, which it keeps per thread.
std::string openssl_error(std::string_view what) {
    // Takes the earliest queued error; the clear after it drops the rest, so a later failure
    // cannot report leftovers from this one.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(what) + " failed";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return std::string(what) + " failed: " + text;
}

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

std::array<std::uint8_t, 32> sha256(ByteView data) {
    std::array<std::uint8_t, 32> digest{};
    SHA256(data.data(), data.size(), digest.data());
    return digest;
}

namespace {

// HMAC with a static digest and caller buffers cannot fail short of memory corruption, so
// the return value carries no information worth passing on.
template <std::size_t N>
std::array<std::uint8_t, N> hmac_with(const EVP_MD* digest, ByteView key, ByteView data) {
    // HMAC writes the digest's full length here, so N must match the digest: 32 for SHA-256, 64
    // for SHA-512.
    std::array<std::uint8_t, N> mac{};
    unsigned int length = 0;
    HMAC(digest, key.data(), static_cast<int>(key.size()), data.data(), data.size(), mac.data(), &length);
    return mac;
}

}  // namespace

std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView data) {
    return hmac_with<32>(EVP_sha256(), key, data);
}

std::array<std::uint8_t, 64> hmac_sha512(ByteView key, ByteView data) {
    return hmac_with<64>(EVP_sha512(), key, data);
}

std::expected<Bytes, std::string> pbkdf2_hmac_sha512(ByteView password, ByteView salt,
                                                     int rounds, std::size_t length) {
    Bytes out(length);
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()),
                          static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), rounds, EVP_sha512(),
                          static_cast<int>(out.size()), out.data()) != 1) {
        return std::unexpected(openssl_error("PBKDF2"));
    }
    return out;
}

std::expected<void, std::string> random_bytes(std::span<std::uint8_t> out) {
    // RAND_bytes reports failure as 0 or -1, so anything other than 1 is an error and the contents
    // of `out` must not be used.
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
        return std::unexpected(openssl_error("Secure random generator"));
    }
    return {};
}

std::string to_hex(ByteView data) {
    std::string text;
    text.reserve(data.size() * 2);
    for (const std::uint8_t byte : data) {
        // The high half goes first: 0xaf gives index 10, then 15, hence "af".
        text.push_back(kHexDigits[byte >> 4]);
        text.push_back(kHexDigits[byte & 0x0f]);
    }
    return text;
}

std::expected<Bytes, std::string> from_hex(std::string_view text) {
    // An odd length is reported before any bad character, and it lets the loop read two digits at
    // a time without passing the end. Empty text yields no bytes.
    if (text.size() % 2 != 0) return std::unexpected("Odd number of digits");
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        if (high < 0 || low < 0) {
            // The left digit of the pair is blamed first, so "0g" reports position 1 and "zg"
            // position 0.
            const std::size_t at = high < 0 ? i : i + 1;
            return std::unexpected("Invalid character '" + std::string(1, text[at]) +
                                   "' at position " + std::to_string(at));
        }
        out.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return out;
}

std::string base64(ByteView data) {
    // EVP_EncodeBlock writes 4 characters per started group of 3 bytes and a final NUL.
    std::string text(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                        data.data(), static_cast<int>(data.size()));
    // Cuts the final NUL, which the count leaves out: 4 bytes need a buffer of 9, and 8 characters
    // remain.
    text.resize(static_cast<std::size_t>(written));
    return text;
}

std::expected<std::string, std::string> uuid_v4() {
    std::array<std::uint8_t, 16> bytes{};
    if (auto filled = random_bytes(bytes); !filled) return std::unexpected(filled.error());
    // Only the top four bits are replaced, so 0xff becomes 0x4f and the third group starts with 4.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
    // The top two bits become 10, so the fourth group starts with 8, 9, a or b.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    const std::string hex = to_hex(bytes);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

// Only the bytes are overwritten; the owner keeps its storage, so call this before that storage is
// freed or resized.
void wipe(std::span<std::uint8_t> secret) { OPENSSL_cleanse(secret.data(), secret.size()); }

}  // namespace qv::os
