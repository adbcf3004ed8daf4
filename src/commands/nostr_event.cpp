#include "commands/nostr_event.h"

#include <array>

#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include "commands/secp_context.h"
#include "os/crypto.h"

namespace qv::nostr {

namespace {

bool is_lower_hex(const nlohmann::json& value, std::size_t bytes) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() != bytes * 2) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::expected<void, std::string> check_fields(const nlohmann::json& event) {
    if (!event.is_object()) return std::unexpected("invalid event: not an object");
    if (!is_lower_hex(event.value("pubkey", nlohmann::json()), 32)) return std::unexpected("invalid event: pubkey");
    const auto created = event.find("created_at");
    if (created == event.end() || !created->is_number_integer() || created->get<std::int64_t>() < 0) {
        return std::unexpected("invalid event: created_at");
    }
    const auto kind = event.find("kind");
    if (kind == event.end() || !kind->is_number_integer() || kind->get<std::int64_t>() < 0 ||
        kind->get<std::int64_t>() > 65535) {
        return std::unexpected("invalid event: kind");
    }
    const auto tags = event.find("tags");
    if (tags == event.end() || !tags->is_array()) return std::unexpected("invalid event: tags");
    for (const auto& tag : *tags) {
        if (!tag.is_array()) return std::unexpected("invalid event: tags");
        for (const auto& item : tag) {
            if (!item.is_string()) return std::unexpected("invalid event: tags");
        }
    }
    const auto content = event.find("content");
    if (content == event.end() || !content->is_string()) return std::unexpected("invalid event: content");
    return {};
}

std::expected<std::array<std::uint8_t, 32>, std::string> id_bytes(const nlohmann::json& event) {
    if (auto checked = check_fields(event); !checked) return std::unexpected(checked.error());
    const nlohmann::json canonical = nlohmann::json::array(
        {0, event["pubkey"], event["created_at"], event["kind"], event["tags"], event["content"]});
    std::string serialised;
    try {
        // Compact, UTF-8 kept as it is, and only the escapes JSON requires.
        serialised = canonical.dump();
    } catch (const nlohmann::json::exception&) {
        return std::unexpected("invalid event: text that is not UTF-8");
    }
    return os::sha256(os::bytes_of(serialised));
}

}  // namespace

std::expected<std::string, std::string> event_id(const nlohmann::json& event) {
    auto id = id_bytes(event);
    if (!id) return std::unexpected(id.error());
    return os::to_hex(*id);
}

std::expected<nlohmann::json, std::string> sign_event(nlohmann::json event, const PrivateKey& secret) {
    if (!event.is_object()) return std::unexpected("invalid event: not an object");
    secp256k1_keypair keypair;
    if (secp256k1_keypair_create(secp_context(), &keypair, secret.data()) != 1) {
        return std::unexpected("invalid secret key: outside of range");
    }
    auto public_key = x_only_public_key(secret);
    if (!public_key) return std::unexpected(public_key.error());
    event["pubkey"] = os::to_hex(*public_key);
    auto id = id_bytes(event);
    if (!id) return std::unexpected(id.error());
    std::array<std::uint8_t, 32> aux{};
    if (auto drawn = os::random_bytes(aux); !drawn) return std::unexpected(drawn.error());
    std::array<std::uint8_t, 64> signature{};
    const int signed_ok = secp256k1_schnorrsig_sign32(secp_context(), signature.data(), id->data(), &keypair, aux.data());
    os::wipe({reinterpret_cast<std::uint8_t*>(&keypair), sizeof keypair});
    if (signed_ok != 1) return std::unexpected("the event could not be signed");
    event["id"] = os::to_hex(*id);
    event["sig"] = os::to_hex(signature);
    return event;
}

std::expected<void, std::string> verify_event(const nlohmann::json& event) {
    auto id = id_bytes(event);
    if (!id) return std::unexpected(id.error());
    if (!is_lower_hex(event.value("id", nlohmann::json()), 32)) return std::unexpected("invalid event: id");
    if (!is_lower_hex(event.value("sig", nlohmann::json()), 64)) return std::unexpected("invalid event: sig");
    if (event["id"].get_ref<const std::string&>() != os::to_hex(*id)) {
        return std::unexpected("event id does not match its content");
    }
    const auto key = os::from_hex(event["pubkey"].get_ref<const std::string&>());
    const auto signature = os::from_hex(event["sig"].get_ref<const std::string&>());
    secp256k1_xonly_pubkey author;
    if (!key || !signature || secp256k1_xonly_pubkey_parse(secp_context(), &author, key->data()) != 1) {
        return std::unexpected("invalid signature");
    }
    if (secp256k1_schnorrsig_verify(secp_context(), signature->data(), id->data(), id->size(), &author) != 1) {
        return std::unexpected("invalid signature");
    }
    return {};
}

}  // namespace qv::nostr
