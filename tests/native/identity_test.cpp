#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "commands/identity.h"
#include "commands/nostr_keys.h"

namespace qv::nostr {
namespace {

os::Bytes hex(std::string_view text) { return os::from_hex(text).value(); }

std::string join_words(std::span<const std::string_view> words, char separator) {
    std::string out;
    for (const auto word : words) out.append(word).push_back(separator);
    return out;
}

TEST(Bip39, WordListIsTheStandardEnglishList) {
    const auto words = bip39_english();
    ASSERT_EQ(words.size(), 2048u);
    EXPECT_EQ(os::to_hex(os::sha256(os::bytes_of(join_words(words, '\n')))),
              "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
    // Word look-up is a binary search.
    EXPECT_TRUE(std::ranges::is_sorted(words, std::ranges::less_equal{}) &&
                std::ranges::adjacent_find(words) == words.end());
}

struct Bip39Case {
    std::string_view entropy;
    std::string_view mnemonic;
    std::string_view seed_with_trezor;  // empty where not checked
};

TEST(Bip39, MatchesPublishedVectors) {
    const Bip39Case cases[] = {
        {"00000000000000000000000000000000",
         "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
         "abandon about",
         "c55257c360c07c72029aebc1b53c05ed0362ada38ead3e3e9efa3708e53495531f09a6987599d18264c1"
         "e1c92f2cf141630c7a3c4ab7c81b2f001698e7463b04"},
        {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
         "legal winner thank year wave sausage worth useful legal winner thank yellow",
         "2e8905819b8723fe2c1d161860e5ee1830318dbf49a83bd451cfb8440c28bd6fa457fe1296106559a3c8"
         "0937a1c1069be3a3a5bd381ee6260e8d9739fce1f607"},
        {"80808080808080808080808080808080",
         "letter advice cage absurd amount doctor acoustic avoid letter advice cage above", ""},
        {"ffffffffffffffffffffffffffffffff", "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong",
         "ac27495480225222079d7be181583751e86f571027b0497b5b5d11218e0a8a13332572917f0f8e5a5896"
         "20c6f15b11c61dee327651a14c34e18231052e48c069"},
        {"0000000000000000000000000000000000000000000000000000000000000000",
         "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
         "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
         "abandon abandon abandon art",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mnemonic);
        EXPECT_EQ(mnemonic_from_entropy(hex(c.entropy)), std::string(c.mnemonic));
        EXPECT_TRUE(validate_mnemonic(c.mnemonic).has_value());
        if (!c.seed_with_trezor.empty()) {
            EXPECT_EQ(os::to_hex(mnemonic_to_seed(c.mnemonic, "TREZOR").value()), c.seed_with_trezor);
        }
    }
}

TEST(Bip39, RefusesBrokenPhrases) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        // The last word of "abandon … about" carries the checksum.
        {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
         "abandon abandon",
         "Invalid mnemonic checksum"},
        {"abandon abandon abandon", "A mnemonic has 12, 15, 18, 21 or 24 words"},
        {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
         "abandon nostr",
         "Unknown mnemonic word \"nostr\""},
    };
    for (const auto& [phrase, error] : cases) EXPECT_EQ(validate_mnemonic(phrase).error(), error);
    EXPECT_FALSE(mnemonic_from_entropy(os::Bytes(15, 0)).has_value());
}

struct Nip06Case {
    std::string_view mnemonic, private_hex, nsec, public_hex, npub;
};

// The vectors published with NIP-06: a 12-word and a 24-word phrase.
const Nip06Case kNip06[] = {
    {"leader monkey parrot ring guide accident before fence cannon height naive bean",
     "7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a",
     "nsec10allq0gjx7fddtzef0ax00mdps9t2kmtrldkyjfs8l5xruwvh2dq0lhhkp",
     "17162c921dc4d2518f9a101db33695df1afb56ab82f5ff3e5da6eec3ca5cd917",
     "npub1zutzeysacnf9rru6zqwmxd54mud0k44tst6l70ja5mhv8jjumytsd2x7nu"},
    {"what bleak badge arrange retreat wolf trade produce cricket blur garlic valid proud rude "
     "strong choose busy staff weather area salt hollow arm fade",
     "c15d739894c81a2fcfd3a2df85a0d2c0dbc47a280d092799f144d73d7ae78add",
     "nsec1c9wh8xy5eqdzln7n5t0ctgxjcrdug73gp5yj0x03gntn67h83twssdfhel",
     "d41b22899549e1f3d335a31002cfd382174006e166d3e658e3a5eecdb6463573",
     "npub16sdj9zv4f8sl85e45vgq9n7nsgt5qphpvmf7vk8r5hhvmdjxx4es8rq74h"},
};

TEST(Nip06, DerivesThePublishedKeys) {
    const std::uint32_t path[] = {44 | kHardened, 1237 | kHardened, 0 | kHardened, 0, 0};
    for (const auto& c : kNip06) {
        SCOPED_TRACE(c.mnemonic);
        const auto key = derive_private_key(mnemonic_to_seed(c.mnemonic).value(), path).value();
        EXPECT_EQ(os::to_hex(key), c.private_hex);
        EXPECT_EQ(os::to_hex(x_only_public_key(key).value()), c.public_hex);

        const auto identity = identity_from_mnemonic(c.mnemonic);
        ASSERT_TRUE(identity.has_value()) << identity.error();
        EXPECT_EQ(identity->nsec, c.nsec);
        EXPECT_EQ(identity->npub, c.npub);
        EXPECT_EQ(identity->mnemonic, c.mnemonic);

        const auto imported = identity_from_nsec(c.nsec);
        ASSERT_TRUE(imported.has_value()) << imported.error();
        EXPECT_EQ(imported->npub, c.npub);
        EXPECT_EQ(imported->mnemonic, "");
    }
}

TEST(Nip19, EncodesAndDecodesThePublishedKeys) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"npub10elfcs4fr0l0r8af98jlmgdh9c8tcxjvz9qkw038js35mp4dma8qzvjptg",
         "7e7e9c42a91bfef19fa929e5fda1b72e0ebc1a4c1141673e2794234d86addf4e"},
        {"nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5",
         "67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa"},
        {"npub180cvv07tjdrrgpa0j7j7tmnyl2yr6yr7l8j4s3evf6u64th6gkwsyjh6w6",
         "3bf0c63fcb93463407af97a5e5ee64fa883d107ef9e558472c4eb9aaaefa459d"},
    };
    for (const auto& [text, key] : cases) {
        const auto decoded = bech32_decode(text);
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        EXPECT_EQ(decoded->hrp, text.substr(0, 4));
        EXPECT_EQ(os::to_hex(decoded->data), key);
        EXPECT_EQ(bech32_encode(text.substr(0, 4), hex(key)), text);
    }
}

TEST(Nip19, KeyOneGivesTheGeneratorsX) {
    PrivateKey one{};
    one[31] = 1;
    EXPECT_EQ(os::to_hex(x_only_public_key(one).value()),
              "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
}

// The import cases are shared with the page's tests, so both sides must answer alike.
json import_cases() {
    const auto path = std::filesystem::path(__FILE__).parent_path() / "identity_import_cases.json";
    std::ifstream file(path);
    EXPECT_TRUE(file) << path;
    return json::parse(file);
}

TEST(ImportNsec, FollowsTheDecodingRules) {
    const json doc = import_cases();
    ASSERT_GT(doc.at("cases").size(), 10u);
    for (const auto& c : doc.at("cases")) {
        SCOPED_TRACE(c.at("name").get<std::string>());
        const std::string error = c.value("native_error", c.value("error", ""));
        const auto identity = identity_from_nsec(c.at("input").get<std::string>());
        if (error.empty()) {
            ASSERT_TRUE(identity.has_value()) << identity.error();
            EXPECT_EQ(identity->nsec, doc.at("nsec"));
            EXPECT_EQ(identity->npub, doc.at("npub"));
        } else {
            ASSERT_FALSE(identity.has_value()) << identity->nsec;
            EXPECT_EQ(identity.error(), error);
        }
    }
}

TEST(Bech32, RefusesMalformedTexts) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "Invalid bech32 string"},
        {"qqqqqqqq", "Invalid bech32 string"},
        {"1qqqqqqqq", "Invalid bech32 string"},
    };
    for (const auto& [text, error] : cases) EXPECT_EQ(bech32_decode(text).error(), error) << text;
}

class NoEvents : public EventEmitter {
public:
    void emit(std::string_view, json) override {}
};

Result call(const CommandTable& table, std::string_view name, const json& raw) {
    const Command* command = table.find(name);
    if (command == nullptr) return std::unexpected("missing " + std::string(name));
    auto args = decode_arguments(*command, raw);
    if (!args) return std::unexpected(args.error());
    NoEvents events;
    CallContext context{events};
    return run_guarded(*command, *args, context);
}

TEST(IdentityCommands, GeneratedRecordRestoresFromItsNsec) {
    CommandTable table;
    register_identity_commands(table);

    const auto made = call(table, "generate_nostr_keys", json::object());
    ASSERT_TRUE(made.has_value()) << made.error();
    std::vector<std::string> keys;
    for (const auto& [key, value] : made->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"nsec", "npub", "mnemonic"}));

    const std::string nsec = made->at("nsec"), npub = made->at("npub"), mnemonic = made->at("mnemonic");
    EXPECT_EQ(nsec.size(), 63u);
    EXPECT_EQ(npub.substr(0, 5), "npub1");
    EXPECT_EQ(std::ranges::count(mnemonic, ' '), 11);
    EXPECT_TRUE(validate_mnemonic(mnemonic).has_value());
    EXPECT_EQ(identity_from_mnemonic(mnemonic)->nsec, nsec);

    const auto restored = call(table, "derive_identity_from_nsec", {{"nsec", nsec}});
    ASSERT_TRUE(restored.has_value()) << restored.error();
    EXPECT_EQ(restored->dump(), json({{"nsec", nsec}, {"npub", npub}, {"mnemonic", ""}}).dump());

    // Two calls make two identities.
    EXPECT_NE(call(table, "generate_nostr_keys", json::object())->at("nsec"), nsec);
}

TEST(IdentityCommands, ErrorsReachThePageAsText) {
    CommandTable table;
    register_identity_commands(table);
    EXPECT_EQ(call(table, "derive_identity_from_nsec", {{"nsec", "NSEC1abc"}}).error(),
              "Expected nsec key");
    const auto missing = call(table, "derive_identity_from_nsec", json::object());
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().find("nsec"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace qv::nostr
