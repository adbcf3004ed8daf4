#pragma once

#include <ctime>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/command_table.h"
#include "os/credential_store.h"

namespace qv {

// The name of one identity backup in the Downloads folder, from the local time it was made:
// "quenvik-backup-YYYY-MM-DD-HHMMSS.txt". `counter` 0 is the plain name; a later try for
// the same second (the name was taken) gets "-2", "-3"... before the extension.
std::string backup_file_name(const std::tm& local_time, int counter);

// Where the backup command reads the time from; tests pass a fixed clock.
using BackupClock = std::function<std::time_t()>;

// ---- the backup file ------------------------------------------------------------------------
//
// An encrypted backup is UTF-8 text, one "name: value" field a line after a first line that
// says what the file is:
//
//   Quenvik encrypted backup 1 (read it with Quenvik: "Restore from backup")
//   npub: npub1…                  the identity's public key, in the clear
//   nsec: ncryptsec1…             the private key, encrypted as NIP-49 describes
//   identity-seed: <hex>          the identity's NIP-06 words, when it has them
//   ark-seed: <hex>               the Ark wallet's seed words, when there is a wallet
//   node-seed: <hex>              the local node's seed words, when it has one
//
// The ncryptsec's salt and log_n give the one key for the whole file; each <hex> field is a
// 24-byte nonce followed by the XChaCha20-Poly1305 ciphertext and tag of the words, with
// "quenvik-backup-1 " and the field's name as associated data. Fields that are absent hold
// nothing. A backup made without a passphrase is the plain text of earlier versions, with
// the node's seed words on a line of their own.

inline constexpr const char* kEncryptedBackupFirstLine =
    "Quenvik encrypted backup 1 (read it with Quenvik: \"Restore from backup\")";

// The secrets one backup carries. Absent ones are empty.
struct BackupSecrets {
    std::string nsec;
    std::string identity_seed;
    std::string ark_seed;
    std::string node_seed;
    BackupSecrets() = default;
    BackupSecrets(const BackupSecrets&) = default;
    BackupSecrets& operator=(const BackupSecrets&) = default;
    BackupSecrets(BackupSecrets&&) = default;
    BackupSecrets& operator=(BackupSecrets&&) = default;
    ~BackupSecrets();
};

// The encrypted backup text; `secrets.nsec` must be a valid nsec.
std::expected<std::string, std::string> compose_encrypted_backup(const BackupSecrets& secrets,
                                                                 std::string_view passphrase, int log_n);

// The plain backup text of earlier versions plus the node's seed line.
std::expected<std::string, std::string> compose_plain_backup(const BackupSecrets& secrets);

// What the user handed to "Restore from backup".
enum class RestoreSource { EncryptedBackup, PlainBackup, Ncryptsec, Nsec, IdentitySeed };

struct Restorable {
    RestoreSource source = RestoreSource::Nsec;
    std::string npub;
    BackupSecrets secrets;
};

// Opens a backup file's text, an ncryptsec (with the passphrase), an nsec or the identity's
// seed words. Every fault is a text for the user and nothing is half-opened: a wrong
// passphrase, a damaged file and a file that is no backup of this program each say so.
std::expected<Restorable, std::string> open_restore_input(std::string_view text, std::string_view passphrase);

// ---- the local node's seed -----------------------------------------------------------------

enum class NodeSeedOutcome {
    Written,     // the node had no seed, or an empty wallet whose seed was set aside
    Unchanged,   // the node already had these words
    KeptFunds,   // the node's wallet holds funds or has history: nothing was changed
};

// What the user is told when the node on this computer already holds funds or has history.
inline constexpr const char* kNodeKeptFundsText =
    "The node on this computer already has funds or payments, so its seed was kept and the node "
    "seed from the backup was not written. Move those funds out first, then restore again.";

// The local node's seed file and the node around it.
class NodeSeedKeeper {
public:
    virtual ~NodeSeedKeeper() = default;
    // The node's seed words, or nothing when it has made none yet.
    virtual std::expected<std::optional<std::string>, std::string> read() = 0;
    // Puts `words` in place of the node's seed when the node's wallet is empty (no balance,
    // no channel, no payment): the node is stopped, its seed kept under a dated name, the
    // new one written, and the node started again. A wallet with funds keeps its seed.
    virtual std::expected<NodeSeedOutcome, std::string> restore(std::string_view words) = 0;
};

// Where the backup commands find the secrets.
struct BackupSettings {
    os::CredentialStore* store = nullptr;
    // The page's credential-store service and the accounts it keeps the secrets under.
    std::string service = "app.quenvik.desktop";
    NodeSeedKeeper* node = nullptr;
    BackupClock clock{};
    // Where archive names take their milliseconds from; tests pass a fixed clock.
    std::function<long long()> millis{};
};

// save_backup_text: writes the backup text to a new file of its own in the Downloads
// folder, owner-only, and never replaces an earlier backup or any other file.
void register_backup_commands(CommandTable& table, BackupClock clock = {});

// make_backup, inspect_backup, restore_backup, export_ncryptsec, identity_from_ncryptsec
// and node_seed_words: the backup is put together from the credential store and the node's
// folder here, so its secrets never pass through the page.
void register_restore_commands(CommandTable& table, BackupSettings settings);

inline constexpr const char* kIdentityAccount = "identity-private";
inline constexpr const char* kArkSeedAccount = "bark-mnemonic";
inline constexpr const char* kIdentityArchivePrefix = "nostrIdentityArchive_";
inline constexpr const char* kArkSeedArchivePrefix = "barkMnemonicArchive_";

}  // namespace qv
