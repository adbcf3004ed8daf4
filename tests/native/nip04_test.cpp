#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/minisign.h"
#include "commands/nip04.h"
#include "commands/nostr_keys.h"
#include "os/crypto.h"

namespace qv {
namespace {

using nlohmann::json;
using nostr::PrivateKey;
using nostr::PublicKey;
namespace nip04 = nostr::nip04;

template <typename Array>
Array from_hex_array(const json& value) {
    const auto bytes = os::from_hex(value.get<std::string>()).value();
    Array out{};
    EXPECT_EQ(bytes.size(), out.size());
    std::copy_n(bytes.begin(), std::min(bytes.size(), out.size()), out.begin());
    return out;
}

// Payloads the npm Nostr library made (see make_nip04_vectors.mjs).
json vectors() {
    std::ifstream file(std::filesystem::path(__FILE__).parent_path() / "nip04_vectors.json");
    EXPECT_TRUE(file);
    return json::parse(file);
}

struct Pair {
    PrivateKey sec1, sec2;
    PublicKey pub1, pub2;
};

Pair pair_of(const json& v) {
    Pair p{from_hex_array<PrivateKey>(v.at("sec1")), from_hex_array<PrivateKey>(v.at("sec2")), {}, {}};
    p.pub1 = nostr::x_only_public_key(p.sec1).value();
    p.pub2 = nostr::x_only_public_key(p.sec2).value();
    return p;
}

// What the library sealed opens here, from either side, and what we seal with the same IV is
// the library's payload byte for byte, so the library opens ours.
TEST(Nip04, OpensAndMatchesThePayloadsOfTheNpmLibrary) {
    const json doc = vectors();
    ASSERT_FALSE(doc.at("encrypt_decrypt").empty());
    for (const auto& v : doc.at("encrypt_decrypt")) {
        SCOPED_TRACE(v.at("note").get<std::string>() + " / " + v.at("sec1").get<std::string>());
        const Pair p = pair_of(v);
        const auto text = v.at("text").get<std::string>();
        for (const char* field : {"payload_random_iv", "payload"}) {
            const auto payload = v.at(field).get<std::string>();
            const auto by_recipient = nip04::decrypt(payload, p.sec2, p.pub1);
            ASSERT_TRUE(by_recipient.has_value()) << field << ": " << by_recipient.error();
            EXPECT_EQ(*by_recipient, text) << field;
            EXPECT_EQ(nip04::decrypt(payload, p.sec1, p.pub2).value(), text) << field << " (by the sender)";
        }
        const auto sealed = nip04::encrypt_with_iv(text, p.sec1, p.pub2, from_hex_array<nip04::Iv>(v.at("iv")));
        ASSERT_TRUE(sealed.has_value()) << sealed.error();
        EXPECT_EQ(*sealed, v.at("payload").get<std::string>());
    }
    for (const auto& v : doc.at("long_text")) {
        const Pair p = pair_of(v);
        std::string text;
        for (int i = 0; i < v.at("repeat").get<int>(); ++i) text += v.at("pattern").get<std::string>();
        const auto sealed = nip04::encrypt_with_iv(text, p.sec1, p.pub2, from_hex_array<nip04::Iv>(v.at("iv"))).value();
        EXPECT_EQ(os::to_hex(os::sha256(os::bytes_of(sealed))), v.at("payload_sha256").get<std::string>());
        EXPECT_EQ(nip04::decrypt(sealed, p.sec2, p.pub1).value(), text);
    }
}

// Without a given IV each payload has a fresh one, and the longest text we seal is one we
// can still open.
TEST(Nip04, DrawsAFreshIvAndOpensTheLongestTextItSeals) {
    const Pair p = pair_of(vectors().at("encrypt_decrypt").at(0));
    const auto first = nip04::encrypt("same text", p.sec1, p.pub2).value();
    const auto second = nip04::encrypt("same text", p.sec1, p.pub2).value();
    EXPECT_NE(first.substr(first.find("?iv=")), second.substr(second.find("?iv=")));
    EXPECT_EQ(nip04::decrypt(first, p.sec2, p.pub1).value(), "same text");
    EXPECT_EQ(nip04::decrypt(second, p.sec2, p.pub1).value(), "same text");

    const std::string longest(nip04::kMaxPlaintext, 'x');
    const auto sealed = nip04::encrypt(longest, p.sec1, p.pub2);
    ASSERT_TRUE(sealed.has_value()) << sealed.error();
    EXPECT_LE(sealed->size(), nip04::kMaxPayload);
    EXPECT_EQ(nip04::decrypt(*sealed, p.sec2, p.pub1).value(), longest);
    EXPECT_EQ(nip04::encrypt(longest + "x", p.sec1, p.pub2).error(), "invalid plaintext length");
}

TEST(Nip04, RefusesMalformedPayloadsAndKeysWithTheirReason) {
    const json first = vectors().at("encrypt_decrypt").at(0);
    ASSERT_EQ(first.at("text"), "");  // one block, all of it padding
    const Pair p = pair_of(first);
    const auto good = first.at("payload").get<std::string>();
    const std::string ct = good.substr(0, good.find("?iv="));
    const std::string iv = good.substr(good.find("?iv=") + 4);
    ASSERT_TRUE(nip04::decrypt(ct + "?iv=" + iv, p.sec2, p.pub1).has_value());

    // The IV's last byte is XORed into the padding byte of the only block: 0x10 becomes
    // 0x11, which no padding can be.
    auto iv_bytes = minisign::decode_base64(iv).value();
    iv_bytes.back() ^= 0x01;
    const std::string flipped_iv = os::base64(iv_bytes);

    const struct {
        const char* note;
        std::string payload;
        const char* error;
    } cases[] = {
        {"empty", "", "invalid payload"},
        {"no separator", ct + iv, "invalid payload"},
        {"no IV", ct + "?iv=", "invalid payload"},
        {"no ciphertext", "?iv=" + iv, "invalid payload"},
        {"two separators", ct + "?iv=" + iv + "?iv=" + iv, "invalid payload"},
        {"longer than the limit", std::string(nip04::kMaxPayload, 'A') + "?iv=" + iv, "invalid payload"},
        {"ciphertext not Base64", "!!!!" + std::string("?iv=") + iv, "invalid base64"},
        {"ciphertext without its padding", ct.substr(0, ct.find('=')) + "?iv=" + iv, "invalid base64"},
        {"IV not Base64", ct + "?iv=not base64", "invalid base64"},
        {"IV of 12 bytes", ct + "?iv=" + os::base64(std::vector<std::uint8_t>(12, 7)), "invalid IV length"},
        {"IV of 32 bytes", ct + "?iv=" + os::base64(std::vector<std::uint8_t>(32, 7)), "invalid IV length"},
        {"ciphertext of 15 bytes", os::base64(std::vector<std::uint8_t>(15, 1)) + "?iv=" + iv, "invalid ciphertext length"},
        {"ciphertext of 17 bytes", os::base64(std::vector<std::uint8_t>(17, 1)) + "?iv=" + iv, "invalid ciphertext length"},
        {"padding byte changed", ct + "?iv=" + flipped_iv, "invalid padding"},
    };
    for (const auto& c : cases) {
        const auto opened = nip04::decrypt(c.payload, p.sec2, p.pub1);
        ASSERT_FALSE(opened.has_value()) << c.note << " opened to " << *opened;
        EXPECT_EQ(opened.error(), c.error) << c.note;
    }

    // A third key does not open it; for this payload its padding is what shows it.
    PrivateKey stranger{};
    stranger.back() = 3;
    EXPECT_EQ(nip04::decrypt(good, stranger, p.pub1).error(), "invalid padding");

    PrivateKey zero{};
    PublicKey off_curve{};
    off_curve.fill(0xff);  // not below the field's prime
    EXPECT_EQ(nip04::decrypt(good, zero, p.pub1).error(), "invalid secret key: outside of range");
    EXPECT_EQ(nip04::decrypt(good, p.sec2, off_curve).error(), "invalid public key");
    EXPECT_EQ(nip04::encrypt("a", zero, p.pub2).error(), "invalid secret key: outside of range");
    EXPECT_EQ(nip04::encrypt("a", p.sec1, off_curve).error(), "invalid public key");
}

}  // namespace
}  // namespace qv
