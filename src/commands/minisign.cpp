#include "commands/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace qv::minisign {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

void init_sodium_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        // sodium_init only fails when the system has no usable random source, which
        // verification does not need; its result is therefore not an error here.
        if (sodium_init() < 0) return;
    });
}

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Lines without their line ends; a final empty line after the last line end is dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::string as_text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text) {
    init_sodium_once();
    text = trim(text);
    if (text.empty()) return std::unexpected("empty Base64 text");
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length,
                          &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::unexpected("invalid Base64 text");
    }
    out.resize(length);
    return out;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
    std::string_view key_line;
    for (std::string_view line : split_lines(text)) {
        line = trim(line);
        if (line.empty() || line.starts_with(kUntrustedPrefix)) continue;
        key_line = line;
        break;
    }
    if (key_line.empty()) return std::unexpected("the public key holds no key line");
    auto bytes = decode_base64(key_line);
    if (!bytes || bytes->size() != 42) return std::unexpected("the public key is malformed");
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
        return std::unexpected("the public key uses an unknown algorithm");
    }
    PublicKey key;
    std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
    std::copy_n(bytes->begin() + 10, 32, key.key.begin());
    return key;
}

std::expected<PublicKey, std::string> parse_public_key_base64(std::string_view base64_text) {
    auto file = decode_base64(base64_text);
    if (!file) return std::unexpected("the public key is not valid Base64 text");
    return parse_public_key(as_text(*file));
}

std::expected<Signature, std::string> parse_signature(std::string_view text) {
    std::vector<std::string_view> lines = split_lines(text);
    while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
    if (lines.size() < 4) return std::unexpected("the signature file is incomplete");
    if (!lines[0].starts_with(kUntrustedPrefix)) {
        return std::unexpected("the signature file does not start with an untrusted comment");
    }
    if (!lines[2].starts_with(kTrustedPrefix)) {
        return std::unexpected("the signature file has no trusted comment");
    }
    auto signature_bytes = decode_base64(lines[1]);
    if (!signature_bytes || signature_bytes->size() != 74) {
        return std::unexpected("the signature line is malformed");
    }
    auto global_bytes = decode_base64(lines[3]);
    if (!global_bytes || global_bytes->size() != 64) {
        return std::unexpected("the trusted comment's signature line is malformed");
    }

    Signature signature;
    const auto& raw = *signature_bytes;
    if (raw[0] == 'E' && raw[1] == 'D') {
        signature.algorithm = Algorithm::Prehashed;
    } else if (raw[0] == 'E' && raw[1] == 'd') {
        signature.algorithm = Algorithm::Legacy;
    } else {
        return std::unexpected("the signature uses an unknown algorithm");
    }
    std::copy_n(raw.begin() + 2, 8, signature.key_id.begin());
    std::copy_n(raw.begin() + 10, 64, signature.signature.begin());
    signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    std::copy_n(global_bytes->begin(), 64, signature.global_signature.begin());
    return signature;
}

std::expected<Signature, std::string> parse_signature_base64(std::string_view base64_text) {
    auto file = decode_base64(base64_text);
    if (!file) return std::unexpected("the signature is not valid Base64 text");
    return parse_signature(as_text(*file));
}

struct Verifier::State {
    PublicKey key;
    Signature signature;
    crypto_generichash_state hash{};
    std::vector<std::uint8_t> whole{};
};

Verifier::Verifier(std::unique_ptr<State> state) : state_(std::move(state)) {}
Verifier::Verifier(Verifier&&) noexcept = default;
Verifier& Verifier::operator=(Verifier&&) noexcept = default;
Verifier::~Verifier() = default;

std::expected<Verifier, std::string> Verifier::start(const PublicKey& key,
                                                     const Signature& signature) {
    init_sodium_once();
    if (key.key_id != signature.key_id) {
        return std::unexpected("the signature was made with a different key");
    }
    // The trusted comment is signed together with the file's signature, so neither can be
    // swapped for another.
    std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trusted_comment.begin(),
                  signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(),
                                    global.size(), key.key.data()) != 0) {
        return std::unexpected("the trusted comment's signature does not verify");
    }
    auto state = std::make_unique<State>();
    state->key = key;
    state->signature = signature;
    if (signature.algorithm == Algorithm::Prehashed) {
        crypto_generichash_init(&state->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
    }
    return Verifier(std::move(state));
}

void Verifier::update(std::span<const std::uint8_t> data) {
    if (state_->signature.algorithm == Algorithm::Prehashed) {
        crypto_generichash_update(&state_->hash, data.data(), data.size());
    } else {
        // The legacy algorithm signs the file itself, so it must be held whole.
        state_->whole.insert(state_->whole.end(), data.begin(), data.end());
    }
}

std::expected<void, std::string> Verifier::finish() {
    const std::uint8_t* message = nullptr;
    std::size_t length = 0;
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    if (state_->signature.algorithm == Algorithm::Prehashed) {
        crypto_generichash_final(&state_->hash, digest.data(), digest.size());
        message = digest.data();
        length = digest.size();
    } else {
        message = state_->whole.data();
        length = state_->whole.size();
    }
    if (crypto_sign_verify_detached(state_->signature.signature.data(), message, length,
                                    state_->key.key.data()) != 0) {
        return std::unexpected("the file is not the one that was signed");
    }
    return {};
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::span<const std::uint8_t> data) {
    auto verifier = Verifier::start(key, signature);
    if (!verifier) return std::unexpected(verifier.error());
    verifier->update(data);
    return verifier->finish();
}

}  // namespace qv::minisign
