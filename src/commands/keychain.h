#pragma once

#include <chrono>

#include "bridge/command_table.h"
#include "os/credential_store.h"

namespace qv {

// What a credential call answers when the store has not answered within its limit.
inline constexpr const char* kKeyringTimeoutText = "The keyring did not answer: is it locked?";

// keychain_set, keychain_get and keychain_delete: the page's secrets in the desktop
// credential store. They are Ordered commands: never on the main thread, one at a time in
// the order the page made them (a set is seen by the next get), failing with
// kKeyringTimeoutText when the store has not answered within `limit`, for example while an
// unlock prompt waits or when the Secret Service never replies. `store` must outlive the
// table and every call still running.
void register_keychain_commands(CommandTable& table, os::CredentialStore& store,
                                std::chrono::milliseconds limit);

}  // namespace qv
