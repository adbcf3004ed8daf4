#pragma once

#include "bridge/command_table.h"
#include "os/credential_store.h"

namespace qv {

// keychain_set, keychain_get and keychain_delete: the page's secrets in the desktop
// credential store. `store` must outlive the table.
void register_keychain_commands(CommandTable& table, os::CredentialStore& store);

}  // namespace qv
