#include "commands/nip04.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include <openssl/evp.h>

#include "commands/minisign.h"
#include "commands/secp_context.h"
#include "os/crypto.h"

namespace qv::nostr::nip04 {

namespace {

constexpr std::string_view kSeparator = "?iv=";
constexpr std::size_t kBlock = 16;

using SharedKey = std::array<std::uint8_t, 32>;
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The scheme keys AES with the shared point's x coordinate itself, not a hash of it.
std::expected<SharedKey, std::string> shared_key(const PrivateKey& secret, const PublicKey& their_public_key) {
    return ecdh_shared_x(secret, their_public_key);
}

// Runs AES-256-CBC with PKCS#7 padding over `input` in one direction. The only failure the
// library can report for well-sized input is a bad padding block when decrypting.
std::expected<std::vector<std::uint8_t>, std::string> aes_256_cbc(bool encrypting, const SharedKey& key,
                                                                  const Iv& iv, os::ByteView input) {
    CipherContext context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!context) return std::unexpected("the cipher could not be set up");
    if (EVP_CipherInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypting ? 1 : 0) != 1) {
        return std::unexpected("the cipher could not be set up");
    }
    // One block more than the input covers the padding block added on encryption and the
    // block OpenSSL may hold back and release at once when decrypting.
    std::vector<std::uint8_t> output(input.size() + kBlock);
    int written = 0;
    if (EVP_CipherUpdate(context.get(), output.data(), &written, input.data(), static_cast<int>(input.size())) != 1) {
        os::wipe(output);
        return std::unexpected(encrypting ? "the cipher failed" : "invalid ciphertext length");
    }
    int last = 0;
    if (EVP_CipherFinal_ex(context.get(), output.data() + written, &last) != 1) {
        os::wipe(output);
        return std::unexpected(encrypting ? "the cipher failed" : "invalid padding");
    }
    output.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(last));
    return output;
}

}  // namespace

std::expected<std::string, std::string> encrypt_with_iv(std::string_view text, const PrivateKey& secret,
                                                        const PublicKey& their_public_key, const Iv& iv) {
    if (text.size() > kMaxPlaintext) return std::unexpected("invalid plaintext length");
    auto key = shared_key(secret, their_public_key);
    if (!key) return std::unexpected(key.error());
    auto ciphertext = aes_256_cbc(true, *key, iv, os::bytes_of(text));
    os::wipe(*key);
    if (!ciphertext) return std::unexpected(ciphertext.error());
    std::string payload = os::base64(*ciphertext);
    payload += kSeparator;
    payload += os::base64(iv);
    return payload;
}

std::expected<std::string, std::string> encrypt(std::string_view text, const PrivateKey& secret,
                                                const PublicKey& their_public_key) {
    Iv iv{};
    if (auto drawn = os::random_bytes(iv); !drawn) return std::unexpected(drawn.error());
    return encrypt_with_iv(text, secret, their_public_key, iv);
}

std::expected<std::string, std::string> decrypt(std::string_view payload, const PrivateKey& secret,
                                                const PublicKey& their_public_key) {
    if (payload.empty() || payload.size() > kMaxPayload) return std::unexpected("invalid payload");
    const std::size_t at = payload.find(kSeparator);
    if (at == std::string_view::npos || payload.find(kSeparator, at + 1) != std::string_view::npos) {
        return std::unexpected("invalid payload");
    }
    const std::string_view ciphertext_text = payload.substr(0, at);
    const std::string_view iv_text = payload.substr(at + kSeparator.size());
    if (ciphertext_text.empty() || iv_text.empty()) return std::unexpected("invalid payload");

    auto iv_bytes = minisign::decode_base64(iv_text);
    if (!iv_bytes) return std::unexpected("invalid base64");
    if (iv_bytes->size() != Iv{}.size()) return std::unexpected("invalid IV length");
    auto ciphertext = minisign::decode_base64(ciphertext_text);
    if (!ciphertext) return std::unexpected("invalid base64");
    if (ciphertext->empty() || ciphertext->size() % kBlock != 0) return std::unexpected("invalid ciphertext length");

    auto key = shared_key(secret, their_public_key);
    if (!key) return std::unexpected(key.error());
    Iv iv{};
    std::copy(iv_bytes->begin(), iv_bytes->end(), iv.begin());
    auto plain = aes_256_cbc(false, *key, iv, *ciphertext);
    os::wipe(*key);
    if (!plain) return std::unexpected(plain.error());
    std::string text(reinterpret_cast<const char*>(plain->data()), plain->size());
    os::wipe(*plain);
    return text;
}

}  // namespace qv::nostr::nip04
