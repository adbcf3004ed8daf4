#include "commands/keychain.h"

#include <memory>
#include <optional>
#include <type_traits>

namespace qv {

namespace {

// The page names an entry by `service` and `key`; `key` is the store's account. Opening is
// a step of its own so a name the store cannot hold fails before anything is touched. The
// answer is null for operations without a value, else the value.
// The keys the program keeps for itself are not the page's to read, replace or delete.
std::optional<std::string> refused_service(const json& args) {
    if (args.at("service").get_ref<const std::string&>() == kWalletConnectKeyringService) {
        return std::string(kProgramOwnServiceText);
    }
    return std::nullopt;
}

template <typename Operation>
Result with_entry(os::CredentialStore& store, const json& args, Operation operation) {
    if (auto refused = refused_service(args)) return std::unexpected(std::move(*refused));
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

// Tells the page how a call ended that was still running when the page was told it had
// failed: the page then reads the entry back instead of trusting its own rollback. The
// value read is never part of it, so no secret travels in an event.
auto late_outcome_for(std::string operation) {
    return [operation = std::move(operation)](const json& args, const Result& late, EventEmitter& events) {
        json payload = json::object();
        payload["service"] = args.at("service");
        payload["account"] = args.contains("key") ? args.at("key") : args.at("prefix");
        payload["operation"] = operation;
        payload["ok"] = late.has_value();
        payload["error"] = late.has_value() ? json(nullptr) : json(late.error());
        events.emit(kKeychainLateOutcomeEvent, std::move(payload));
    };
}

}  // namespace

void register_keychain_commands(CommandTable& table, os::CredentialStore& store,
                                std::chrono::milliseconds limit) {
    const std::vector<ArgSpec> entry_args = {{"service", ArgType::Text}, {"key", ArgType::Text}};
    const std::vector<ArgSpec> value_args = {
        {"service", ArgType::Text}, {"key", ArgType::Text}, {"value", ArgType::Text}};
    table.add({
        .name = "keychain_set",
        .mode = Mode::Ordered,
        .args = value_args,
        .body = [&store](const json& args, CallContext& context) -> Result {
            return with_entry(store, args, [&](os::CredentialEntry& entry) {
                return entry.set(args.at("value").get_ref<const std::string&>(), context.stop);
            });
        },
        .limit = limit,
        .limit_text = kKeyringTimeoutText,
        .late_outcome = late_outcome_for("set"),
    });
    table.add({
        .name = "keychain_create",
        .mode = Mode::Ordered,
        .args = value_args,
        .body = [&store](const json& args, CallContext& context) -> Result {
            return with_entry(store, args, [&](os::CredentialEntry& entry) {
                return entry.create(args.at("value").get_ref<const std::string&>(), context.stop);
            });
        },
        .limit = limit,
        .limit_text = kKeyringTimeoutText,
        .late_outcome = late_outcome_for("create"),
    });
    table.add({
        .name = "keychain_get",
        .mode = Mode::Ordered,
        .args = entry_args,
        .body = [&store](const json& args, CallContext& context) -> Result {
            return with_entry(store, args, [&](os::CredentialEntry& entry) { return entry.get(context.stop); });
        },
        .limit = limit,
        .limit_text = kKeyringTimeoutText,
        .late_outcome = late_outcome_for("get"),
    });
    table.add({
        .name = "keychain_delete",
        .mode = Mode::Ordered,
        .args = entry_args,
        .body = [&store](const json& args, CallContext& context) -> Result {
            return with_entry(store, args, [&](os::CredentialEntry& entry) { return entry.remove(context.stop); });
        },
        .limit = limit,
        .limit_text = kKeyringTimeoutText,
        .late_outcome = late_outcome_for("delete"),
    });
    table.add({
        .name = "keychain_list",
        .mode = Mode::Ordered,
        .args = {{"service", ArgType::Text}, {"prefix", ArgType::Text}},
        .body = [&store](const json& args, CallContext&) -> Result {
            if (auto refused = refused_service(args)) return std::unexpected(std::move(*refused));
            auto accounts = store.list(args.at("service").get_ref<const std::string&>(),
                                       args.at("prefix").get_ref<const std::string&>());
            if (!accounts) return std::unexpected(std::move(accounts.error().message));
            return json(std::move(*accounts));
        },
        .limit = limit,
        .limit_text = kKeyringTimeoutText,
        .late_outcome = late_outcome_for("list"),
    });
}

}  // namespace qv
