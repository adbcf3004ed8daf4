// Hashes, key stretching, secure randomness and the text encodings the commands need.
// Everything here is a thin layer over OpenSSL's libcrypto.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::os {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The bytes of a text, for hashing it.
inline ByteView bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::array<std::uint8_t, 32> sha256(ByteView data);
std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView data);
std::array<std::uint8_t, 64> hmac_sha512(ByteView key, ByteView data);

// PBKDF2 with HMAC-SHA512. Fails only when the library refuses the parameters.
std::expected<Bytes, std::string> pbkdf2_hmac_sha512(ByteView password, ByteView salt,
                                                     int rounds, std::size_t length);

// Fills `out` from the operating system's cryptographically secure generator. The error
// text is the library's own; a caller must never fall back to weaker randomness.
std::expected<void, std::string> random_bytes(std::span<std::uint8_t> out);

// Two lower-case digits per byte.
std::string to_hex(ByteView data);

// Reads hexadecimal digits of either case. The error names the first fault.
std::expected<Bytes, std::string> from_hex(std::string_view text);

// Standard Base64 with padding, no line breaks.
std::string base64(ByteView data);

// A random version-4 UUID in lower-case hexadecimal with hyphens (8-4-4-4-12).
std::expected<std::string, std::string> uuid_v4();

// Overwrites memory that held a secret in a way the compiler may not optimise out.
void wipe(std::span<std::uint8_t> secret);

}  // namespace qv::os
