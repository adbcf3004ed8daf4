// A restore reads whatever file or text the user chose. Without a passphrase no scrypt
// runs, so every path up to the key derivation is reached quickly: nothing may crash, an
// encrypted backup or an ncryptsec never opens without its passphrase, and whatever opens
// gives a valid nsec whose npub is the one answered.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "commands/backup.h"
#include "commands/nip49.h"
#include "commands/nostr_keys.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto opened = qv::open_restore_input(text, "")) {
        FUZZ_CHECK(opened->source != qv::RestoreSource::EncryptedBackup);
        FUZZ_CHECK(opened->source != qv::RestoreSource::Ncryptsec);
        const auto identity = qv::nostr::identity_from_nsec(opened->secrets.nsec);
        FUZZ_CHECK(identity && identity->npub == opened->npub);
        for (const auto* words : {&opened->secrets.ark_seed, &opened->secrets.node_seed, &opened->secrets.identity_seed}) {
            FUZZ_CHECK(words->empty() || qv::nostr::validate_mnemonic(*words).has_value());
        }
    }

    // An envelope that parses never asks scrypt for more than the limit allows.
    if (const auto envelope = qv::nip49::parse(text)) FUZZ_CHECK(envelope->log_n <= qv::nip49::kMaxLogN);
    return 0;
}
