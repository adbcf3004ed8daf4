#include <gtest/gtest.h>

#include <string>

#include "commands/nip49.h"
#include "commands/nostr_keys.h"
#include "os/crypto.h"
#include "os/text.h"

namespace qv {
namespace {

// The test vector published with NIP-49: this key, the passphrase "nostr", log_n 16.
constexpr const char* kVectorNcryptsec =
    "ncryptsec1qgg9947rlpvqu76pj5ecreduf9jxhselq2nae2kghhvd5g7dgjtcxfqtd67p9m0w57lspw8gsq6yphnm8623nsl8xn9j4jdzz84zm3frztj3z7s35vpzmqf6ksu8r89qk5z2zxfmu5gv8th8wclt0h4p";
constexpr const char* kVectorKeyHex = "3501454135014541350145413501453fefb02227e449e57cf4d3a3ce05378683";

// The vector's payload with one byte changed and encoded again, so the text is well formed.
std::string vector_with_byte(std::size_t at, std::uint8_t value) {
    auto decoded = nostr::bech32_decode(kVectorNcryptsec).value();
    decoded.data.at(at) = value;
    return nostr::bech32_encode("ncryptsec", decoded.data);
}

nostr::PrivateKey key_of_hex(const char* hex) {
    auto bytes = os::from_hex(hex).value();
    nostr::PrivateKey key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

TEST(Nip49, PublishedVectorDecryptsToItsKeyAndAWrongPassphraseGivesNothing) {
    auto key = nip49::decrypt(kVectorNcryptsec, "nostr");
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(os::to_hex(*key), kVectorKeyHex);

    auto wrong = nip49::decrypt(kVectorNcryptsec, "Nostr");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error(), nip49::kWrongPassphraseText);
}

TEST(Nip49, EncryptsWhatItDecryptsWithAFreshNonceAndTheKeySecurityByte) {
    const auto secret = key_of_hex(kVectorKeyHex);
    auto derived = nip49::new_key("correct horse", 4).value();
    const auto first = nip49::encrypt(secret, derived).value();
    const auto second = nip49::encrypt(secret, derived).value();
    EXPECT_EQ(first.size(), 162u);
    EXPECT_NE(first, second) << "each encryption takes a nonce of its own";
    const auto envelope = nip49::parse(first).value();
    EXPECT_EQ(envelope.log_n, 4);
    EXPECT_EQ(envelope.key_security, nip49::kKeyNotTracked);
    EXPECT_EQ(nip49::decrypt(first, "correct horse").value(), secret);
}

TEST(Nip49, ThePassphraseIsTakenInItsNfkcForm) {
    // The example of NIP-49: "ÅΩẛ̣" (U+212B U+2126 U+1E9B U+0323) is "ÅΩṩ" in NFKC.
    const std::string typed = "\u212B\u2126\u1E9B\u0323";
    EXPECT_EQ(os::to_hex(os::bytes_of(os::normalize_nfkc(typed).value())), "c385cea9e1b9a9");
    const auto secret = key_of_hex(kVectorKeyHex);
    const auto sealed = nip49::encrypt(secret, nip49::new_key(typed, 4).value()).value();
    EXPECT_EQ(nip49::decrypt(sealed, "\u00C5\u03A9\u1E69").value(), secret);
    EXPECT_FALSE(os::normalize_nfkc("\xff\xfe").has_value());
}

TEST(Nip49, RefusesFormsItCannotOpenSafelyBeforeAnyWork) {
    struct Case {
        std::string text;
        std::string error_part;
    };
    const Case cases[] = {
        // log_n 23 and 255 would ask scrypt for 8 GiB and more: refused when parsed.
        {vector_with_byte(1, 23), "log_n 23"},
        {vector_with_byte(1, 255), "log_n 255"},
        {vector_with_byte(0, 1), "version 1"},
        {vector_with_byte(42, 3), "unknown key-security"},
        // One character changed: the checksum catches it.
        {std::string(kVectorNcryptsec).replace(40, 1, "q"), "damaged"},
        {"nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5", "Expected an ncryptsec"},
    };
    for (const auto& c : cases) {
        auto envelope = nip49::parse(c.text);
        ASSERT_FALSE(envelope.has_value()) << c.text;
        EXPECT_NE(envelope.error().find(c.error_part), std::string::npos) << envelope.error();
    }
    // A changed key-security byte is bound into the ciphertext as associated data.
    const auto original = nostr::bech32_decode(kVectorNcryptsec).value().data.at(42);
    auto relabelled = nip49::decrypt(vector_with_byte(42, original == 1 ? 2 : 1), "nostr");
    ASSERT_FALSE(relabelled.has_value());
    EXPECT_EQ(relabelled.error(), nip49::kWrongPassphraseText);
}

TEST(Nip49, SealedTextsOpenOnlyWithTheirKeyAndTheirLabel) {
    const auto key = nip49::new_key("pass", 4).value();
    const auto other = nip49::new_key("pass", 4).value();  // another salt
    const auto sealed = nip49::seal("abandon ability able", "field-a", key).value();
    EXPECT_EQ(nip49::unseal(sealed, "field-a", key).value(), "abandon ability able");
    EXPECT_FALSE(nip49::unseal(sealed, "field-b", key).has_value());
    EXPECT_FALSE(nip49::unseal(sealed, "field-a", other).has_value());
    auto flipped = sealed;
    flipped.back() ^= 1;
    EXPECT_FALSE(nip49::unseal(flipped, "field-a", key).has_value());
    EXPECT_FALSE(nip49::unseal(os::Bytes(10, 0), "field-a", key).has_value());
}

TEST(Bech32Length, OnlyAnNcryptsecMayBeLongerThanNinetyCharacters) {
    EXPECT_TRUE(nostr::bech32_decode(kVectorNcryptsec).has_value());
    // The same 91 bytes under another prefix stay refused, as BIP-173 asks.
    const auto payload = nostr::bech32_decode(kVectorNcryptsec).value().data;
    const auto long_npub = nostr::bech32_encode("npub", payload);
    ASSERT_GT(long_npub.size(), 90u);
    EXPECT_EQ(nostr::bech32_decode(long_npub).error(), "Invalid bech32 string");
    // And an ncryptsec longer than its fixed size is refused too.
    const auto longer = nostr::bech32_encode("ncryptsec", os::Bytes(payload.size() + 8, 1));
    EXPECT_EQ(nostr::bech32_decode(longer).error(), "Invalid bech32 string");
}

}  // namespace
}  // namespace qv
