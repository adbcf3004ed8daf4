/*
 * Checks NIP-44 encryption and Nostr event signing against known answers. The NIP-44 tests read a
 * JSON vector file beside this source file and turn its hex strings into fixed-size arrays before
 * they call the code under test, while the event tests build their JSON in place and sign it with
 * small fixed secrets. Refusals are compared by their exact error text, so a reworded message
 * fails here. The tests share no state: each loads or builds its own data.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/nip44.h"
#include "commands/nostr_event.h"
#include "commands/nostr_keys.h"
#include "os/crypto.h"

namespace qv {
namespace {

using nlohmann::json;
using nostr::PrivateKey;
using nostr::PublicKey;

// Array is a fixed-size byte array such as PrivateKey or Nonce. The copy runs over the decoded
// bytes and not over the array, so the hex string must not decode to more bytes than Array holds.
// After fewer bytes the rest of the array stays zero.
template <typename Array>
Array hex32(const json& value) {
    const auto bytes = os::from_hex(value.get<std::string>()).value();
    Array out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

// The path is derived from __FILE__, so the vector file must still be where the compiler saw this
// source when the tests run. A function that returns a value cannot use ASSERT_TRUE, so a missing
// file is only recorded here; json::parse then throws on the unreadable stream and ends the
// calling test.
json vectors() {
    std::ifstream file(std::filesystem::path(__FILE__).parent_path() / "nip44_vectors.json");
    EXPECT_TRUE(file);
    return json::parse(file);
}

// Both sides derive the published conversation key; with the vector's nonce the payload is
// the published one, and it opens to the text again.
TEST(Nip44, EncryptsAsThePublishedVectors) {
    const json doc = vectors();
    // With an empty list the loop below would pass without checking anything.
    ASSERT_FALSE(doc.at("encrypt_decrypt").empty());
    for (const auto& v : doc.at("encrypt_decrypt")) {
        SCOPED_TRACE(v.at("plaintext").get<std::string>());
        const auto sec1 = hex32<PrivateKey>(v.at("sec1"));
        const auto sec2 = hex32<PrivateKey>(v.at("sec2"));
        // The vectors give two secrets and no public keys, so each side's public key is derived
        // from the other side's secret.
        const auto key = nostr::nip44::conversation_key(sec1, nostr::x_only_public_key(sec2).value()).value();
        EXPECT_EQ(os::to_hex(key), v.at("conversation_key").get<std::string>());
        EXPECT_EQ(key, nostr::nip44::conversation_key(sec2, nostr::x_only_public_key(sec1).value()).value());
        // A fixed nonce makes the payload repeatable. The plain encrypt takes no nonce, so its
        // output could not be compared with a published payload.
        const auto payload = nostr::nip44::encrypt_with_nonce(v.at("plaintext").get<std::string>(), key,
                                                             hex32<nostr::nip44::Nonce>(v.at("nonce")));
        // Stops the test before *payload is read. The error after << is evaluated only when the
        // assertion fails, which is when there is one.
        ASSERT_TRUE(payload.has_value()) << payload.error();
        EXPECT_EQ(*payload, v.at("payload").get<std::string>());
        EXPECT_EQ(nostr::nip44::decrypt(*payload, key).value(), v.at("plaintext").get<std::string>());
    }
    // The longest texts, up to the 65,535-byte limit, checked by their hashes.
    for (const auto& v : doc.at("encrypt_decrypt_long_msg")) {
        std::string text;
        // The file stores a long text as a short pattern and a repeat count.
        for (int i = 0; i < v.at("repeat").get<int>(); ++i) text += v.at("pattern").get<std::string>();
        EXPECT_EQ(os::to_hex(os::sha256(os::bytes_of(text))), v.at("plaintext_sha256").get<std::string>());
        const auto key = hex32<nostr::nip44::ConversationKey>(v.at("conversation_key"));
        const auto payload = nostr::nip44::encrypt_with_nonce(text, key, hex32<nostr::nip44::Nonce>(v.at("nonce"))).value();
        EXPECT_EQ(os::to_hex(os::sha256(os::bytes_of(payload))), v.at("payload_sha256").get<std::string>());
        EXPECT_EQ(nostr::nip44::decrypt(payload, key).value(), text);
    }
    // Each pair holds a text length and the padded length it must give.
    for (const auto& pair : doc.at("calc_padded_len")) {
        EXPECT_EQ(nostr::nip44::padded_length(pair[0].get<std::size_t>()), pair[1].get<std::size_t>()) << pair;
    }
}

// Covers three refusals: payloads that must not open, key pairs that must give no conversation
// key, and texts whose length may not be encrypted.
TEST(Nip44, RefusesWhatThePublishedVectorsRefuse) {
    const json doc = vectors();
    for (const auto& v : doc.at("invalid_decrypt")) {
        SCOPED_TRACE(v.at("note").get<std::string>());
        const auto opened = nostr::nip44::decrypt(v.at("payload").get<std::string>(),
                                                  hex32<nostr::nip44::ConversationKey>(v.at("conversation_key")));
        ASSERT_FALSE(opened.has_value()) << *opened;
        EXPECT_EQ(opened.error(), v.at("error").get<std::string>());
    }
    for (const auto& v : doc.at("invalid_conversation_key")) {
        SCOPED_TRACE(v.at("note").get<std::string>());
        EXPECT_FALSE(nostr::nip44::conversation_key(hex32<PrivateKey>(v.at("sec1")), hex32<PublicKey>(v.at("pub2"))));
    }
    // One arbitrary key serves each length, since the expected error concerns the text alone.
    nostr::nip44::ConversationKey key{};
    key[0] = 1;
    for (const auto& length : doc.at("encrypt_msg_lengths")) {
        EXPECT_EQ(nostr::nip44::encrypt(std::string(length.get<std::size_t>(), 'x'), key).error(), "invalid plaintext length")
            << length;
    }
}

TEST(Nip44, PayloadsAreFreshAndBoundToTheirKey) {
    PrivateKey a{}, b{}, c{};
    // Only the last byte is set, so the secrets are the big-endian numbers 7, 9 and 11: small,
    // valid and different.
    a[31] = 7; b[31] = 9; c[31] = 11;
    const auto key = nostr::nip44::conversation_key(a, nostr::x_only_public_key(b).value()).value();
    const auto other = nostr::nip44::conversation_key(a, nostr::x_only_public_key(c).value()).value();
    const auto first = nostr::nip44::encrypt("pay_invoice", key).value();
    EXPECT_NE(first, nostr::nip44::encrypt("pay_invoice", key).value()) << "a nonce was used twice";
    // The wrong key has to show up as a failed MAC, not as garbled text.
    EXPECT_EQ(nostr::nip44::decrypt(first, other).error(), "invalid MAC");
}

// The id of a fixed event, worked out with another JSON writer (Python's, compact, UTF-8
// kept): quotes, backslashes, control characters and text outside ASCII are serialised as
// every relay does.
TEST(NostrEvent, IdIsTheHashOfTheCanonicalSerialisation) {
    // The event has neither id nor signature, as the id is computed from these five fields alone.
    // The C++ escapes put real control characters and UTF-8 bytes into the content. A \x escape
    // takes in each hex digit that follows it, so keep the spaces after them.
    const json event = {{"pubkey", "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"},
                        {"created_at", 1700000000},
                        {"kind", 23194},
                        {"tags", json::array({json::array({"p", "1234"}), json::array({"e", "ab", "wss://relay.example"})})},
                        {"content", "line one\nsays \"hi\" \\ tab\there \xc3\xa9 \xf0\x9f\x8d\x95 \x01 / end"}};
    EXPECT_EQ(nostr::event_id(event).value(), "dfa6186e7dffb714006457f6953e24b0b31116b9f424775861b97a93f84798e1");
}

// Signs one event, then changes one field at a time while the others keep their signed values. The
// error text tells which check caught the change.
TEST(NostrEvent, SignedEventsVerifyAndEveryChangeIsCaught) {
    PrivateKey secret{};
    secret[31] = 3;
    const json unsigned_event = {{"created_at", 1700000000}, {"kind", 13194}, {"tags", json::array()},
                                 {"content", "pay_invoice get_balance"}};
    const json event = nostr::sign_event(unsigned_event, secret).value();
    // The unsigned event names no author; signing adds the public key that belongs to the secret.
    EXPECT_EQ(event.at("pubkey"), os::to_hex(nostr::x_only_public_key(secret).value()));
    ASSERT_TRUE(nostr::verify_event(event).has_value()) << nostr::verify_event(event).error();

    struct Case {
        const char* what;
        json change;
        const char* error;
    };
    // Another author breaks both the id and the signature, so the expected text shows that the id
    // is compared first. The changed signature leaves the id right and gets as far as the
    // signature check. The last three are refused for their form: 64 letters A have the right
    // length but the wrong case, and the byte 0xff cannot occur in UTF-8.
    const Case cases[] = {
        {"content", {{"content", "pay_invoice"}}, "event id does not match its content"},
        {"kind", {{"kind", 1}}, "event id does not match its content"},
        {"another author", {{"pubkey", "c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5"}},
         "event id does not match its content"},
        {"signature", {{"sig", std::string(128, '1')}}, "invalid signature"},
        {"tags of numbers", {{"tags", json::array({json::array({1})})}}, "invalid event: tags"},
        {"upper-case id", {{"id", std::string(64, 'A')}}, "invalid event: id"},
        {"text that is not UTF-8", {{"content", "\xff"}}, "invalid event: text that is not UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json changed = event;
        // Overwrites the field in a copy, so each case starts from the intact event.
        changed.update(c.change);
        const auto checked = nostr::verify_event(changed);
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error(), c.error);
    }
    // A signature over the right id by another key is refused too.
    PrivateKey other{};
    // The id covers the author, so signing with this key gives another id. Putting the first
    // event's author and id back makes the id check pass and leaves only the signature wrong.
    // Unlike the row of ones above, this is a real signature.
    other[31] = 5;
    json forged = nostr::sign_event(unsigned_event, other).value();
    forged["pubkey"] = event["pubkey"];
    forged["id"] = event["id"];
    EXPECT_EQ(nostr::verify_event(forged).error(), "invalid signature");
}

}  // namespace
}  // namespace qv
