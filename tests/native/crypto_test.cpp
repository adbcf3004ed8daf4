#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "os/crypto.h"

namespace qv::os {
namespace {

Bytes hex(std::string_view text) { return from_hex(text).value(); }

TEST(Crypto, Sha256MatchesPublishedDigests) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& [input, digest] : cases) {
        EXPECT_EQ(to_hex(sha256(bytes_of(input))), digest) << '"' << input << '"';
    }
}

TEST(Crypto, HmacSha512MatchesRfc4231) {
    const Bytes key1(20, 0x0b);
    EXPECT_EQ(to_hex(hmac_sha512(key1, bytes_of("Hi There"))),
              "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
              "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854");
    EXPECT_EQ(to_hex(hmac_sha512(bytes_of("Jefe"), bytes_of("what do ya want for nothing?"))),
              "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
              "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737");
}

TEST(Crypto, Pbkdf2HmacSha512MatchesPublishedVectors) {
    const std::pair<int, std::string_view> cases[] = {
        {1, "867f70cf1ade02cff3752599a3a53dc4af34c7a669815ae5d513554e1c8cf252"
            "c02d470a285a0501bad999bfe943c08f050235d7d68b1da55e63f73b60a57fce"},
        {2, "e1d9c16aa681708a45f5c7c4e215ceb66e011a2e9f0040713f18aefdb866d53c"
            "f76cab2868a39b9f7840edce4fef5a82be67335c77a6068e04112754f27ccf4e"},
    };
    for (const auto& [rounds, expected] : cases) {
        auto key = pbkdf2_hmac_sha512(bytes_of("password"), bytes_of("salt"), rounds, 64);
        ASSERT_TRUE(key.has_value()) << key.error();
        EXPECT_EQ(to_hex(*key), expected) << rounds << " rounds";
    }
}

TEST(Crypto, Base64MatchesRfc4648) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [input, encoded] : cases) EXPECT_EQ(base64(bytes_of(input)), encoded);
    // Bytes that use the alphabet's last two characters, and a long input with no breaks.
    EXPECT_EQ(base64(hex("fbff")), "+/8=");
    EXPECT_EQ(base64(Bytes(60, 0)).find('\n'), std::string::npos);
}

TEST(Crypto, HexRoundTripsAndNamesTheFault) {
    EXPECT_EQ(to_hex(hex("00ff0A7b")), "00ff0a7b");
    EXPECT_EQ(from_hex("abc").error(), "Odd number of digits");
    EXPECT_EQ(from_hex("00g1").error(), "Invalid character 'g' at position 2");
    EXPECT_EQ(from_hex("0z").error(), "Invalid character 'z' at position 1");
}

TEST(Crypto, UuidIsVersion4AndFresh) {
    const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        auto id = uuid_v4();
        ASSERT_TRUE(id.has_value()) << id.error();
        EXPECT_TRUE(std::regex_match(*id, shape)) << *id;
        seen.insert(*id);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(Crypto, RandomBytesDiffer) {
    std::array<std::uint8_t, 32> a{}, b{};
    ASSERT_TRUE(random_bytes(a).has_value());
    ASSERT_TRUE(random_bytes(b).has_value());
    EXPECT_NE(a, b);
    EXPECT_NE(a, (std::array<std::uint8_t, 32>{}));
}

}  // namespace
}  // namespace qv::os
