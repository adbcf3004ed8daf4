// The process's one secp256k1 context, shared by key derivation, signatures and ECDH.
#pragma once

#include <secp256k1.h>

namespace qv::nostr {

// Created and blinded on first use; only read afterwards, which the library allows from
// several threads at once.
const secp256k1_context* secp_context();

}  // namespace qv::nostr
