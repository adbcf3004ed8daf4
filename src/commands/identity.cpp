#include "commands/identity.h"

#include "commands/nostr_keys.h"

namespace qv {

namespace {

Result record(std::expected<nostr::Identity, std::string> identity) {
    if (!identity) return std::unexpected(std::move(identity.error()));
    return json{{"nsec", std::move(identity->nsec)},
                {"npub", std::move(identity->npub)},
                {"mnemonic", std::move(identity->mnemonic)}};
}

}  // namespace

void register_identity_commands(CommandTable& table) {
    table.add({
        .name = "generate_nostr_keys",
        .mode = Mode::Sync,
        .args = {},
        .body = [](const json&, CallContext&) -> Result {
            return record(nostr::generate_identity());
        },
    });
    table.add({
        .name = "derive_identity_from_nsec",
        .mode = Mode::Sync,
        .args = {{"nsec", ArgType::Text}},
        .body = [](const json& args, CallContext&) -> Result {
            return record(nostr::identity_from_nsec(args.at("nsec").get_ref<const std::string&>()));
        },
    });
}

}  // namespace qv
