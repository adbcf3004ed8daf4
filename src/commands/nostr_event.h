// Signed Nostr events: the id is the SHA-256 of the event's canonical serialisation
// ([0, pubkey, created_at, kind, tags, content] as compact JSON), signed with a BIP-340
// Schnorr signature by the key named in `pubkey`.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/nostr_keys.h"

namespace qv::nostr {

// The id of an event with these fields, in lower-case hex. Errors: "invalid event: …" for a
// field of the wrong type, a tag that is not an array of strings, or text that is not UTF-8.
std::expected<std::string, std::string> event_id(const nlohmann::json& event);

// Fills `pubkey`, `id` and `sig` of an event holding created_at, kind, tags and content.
std::expected<nlohmann::json, std::string> sign_event(nlohmann::json event, const PrivateKey& secret);

// Checks an event as a relay or client must before trusting it: its fields, that `id` is
// the id of its content and that `sig` is its author's signature of that id. Errors:
// "invalid event: …", "event id does not match its content", "invalid signature".
std::expected<void, std::string> verify_event(const nlohmann::json& event);

}  // namespace qv::nostr
