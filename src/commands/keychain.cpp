#include "commands/keychain.h"

namespace qv {

namespace {

const std::vector<ArgSpec> kEntryArgs = {{"service", ArgType::Text}, {"key", ArgType::Text}};

using EntryPtr = std::unique_ptr<os::CredentialEntry>;

// The page names an entry by `service` and `key`; `key` is the store's account. Opening is
// a step of its own so a name the store cannot hold fails before anything is touched.
std::expected<EntryPtr, std::string> open_entry(os::CredentialStore& store, const json& args) {
    auto entry = store.open(args.at("service").get_ref<const std::string&>(),
                            args.at("key").get_ref<const std::string&>());
    if (!entry) return std::unexpected(std::move(entry.error().message));
    return std::move(*entry);
}

}  // namespace

void register_keychain_commands(CommandTable& table, os::CredentialStore& store) {
    auto set_args = kEntryArgs;
    set_args.push_back({"value", ArgType::Text});
    table.add({
        .name = "keychain_set",
        .mode = Mode::Sync,
        .args = std::move(set_args),
        .body = [&store](const json& args, CallContext&) -> Result {
            auto entry = open_entry(store, args);
            if (!entry) return std::unexpected(entry.error());
            auto stored = (*entry)->set(args.at("value").get_ref<const std::string&>());
            if (!stored) return std::unexpected(std::move(stored.error().message));
            return json(nullptr);
        },
    });
    table.add({
        .name = "keychain_get",
        .mode = Mode::Sync,
        .args = kEntryArgs,
        .body = [&store](const json& args, CallContext&) -> Result {
            auto entry = open_entry(store, args);
            if (!entry) return std::unexpected(entry.error());
            auto value = (*entry)->get();
            if (!value) return std::unexpected(std::move(value.error().message));
            return json(std::move(*value));
        },
    });
    table.add({
        .name = "keychain_delete",
        .mode = Mode::Sync,
        .args = kEntryArgs,
        .body = [&store](const json& args, CallContext&) -> Result {
            auto entry = open_entry(store, args);
            if (!entry) return std::unexpected(entry.error());
            auto removed = (*entry)->remove();
            if (!removed) return std::unexpected(std::move(removed.error().message));
            return json(nullptr);
        },
    });
}

}  // namespace qv
