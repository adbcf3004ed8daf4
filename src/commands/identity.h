#pragma once

#include "bridge/command_table.h"

namespace qv {

// generate_nostr_keys and derive_identity_from_nsec: the page's fallback when its own key
// module is not there.
void register_identity_commands(CommandTable& table);

}  // namespace qv
