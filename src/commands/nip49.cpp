#include "commands/nip49.h"

#include <algorithm>

#include <sodium.h>

#include "net/utf8.h"
#include "os/text.h"

namespace qv::nip49 {

namespace {

constexpr std::size_t kPayloadSize = 1 + 1 + 16 + 24 + 1 + 48;

bool sodium_ready() {
    // sodium_init fails only without a usable random source, and then nothing here may run.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

constexpr const char* kNoSodiumText = "The encryption library could not start (no random source)";

}  // namespace

std::expected<DerivedKey, std::string> derive_key(std::string_view passphrase, std::uint8_t log_n,
                                                  const std::array<std::uint8_t, 16>& salt) {
    if (log_n > kMaxLogN) {
        return std::unexpected("This key asks for scrypt with log_n " + std::to_string(log_n) +
                               ", which would need more memory than Quenvik allows (log_n " +
                               std::to_string(kMaxLogN) + " at most).");
    }
    if (log_n < kMinLogN) return std::unexpected("An scrypt log_n of 0 is not valid");
    if (!sodium_ready()) return std::unexpected(kNoSodiumText);
    auto normalized = os::normalize_nfkc(passphrase);
    if (!normalized) return std::unexpected(normalized.error());
    DerivedKey key;
    key.log_n = log_n;
    key.salt = salt;
    const int failed = crypto_pwhash_scryptsalsa208sha256_ll(
        reinterpret_cast<const std::uint8_t*>(normalized->data()), normalized->size(), salt.data(), salt.size(),
        std::uint64_t{1} << log_n, 8, 1, key.bytes.data(), key.bytes.size());
    sodium_memzero(normalized->data(), normalized->size());
    if (failed != 0) {
        return std::unexpected("scrypt could not run with log_n " + std::to_string(log_n) +
                               ": the computer could not give it the memory it needs");
    }
    return key;
}

std::expected<DerivedKey, std::string> new_key(std::string_view passphrase, std::uint8_t log_n) {
    std::array<std::uint8_t, 16> salt{};
    if (auto filled = os::random_bytes(salt); !filled) return std::unexpected(filled.error());
    return derive_key(passphrase, log_n, salt);
}

std::expected<std::string, std::string> encrypt(const nostr::PrivateKey& secret, const DerivedKey& key,
                                                std::uint8_t key_security) {
    if (!sodium_ready()) return std::unexpected(kNoSodiumText);
    if (key_security > kKeyNotTracked) return std::unexpected("Unknown key-security value");
    os::Bytes payload;
    payload.reserve(kPayloadSize);
    payload.push_back(kVersion);
    payload.push_back(key.log_n);
    payload.insert(payload.end(), key.salt.begin(), key.salt.end());
    std::array<std::uint8_t, 24> nonce{};
    if (auto filled = os::random_bytes(nonce); !filled) return std::unexpected(filled.error());
    payload.insert(payload.end(), nonce.begin(), nonce.end());
    payload.push_back(key_security);
    std::array<std::uint8_t, 48> sealed{};
    unsigned long long sealed_size = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &sealed_size, secret.data(), secret.size(),
                                               &key_security, 1, nullptr, nonce.data(), key.bytes.data());
    payload.insert(payload.end(), sealed.begin(), sealed.end());
    return nostr::bech32_encode("ncryptsec", payload);
}

std::expected<Envelope, std::string> parse(std::string_view text) {
    const std::string_view trimmed = net::trim(text);
    if (!trimmed.starts_with("ncryptsec1")) return std::unexpected("Expected an ncryptsec key");
    auto decoded = nostr::bech32_decode(trimmed);
    if (!decoded) return std::unexpected("This ncryptsec key is damaged: " + decoded.error());
    if (decoded->hrp != "ncryptsec") return std::unexpected("Expected an ncryptsec key");
    const auto& data = decoded->data;
    if (data.size() != kPayloadSize) return std::unexpected("This ncryptsec key is damaged: wrong length");
    if (data[0] != kVersion) {
        return std::unexpected("This ncryptsec key has version " + std::to_string(data[0]) +
                               ", which Quenvik cannot read");
    }
    Envelope envelope;
    envelope.log_n = data[1];
    std::copy_n(data.begin() + 2, 16, envelope.salt.begin());
    std::copy_n(data.begin() + 18, 24, envelope.nonce.begin());
    envelope.key_security = data[42];
    std::copy_n(data.begin() + 43, 48, envelope.sealed.begin());
    if (envelope.key_security > kKeyNotTracked) {
        return std::unexpected("This ncryptsec key is damaged: unknown key-security value");
    }
    if (envelope.log_n > kMaxLogN) {
        return std::unexpected("This key asks for scrypt with log_n " + std::to_string(envelope.log_n) +
                               ", which would need more memory than Quenvik allows (log_n " +
                               std::to_string(kMaxLogN) + " at most).");
    }
    return envelope;
}

std::expected<nostr::PrivateKey, std::string> open(const Envelope& envelope, const DerivedKey& key) {
    if (!sodium_ready()) return std::unexpected(kNoSodiumText);
    nostr::PrivateKey secret{};
    unsigned long long size = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(secret.data(), &size, nullptr, envelope.sealed.data(),
                                                   envelope.sealed.size(), &envelope.key_security, 1,
                                                   envelope.nonce.data(), key.bytes.data()) != 0 ||
        size != secret.size()) {
        os::wipe(secret);
        return std::unexpected(kWrongPassphraseText);
    }
    return secret;
}

std::expected<nostr::PrivateKey, std::string> decrypt(std::string_view ncryptsec, std::string_view passphrase,
                                                      DerivedKey* used) {
    auto envelope = parse(ncryptsec);
    if (!envelope) return std::unexpected(envelope.error());
    auto key = derive_key(passphrase, envelope->log_n, envelope->salt);
    if (!key) return std::unexpected(key.error());
    auto secret = open(*envelope, *key);
    if (secret && used != nullptr) *used = *key;
    return secret;
}

std::expected<os::Bytes, std::string> seal(std::string_view text, std::string_view label, const DerivedKey& key) {
    if (!sodium_ready()) return std::unexpected(kNoSodiumText);
    os::Bytes out(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + text.size() +
                  crypto_aead_xchacha20poly1305_ietf_ABYTES);
    std::span<std::uint8_t> nonce(out.data(), crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
    if (auto filled = os::random_bytes(nonce); !filled) return std::unexpected(filled.error());
    unsigned long long size = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + nonce.size(), &size,
                                               reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
                                               reinterpret_cast<const std::uint8_t*>(label.data()), label.size(),
                                               nullptr, nonce.data(), key.bytes.data());
    return out;
}

std::expected<std::string, std::string> unseal(os::ByteView sealed, std::string_view label, const DerivedKey& key) {
    if (!sodium_ready()) return std::unexpected(kNoSodiumText);
    constexpr std::size_t kOverhead =
        crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + crypto_aead_xchacha20poly1305_ietf_ABYTES;
    if (sealed.size() < kOverhead) return std::unexpected("too short");
    std::string text(sealed.size() - kOverhead, '\0');
    unsigned long long size = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            reinterpret_cast<std::uint8_t*>(text.data()), &size, nullptr,
            sealed.data() + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES,
            sealed.size() - crypto_aead_xchacha20poly1305_ietf_NPUBBYTES,
            reinterpret_cast<const std::uint8_t*>(label.data()), label.size(), sealed.data(),
            key.bytes.data()) != 0) {
        sodium_memzero(text.data(), text.size());
        return std::unexpected("it does not open with the key of this backup");
    }
    text.resize(size);
    return text;
}

}  // namespace qv::nip49
