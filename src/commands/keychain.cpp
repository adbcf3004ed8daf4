#include "commands/keychain.h"

#include <memory>
#include <type_traits>


namespace qv {

namespace {

// The page names an entry by `service` and `key`; `key` is the store's account. Opening is
// a step of its own so a name the store cannot hold fails before anything is touched. The
// answer is null for operations without a value, else the value.
template <typename Operation>
Result with_entry(os::CredentialStore& store, const json& args, Operation operation) {
    auto entry = store.open(args.at("service").get_ref<const std::string&>(),
                            args.at("key").get_ref<const std::string&>());
    if (!entry) return std::unexpected(std::move(entry.error().message));
    auto done = operation(**entry);
    if (!done) return std::unexpected(std::move(done.error().message));
    if constexpr (std::is_void_v<typename decltype(done)::value_type>) {
        return json(nullptr);
    } else {
        return json(std::move(*done));
    }
}

}  // namespace

void register_keychain_commands(CommandTable& table, os::CredentialStore& store,
                                std::chrono::milliseconds limit) {
    table.add({
        .name = "keychain_set",
        .mode = Mode::Ordered,
        .args = {{"service", ArgType::Text}, {"key", ArgType::Text}, {"value", ArgType::Text}},
        .body = [&store](const json& args, CallContext&) -> Result {
            return with_entry(store, args, [&](os::CredentialEntry& entry) {
                return entry.set(args.at("value").get_ref<const std::string&>());
            });
        },
        .limit = limit,
        .limit_text = kKeyringTimeoutText,
    });
    table.add({
        .name = "keychain_get",
        .mode = Mode::Ordered,
        .args = {{"service", ArgType::Text}, {"key", ArgType::Text}},
        .body = [&store](const json& args, CallContext&) -> Result {
            return with_entry(store, args, [](os::CredentialEntry& entry) { return entry.get(); });
        },
        .limit = limit,
        .limit_text = kKeyringTimeoutText,
    });
    table.add({
        .name = "keychain_delete",
        .mode = Mode::Ordered,
        .args = {{"service", ArgType::Text}, {"key", ArgType::Text}},
        .body = [&store](const json& args, CallContext&) -> Result {
            return with_entry(store, args, [](os::CredentialEntry& entry) { return entry.remove(); });
        },
        .limit = limit,
        .limit_text = kKeyringTimeoutText,
    });
}

}  // namespace qv
