#include "commands/nostr_keys.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "commands/secp_context.h"

#include <secp256k1_ecdh.h>

#include "net/utf8.h"

namespace qv::nostr {

namespace {

// ---- bech32 ------------------------------------------------------------------------------

constexpr std::string_view kAlphabet = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::size_t kChecksumLength = 6;
constexpr std::size_t kMaxLength = 90;
// An encrypted private key (NIP-49) is 162 characters: longer than BIP-173 allows for any
// other text, so the longer limit is for that prefix alone.
constexpr std::string_view kLongHrp = "ncryptsec";
constexpr std::size_t kMaxLongLength = 162;

std::uint32_t polymod(std::span<const std::uint8_t> values) {
    static constexpr std::uint32_t kGenerator[] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa,
                                                  0x3d4233dd, 0x2a1462b3};
    std::uint32_t check = 1;
    for (const std::uint8_t value : values) {
        const std::uint32_t top = check >> 25;
        check = (check & 0x1ffffff) << 5 ^ value;
        for (int i = 0; i < 5; ++i) {
            if ((top >> i) & 1) check ^= kGenerator[i];
        }
    }
    return check;
}

// The human-readable part as the checksum sees it: high bits, a zero, low bits.
os::Bytes expand_hrp(std::string_view hrp) {
    os::Bytes out;
    out.reserve(hrp.size() * 2 + 1);
    for (const char c : hrp) out.push_back(static_cast<std::uint8_t>(c) >> 5);
    out.push_back(0);
    for (const char c : hrp) out.push_back(static_cast<std::uint8_t>(c) & 31);
    return out;
}


constexpr const char* kInvalidSecretKey = "invalid secret key: outside of range";

bool valid_secret_key(const PrivateKey& key) {
    return secp256k1_ec_seckey_verify(secp_context(), key.data()) == 1;
}

std::expected<std::array<std::uint8_t, 33>, std::string> compressed_public_key(
    const PrivateKey& key) {
    secp256k1_pubkey point;
    if (secp256k1_ec_pubkey_create(secp_context(), &point, key.data()) != 1) {
        return std::unexpected(kInvalidSecretKey);
    }
    std::array<std::uint8_t, 33> out{};
    std::size_t length = out.size();
    secp256k1_ec_pubkey_serialize(secp_context(), out.data(), &length, &point,
                                  SECP256K1_EC_COMPRESSED);
    return out;
}

// A private key together with its chain code, as BIP-32 walks the tree.
struct ExtendedKey {
    PrivateKey key{};
    std::array<std::uint8_t, 32> chain{};

    ~ExtendedKey() {
        os::wipe(key);
        os::wipe(chain);
    }
};

void split(const std::array<std::uint8_t, 64>& mac, ExtendedKey& into) {
    std::copy_n(mac.begin(), 32, into.key.begin());
    std::copy_n(mac.begin() + 32, 32, into.chain.begin());
}

// ---- identities -------------------------------------------------------------------------

// m/44'/1237'/0'/0/0: the first key of account 0 under Nostr's registered coin type.
constexpr std::uint32_t kNostrPath[] = {44 | kHardened, 1237 | kHardened, 0 | kHardened, 0, 0};

std::expected<Identity, std::string> identity_from_key(const PrivateKey& key,
                                                       std::string mnemonic) {
    auto public_key = x_only_public_key(key);
    if (!public_key) return std::unexpected(public_key.error());
    return Identity{bech32_encode("nsec", key), bech32_encode("npub", *public_key),
                    std::move(mnemonic)};
}

}  // namespace

// ---- secp256k1 ---------------------------------------------------------------------------

// One context for the process: it is only read by the key operations used here, which the
// library allows from several threads at once. Randomising it blinds the scalar
// multiplications against timing and power side channels.
const secp256k1_context* secp_context() {
    static secp256k1_context* const context = [] {
        secp256k1_context* created = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
        std::array<std::uint8_t, 32> blinding{};
        // Blinding is a defence in depth: without it every key is still correct, so a
        // failure to blind is no reason to refuse work.
        if (os::random_bytes(blinding)) {
            [[maybe_unused]] const int blinded =
                secp256k1_context_randomize(created, blinding.data());
        }
        os::wipe(blinding);
        return created;
    }();
    return context;
}

namespace {

int copy_x(unsigned char* output, const unsigned char* x32, const unsigned char*, void*) {
    std::memcpy(output, x32, 32);
    return 1;
}

}  // namespace

std::expected<std::array<std::uint8_t, 32>, std::string> ecdh_shared_x(const std::array<std::uint8_t, 32>& secret,
                                                                        const std::array<std::uint8_t, 32>& their_public_key) {
    if (secp256k1_ec_seckey_verify(secp_context(), secret.data()) != 1) {
        return std::unexpected("invalid secret key: outside of range");
    }
    std::array<std::uint8_t, 33> compressed{};
    compressed[0] = 0x02;
    std::copy(their_public_key.begin(), their_public_key.end(), compressed.begin() + 1);
    secp256k1_pubkey point;
    if (secp256k1_ec_pubkey_parse(secp_context(), &point, compressed.data(), compressed.size()) != 1) {
        return std::unexpected("invalid public key");
    }
    std::array<std::uint8_t, 32> shared_x{};
    if (secp256k1_ecdh(secp_context(), shared_x.data(), &point, secret.data(), copy_x, nullptr) != 1) {
        return std::unexpected("invalid public key");
    }
    return shared_x;
}

// ---- bech32 ----------------------------------------------------------------------------

std::string bech32_encode(std::string_view hrp, os::ByteView data) {
    os::Bytes values;
    values.reserve((data.size() * 8 + 4) / 5);
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (const std::uint8_t byte : data) {
        accumulator = (accumulator << 8 | byte) & 0xfff;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            values.push_back((accumulator >> bits) & 31);
        }
    }
    if (bits > 0) values.push_back((accumulator << (5 - bits)) & 31);

    os::Bytes checked = expand_hrp(hrp);
    checked.insert(checked.end(), values.begin(), values.end());
    checked.insert(checked.end(), kChecksumLength, 0);
    const std::uint32_t mod = polymod(checked) ^ 1;
    for (std::size_t i = 0; i < kChecksumLength; ++i) {
        values.push_back((mod >> (5 * (5 - i))) & 31);
    }

    std::string text(hrp);
    text.push_back('1');
    for (const std::uint8_t value : values) text.push_back(kAlphabet[value]);
    return text;
}

std::expected<Bech32, std::string> bech32_decode(std::string_view input) {
    std::string text(input);
    std::ranges::transform(text, text.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    const auto separator = text.rfind('1');
    if (separator == std::string::npos || separator == 0 ||
        text.size() - separator - 1 < kChecksumLength) {
        return std::unexpected("Invalid bech32 string");
    }
    const std::string_view hrp = std::string_view(text).substr(0, separator);
    if (text.size() > (hrp == kLongHrp ? kMaxLongLength : kMaxLength)) {
        return std::unexpected("Invalid bech32 string");
    }

    os::Bytes values;
    values.reserve(text.size() - separator - 1);
    for (const char c : std::string_view(text).substr(separator + 1)) {
        const auto at = kAlphabet.find(c);
        if (at == std::string_view::npos) return std::unexpected("Invalid bech32 character");
        values.push_back(static_cast<std::uint8_t>(at));
    }

    os::Bytes checked = expand_hrp(hrp);
    checked.insert(checked.end(), values.begin(), values.end());
    if (polymod(checked) != 1) return std::unexpected("Invalid bech32 checksum");

    Bech32 result{std::string(hrp), {}};
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (std::size_t i = 0; i + kChecksumLength < values.size(); ++i) {
        accumulator = (accumulator << 5 | values[i]) & 0xfff;
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            result.data.push_back(static_cast<std::uint8_t>(accumulator >> bits));
        }
    }
    if (bits >= 5 || ((accumulator << (8 - bits)) & 0xff) != 0) {
        return std::unexpected("Invalid padding in bech32 data");
    }
    return result;
}

// ---- BIP-39 -------------------------------------------------------------------------------

std::span<const std::string_view> bip39_english() {
    static constexpr std::string_view kWords[] = {
#include "commands/bip39_english.inc"
    };
    static_assert(std::size(kWords) == 2048);
    return kWords;
}

std::expected<std::string, std::string> mnemonic_from_entropy(os::ByteView entropy) {
    if (entropy.size() < 16 || entropy.size() > 32 || entropy.size() % 4 != 0) {
        return std::unexpected("Mnemonic entropy must be 16 to 32 bytes, a multiple of 4");
    }
    // The checksum is the first (bits / 32) bits of the entropy's SHA-256; it never passes
    // 8 bits, so the first digest byte holds all of it.
    const auto digest = os::sha256(entropy);
    const std::size_t checksum_bits = entropy.size() * 8 / 32;
    const std::size_t word_count = (entropy.size() * 8 + checksum_bits) / 11;
    auto bit = [&](std::size_t at) -> unsigned {
        const std::uint8_t byte = at / 8 < entropy.size() ? entropy[at / 8] : digest[at / 8 - entropy.size()];
        return (byte >> (7 - at % 8)) & 1;
    };
    const auto words = bip39_english();
    std::string mnemonic;
    for (std::size_t w = 0; w < word_count; ++w) {
        unsigned index = 0;
        for (std::size_t b = 0; b < 11; ++b) index = index << 1 | bit(w * 11 + b);
        if (w > 0) mnemonic.push_back(' ');
        mnemonic.append(words[index]);
    }
    return mnemonic;
}

std::expected<void, std::string> validate_mnemonic(std::string_view mnemonic) {
    const auto words = bip39_english();
    std::vector<unsigned> indices;
    for (std::size_t start = 0;;) {
        const auto end = mnemonic.find(' ', start);
        const auto word = mnemonic.substr(start, end - start);
        const auto found = std::ranges::lower_bound(words, word);
        if (found == words.end() || *found != word) {
            return std::unexpected("Unknown mnemonic word \"" + std::string(word) + "\"");
        }
        indices.push_back(static_cast<unsigned>(found - words.begin()));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (indices.size() < 12 || indices.size() > 24 || indices.size() % 3 != 0) {
        return std::unexpected("A mnemonic has 12, 15, 18, 21 or 24 words");
    }
    // Each word carries 11 bits: the entropy followed by its checksum bits.
    const std::size_t checksum_bits = indices.size() * 11 / 33;
    os::Bytes entropy((indices.size() * 11 - checksum_bits) / 8, 0);
    unsigned checksum = 0;
    for (std::size_t at = 0; at < indices.size() * 11; ++at) {
        const unsigned bit = (indices[at / 11] >> (10 - at % 11)) & 1;
        if (at / 8 < entropy.size()) {
            entropy[at / 8] = static_cast<std::uint8_t>(entropy[at / 8] | bit << (7 - at % 8));
        } else {
            checksum = checksum << 1 | bit;
        }
    }
    const unsigned expected = os::sha256(entropy)[0] >> (8 - checksum_bits);
    os::wipe(entropy);
    if (checksum != expected) return std::unexpected("Invalid mnemonic checksum");
    return {};
}

std::expected<os::Bytes, std::string> mnemonic_to_seed(std::string_view mnemonic,
                                                       std::string_view passphrase) {
    const std::string salt = "mnemonic" + std::string(passphrase);
    return os::pbkdf2_hmac_sha512(os::bytes_of(mnemonic), os::bytes_of(salt), 2048, 64);
}

// ---- BIP-32 and keys --------------------------------------------------------------------------

std::expected<PrivateKey, std::string> derive_private_key(os::ByteView seed,
                                                          std::span<const std::uint32_t> path) {
    ExtendedKey node;
    split(os::hmac_sha512(os::bytes_of("Bitcoin seed"), seed), node);
    if (!valid_secret_key(node.key)) return std::unexpected("The seed gives no valid master key");

    for (const std::uint32_t index : path) {
        // Hardened children hash the private key, the others the compressed public key.
        std::array<std::uint8_t, 37> data{};
        if (index & kHardened) {
            std::copy(node.key.begin(), node.key.end(), data.begin() + 1);
        } else {
            auto point = compressed_public_key(node.key);
            if (!point) return std::unexpected(point.error());
            std::copy(point->begin(), point->end(), data.begin());
        }
        for (int i = 0; i < 4; ++i) data[33 + i] = static_cast<std::uint8_t>(index >> (24 - 8 * i));

        auto mac = os::hmac_sha512(node.chain, data);
        os::wipe(data);
        ExtendedKey child;
        split(mac, child);
        os::wipe(mac);
        // child key = parent key + tweak (mod n); the library refuses a tweak of n or more
        // and a zero result, the two cases in which BIP-32 declares the child invalid.
        std::array<std::uint8_t, 32> tweak = child.key;
        child.key = node.key;
        const bool added = secp256k1_ec_seckey_tweak_add(secp_context(), child.key.data(), tweak.data()) == 1;
        os::wipe(tweak);
        if (!added) return std::unexpected("Key derivation reached an invalid child key");
        node.key = child.key;
        node.chain = child.chain;
    }
    return node.key;
}

std::expected<PublicKey, std::string> x_only_public_key(const PrivateKey& key) {
    if (!valid_secret_key(key)) return std::unexpected(kInvalidSecretKey);
    auto point = compressed_public_key(key);
    if (!point) return std::unexpected(point.error());
    PublicKey x{};
    std::copy(point->begin() + 1, point->end(), x.begin());
    return x;
}

// ---- identities ---------------------------------------------------------------------------

std::expected<Identity, std::string> identity_from_mnemonic(std::string_view mnemonic) {
    if (auto valid = validate_mnemonic(mnemonic); !valid) return std::unexpected(valid.error());
    auto seed = mnemonic_to_seed(mnemonic);
    if (!seed) return std::unexpected(seed.error());
    auto key = derive_private_key(*seed, kNostrPath);
    os::wipe(*seed);
    if (!key) return std::unexpected(key.error());
    auto identity = identity_from_key(*key, std::string(mnemonic));
    os::wipe(*key);
    return identity;
}

std::expected<Identity, std::string> generate_identity() {
    std::array<std::uint8_t, 16> entropy{};
    if (auto filled = os::random_bytes(entropy); !filled) return std::unexpected(filled.error());
    auto mnemonic = mnemonic_from_entropy(entropy);
    os::wipe(entropy);
    if (!mnemonic) return std::unexpected(mnemonic.error());
    return identity_from_mnemonic(*mnemonic);
}

std::expected<Identity, std::string> identity_from_nsec(std::string_view text) {
    const std::string_view nsec = net::trim(text);
    if (!nsec.starts_with("nsec1")) return std::unexpected("Expected nsec key");
    auto decoded = bech32_decode(nsec);
    if (!decoded) return std::unexpected(decoded.error());
    if (decoded->hrp != "nsec") return std::unexpected("Not an nsec key");
    if (decoded->data.size() != 32) return std::unexpected("Invalid nsec payload length");
    PrivateKey key{};
    std::copy(decoded->data.begin(), decoded->data.end(), key.begin());
    os::wipe(decoded->data);
    auto identity = identity_from_key(key, "");
    os::wipe(key);
    return identity;
}

}  // namespace qv::nostr
