// Verification of minisign signatures: the public-key and signature file formats, both
// signature algorithms (Ed25519 over the BLAKE2b-512 hash of the file, and the legacy
// Ed25519 over the whole file) and the global signature over the trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::minisign {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

enum class Algorithm { Prehashed, Legacy };

struct Signature {
    Algorithm algorithm = Algorithm::Prehashed;
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment{};
    std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public-key file (an optional "untrusted comment:" line and the Base64 key
// line) or the key line alone.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);

// The same, from the Base64 text of a whole public-key file, the form the settings use.
std::expected<PublicKey, std::string> parse_public_key_base64(std::string_view base64_text);

// The text of a signature file: untrusted comment, signature line, trusted comment and
// global signature line.
std::expected<Signature, std::string> parse_signature(std::string_view text);

// The same, from the Base64 text of a whole signature file, the form a manifest carries.
std::expected<Signature, std::string> parse_signature_base64(std::string_view base64_text);

// Standard Base64 with padding; whitespace around the text is ignored.
std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text);

// Checks one signed file fed in pieces. The key id, the trusted comment's global
// signature and the algorithm are checked before any byte is accepted, so a signature by
// the wrong key fails before the file is read at all.
class Verifier {
public:
    static std::expected<Verifier, std::string> start(const PublicKey& key,
                                                      const Signature& signature);
    Verifier(Verifier&&) noexcept;
    Verifier& operator=(Verifier&&) noexcept;
    ~Verifier();

    void update(std::span<const std::uint8_t> data);
    // Succeeds only when the whole file fed so far carries the signature.
    std::expected<void, std::string> finish();

private:
    struct State;
    explicit Verifier(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Verifies a whole file held in memory.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::span<const std::uint8_t> data);

}  // namespace qv::minisign
