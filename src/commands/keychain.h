#pragma once

#include <chrono>

#include "bridge/command_table.h"
#include "os/credential_store.h"

namespace qv {

// What a credential call answers when the store has not answered within its limit.
inline constexpr const char* kKeyringTimeoutText = "The keyring did not answer: is it locked?";

// The keyring service under which Wallet Connect keeps each connection's service key (one
// account per connection). Those keys are the program's own: the page's keychain commands
// refuse this service with kProgramOwnServiceText before the store is asked.
inline constexpr const char* kWalletConnectKeyringService = "app.quenvik.desktop.wallet-connect";
inline constexpr const char* kProgramOwnServiceText = "Quenvik keeps the keys of this service to itself";

// The event that tells the page how a credential call ended after the page had already
// been told kKeyringTimeoutText: {service, account, operation, ok, error}. `operation` is
// "set", "create", "get", "delete" or "list" (whose `account` is the prefix asked for);
// `error` is null when `ok` is true. A read's value is never sent with it.
inline constexpr const char* kKeychainLateOutcomeEvent = "keychain-late-outcome";

// keychain_set, keychain_create, keychain_get, keychain_delete and keychain_list: the
// page's secrets in the desktop credential store. keychain_create stores only when nothing
// is stored under the name, locked or not; keychain_list answers the sorted account names
// of a service that begin with a prefix. They are Ordered commands: never on the main
// thread, one at a time in the order the page made them (a set is seen by the next get),
// failing with kKeyringTimeoutText when the store has not answered within `limit`, for
// example while an unlock prompt waits or when the Secret Service never replies. A call
// given up that way never starts if it had not; one already running changes nothing it had
// not begun to change, and its outcome reaches the page as kKeychainLateOutcomeEvent.
// `store` must outlive the table and every call still running.
void register_keychain_commands(CommandTable& table, os::CredentialStore& store,
                                std::chrono::milliseconds limit);

}  // namespace qv
