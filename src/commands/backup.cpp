#include "commands/backup.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <system_error>
#include <vector>

#include "commands/nip49.h"
#include "commands/nostr_keys.h"
#include "net/utf8.h"
#include "os/crypto.h"
#include "os/files.h"

namespace qv {

namespace {

// A folder full of backups of the same second is not a case to serve: after this many
// names the command gives up rather than loop.
constexpr int kMaxNamesPerSecond = 1000;

}  // namespace

std::string backup_file_name(const std::tm& t, int counter) {
    std::array<char, 64> stamp{};
    std::snprintf(stamp.data(), stamp.size(), "%04d-%02d-%02d-%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    std::string name = std::string("quenvik-backup-") + stamp.data();
    if (counter > 0) name += "-" + std::to_string(counter + 1);
    return name + ".txt";
}

void register_backup_commands(CommandTable& table, BackupClock clock) {
    if (!clock) clock = [] { return std::time(nullptr); };
    table.add({
        .name = "save_backup_text",
        .mode = Mode::Sync,
        .args = {{"contents", ArgType::Text}},
        .body = [clock](const json& args, CallContext&) -> Result {
            const auto dir = os::downloads_dir();
            std::error_code error;
            std::filesystem::create_directories(dir, error);
            if (error) return std::unexpected(dir.string() + ": " + error.message());
            const std::time_t now = clock();
            std::tm local{};
            localtime_r(&now, &local);
            const auto& contents = args.at("contents").get_ref<const std::string&>();
            for (int counter = 0; counter < kMaxNamesPerSecond; ++counter) {
                const auto path = dir / backup_file_name(local, counter);
                // The text holds a private key: only its owner may read it. Every backup
                // keeps its own file, so an older one (perhaps of another identity) is
                // never lost to a newer one.
                auto created = os::create_file_atomically(path, contents, 0600);
                if (!created) return std::unexpected(created.error());
                if (*created == os::CreateOutcome::Created) return json(path.string());
            }
            return std::unexpected(dir.string() + ": no free name for another backup of this second");
        },
    });
}


// ---- the backup file ------------------------------------------------------------------------

namespace {

constexpr const char* kPlainFirstLine = "Quenvik Identity Backup";
constexpr const char* kPlainArkPrefix = "bark wallet seed (BIP39): ";
constexpr const char* kPlainNodePrefix = "node wallet seed (BIP39): ";
constexpr const char* kPlainArkMissing = "(not yet generated — open the Wallet tab once)";
constexpr const char* kPlainNodeMissing = "(none yet — the node makes it at its first start)";
constexpr const char* kPlainWarning =
    "KEEP THIS SAFE. Anyone with your nsec controls your Nostr identity, and anyone with the Bark "
    "seed controls your bitcoin.";
constexpr const char* kSealLabelPrefix = "quenvik-backup-1 ";

constexpr const char* kWrongPassphraseText = "Wrong passphrase: this backup could not be opened with it.";
constexpr const char* kNeedPassphraseText = "This backup is encrypted: enter the passphrase it was made with.";
constexpr const char* kForeignText =
    "This is not a Quenvik backup. Choose a file that Quenvik made with \"Make Backup\", or paste an "
    "ncryptsec, an nsec or the identity's seed words.";
constexpr const char* kDamagedPrefix = "This backup file is damaged: ";

struct SealedField {
    const char* name;
    std::string BackupSecrets::*member;
};
constexpr SealedField kSealedFields[] = {
    {"identity-seed", &BackupSecrets::identity_seed},
    {"ark-seed", &BackupSecrets::ark_seed},
    {"node-seed", &BackupSecrets::node_seed},
};

void wipe_text(std::string& text) {
    os::wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
    text.clear();
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start <= text.size();) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// Seed words as the user may have typed them: any white space between, any case.
std::string tidy_words(std::string_view text) {
    std::string out;
    bool gap = false;
    for (const char c : net::trim(text)) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            gap = true;
            continue;
        }
        if (gap && !out.empty()) out.push_back(' ');
        gap = false;
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return out;
}

bool looks_like_words(std::string_view text) {
    if (text.empty()) return false;
    return std::ranges::all_of(text, [](char c) { return (c >= 'a' && c <= 'z') || c == ' '; });
}

std::expected<nostr::PrivateKey, std::string> private_key_of(std::string_view nsec) {
    auto decoded = nostr::bech32_decode(net::trim(nsec));
    if (!decoded || decoded->hrp != "nsec" || decoded->data.size() != 32) {
        return std::unexpected("the private key is not a valid nsec");
    }
    nostr::PrivateKey key{};
    std::copy(decoded->data.begin(), decoded->data.end(), key.begin());
    os::wipe(decoded->data);
    return key;
}

// Every scrypt cost is checked before a key is made with it.
std::expected<void, std::string> check_log_n(int log_n) {
    if (log_n < nip49::kMinLogN || log_n > nip49::kMaxLogN) {
        return std::unexpected("The scrypt log_n must be between 1 and " + std::to_string(nip49::kMaxLogN));
    }
    return {};
}

// The npub of an nsec; the private key read on the way is wiped again.
std::expected<std::string, std::string> npub_of(std::string_view nsec) {
    auto secret = private_key_of(nsec);
    if (!secret) return std::unexpected(secret.error());
    auto public_key = nostr::x_only_public_key(*secret);
    os::wipe(*secret);
    if (!public_key) return std::unexpected(public_key.error());
    return nostr::bech32_encode("npub", *public_key);
}

// The nsec as an ncryptsec under `key`; the private key read from it is wiped again.
std::expected<std::string, std::string> ncryptsec_of(std::string_view nsec, const nip49::DerivedKey& key) {
    auto secret = private_key_of(nsec);
    if (!secret) return std::unexpected(secret.error());
    auto ncryptsec = nip49::encrypt(*secret, key);
    os::wipe(*secret);
    return ncryptsec;
}

// The seed words a backup carries must be words a wallet can open.
std::expected<void, std::string> check_words(const BackupSecrets& secrets) {
    for (const auto& field : kSealedFields) {
        const auto& words = secrets.*field.member;
        if (words.empty()) continue;
        if (auto valid = nostr::validate_mnemonic(words); !valid) {
            return std::unexpected(std::string(field.name) + " holds no valid seed words (" + valid.error() + ")");
        }
    }
    return {};
}

// What every opened backup must hold together: seed words that are words, and identity seed
// words (when there are any) that give the identity the backup names.
std::expected<Restorable, std::string> checked(Restorable restorable) {
    if (auto valid = check_words(restorable.secrets); !valid) {
        return std::unexpected(std::string(kDamagedPrefix) + valid.error());
    }
    if (!restorable.secrets.identity_seed.empty()) {
        auto from_words = nostr::identity_from_mnemonic(restorable.secrets.identity_seed);
        if (!from_words || from_words->npub != restorable.npub) {
            return std::unexpected(std::string(kDamagedPrefix) + "its identity seed words give another identity");
        }
    }
    return restorable;
}

std::expected<Restorable, std::string> open_encrypted(std::span<const std::string_view> lines,
                                                      std::string_view passphrase) {
    std::map<std::string, std::string, std::less<>> fields;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto line = net::trim(lines[i]);
        if (line.empty()) continue;
        const auto colon = line.find(": ");
        if (colon == std::string_view::npos) return std::unexpected(std::string(kDamagedPrefix) + "line " + std::to_string(i + 1) + " is not a field");
        std::string name(line.substr(0, colon));
        const bool known = name == "npub" || name == "nsec" ||
                           std::ranges::any_of(kSealedFields, [&](const SealedField& f) { return name == f.name; });
        if (!known) return std::unexpected(std::string(kDamagedPrefix) + "it has an unknown field \"" + name + "\"");
        if (!fields.emplace(name, std::string(net::trim(line.substr(colon + 2)))).second) {
            return std::unexpected(std::string(kDamagedPrefix) + "the field \"" + name + "\" appears twice");
        }
    }
    if (!fields.contains("npub") || !fields.contains("nsec")) {
        return std::unexpected(std::string(kDamagedPrefix) + "its npub or its encrypted key is missing");
    }
    auto envelope = nip49::parse(fields["nsec"]);
    if (!envelope) return std::unexpected(std::string(kDamagedPrefix) + envelope.error());
    if (passphrase.empty()) return std::unexpected(kNeedPassphraseText);
    auto key = nip49::derive_key(passphrase, envelope->log_n, envelope->salt);
    if (!key) return std::unexpected(key.error());
    auto secret = nip49::open(*envelope, *key);
    if (!secret) return std::unexpected(kWrongPassphraseText);

    Restorable restorable;
    restorable.source = RestoreSource::EncryptedBackup;
    restorable.secrets.nsec = nostr::bech32_encode("nsec", *secret);
    auto public_key = nostr::x_only_public_key(*secret);
    os::wipe(*secret);
    if (!public_key) return std::unexpected(std::string(kDamagedPrefix) + public_key.error());
    restorable.npub = nostr::bech32_encode("npub", *public_key);
    if (restorable.npub != fields["npub"]) {
        return std::unexpected(std::string(kDamagedPrefix) + "the npub written in it is not the one its key gives");
    }
    for (const auto& field : kSealedFields) {
        const auto found = fields.find(field.name);
        if (found == fields.end() || found->second.empty()) continue;
        auto sealed = os::from_hex(found->second);
        if (!sealed) return std::unexpected(std::string(kDamagedPrefix) + field.name + ": " + sealed.error());
        auto words = nip49::unseal(*sealed, std::string(kSealLabelPrefix) + field.name, *key);
        if (!words) return std::unexpected(std::string(kDamagedPrefix) + field.name + ": " + words.error());
        restorable.secrets.*field.member = std::move(*words);
    }
    return checked(std::move(restorable));
}

std::expected<Restorable, std::string> open_plain(std::span<const std::string_view> lines) {
    Restorable restorable;
    restorable.source = RestoreSource::PlainBackup;
    std::string npub_written;
    for (const auto& raw : lines) {
        const auto line = net::trim(raw);
        auto value_after = [&](std::string_view prefix) { return std::string(net::trim(line.substr(prefix.size()))); };
        if (line.starts_with("nsec:")) restorable.secrets.nsec = value_after("nsec:");
        else if (line.starts_with("npub:")) npub_written = value_after("npub:");
        else if (line.starts_with("mnemonic:")) restorable.secrets.identity_seed = value_after("mnemonic:");
        else if (line.starts_with(net::trim(kPlainArkPrefix))) restorable.secrets.ark_seed = value_after(net::trim(kPlainArkPrefix));
        else if (line.starts_with(net::trim(kPlainNodePrefix))) restorable.secrets.node_seed = value_after(net::trim(kPlainNodePrefix));
    }
    // The lines that say a seed was not there yet begin with a bracket.
    if (restorable.secrets.ark_seed.starts_with('(')) restorable.secrets.ark_seed.clear();
    if (restorable.secrets.node_seed.starts_with('(')) restorable.secrets.node_seed.clear();
    auto identity = nostr::identity_from_nsec(restorable.secrets.nsec);
    if (!identity) return std::unexpected(std::string(kDamagedPrefix) + "its nsec line: " + identity.error());
    restorable.npub = identity->npub;
    if (!npub_written.empty() && npub_written != restorable.npub) {
        return std::unexpected(std::string(kDamagedPrefix) + "the npub written in it is not the one its key gives");
    }
    return checked(std::move(restorable));
}

}  // namespace

BackupSecrets::~BackupSecrets() {
    wipe_text(nsec);
    wipe_text(identity_seed);
    wipe_text(ark_seed);
    wipe_text(node_seed);
}

std::expected<std::string, std::string> compose_encrypted_backup(const BackupSecrets& secrets,
                                                                 std::string_view passphrase, int log_n) {
    if (passphrase.empty()) return std::unexpected("An encrypted backup needs a passphrase");
    if (auto valid = check_log_n(log_n); !valid) return std::unexpected(valid.error());
    if (auto valid = check_words(secrets); !valid) return std::unexpected("Cannot back up: " + valid.error());
    // The key is read before scrypt runs, so a bad one costs nothing.
    auto npub = npub_of(secrets.nsec);
    if (!npub) return std::unexpected("Cannot back up: " + npub.error());
    auto key = nip49::new_key(passphrase, static_cast<std::uint8_t>(log_n));
    if (!key) return std::unexpected(key.error());
    auto ncryptsec = ncryptsec_of(secrets.nsec, *key);
    if (!ncryptsec) return std::unexpected(ncryptsec.error());
    std::string text = std::string(kEncryptedBackupFirstLine) + "\n";
    text += "npub: " + *npub + "\n";
    text += "nsec: " + *ncryptsec + "\n";
    for (const auto& field : kSealedFields) {
        const auto& words = secrets.*field.member;
        if (words.empty()) continue;
        auto sealed = nip49::seal(words, std::string(kSealLabelPrefix) + field.name, *key);
        if (!sealed) return std::unexpected(sealed.error());
        text += std::string(field.name) + ": " + os::to_hex(*sealed) + "\n";
    }
    return text;
}

std::expected<std::string, std::string> compose_plain_backup(const BackupSecrets& secrets) {
    auto identity = nostr::identity_from_nsec(secrets.nsec);
    if (!identity) return std::unexpected("Cannot back up: " + identity.error());
    std::string text;
    text += std::string(kPlainFirstLine) + "\n\n";
    text += "nsec: " + secrets.nsec + "\n";
    text += "npub: " + identity->npub + "\n";
    text += "mnemonic: " + secrets.identity_seed + "\n";
    text += kPlainArkPrefix + (secrets.ark_seed.empty() ? std::string(kPlainArkMissing) : secrets.ark_seed) + "\n";
    text += kPlainNodePrefix + (secrets.node_seed.empty() ? std::string(kPlainNodeMissing) : secrets.node_seed) + "\n";
    text += "\n";
    text += kPlainWarning;
    return text;
}

std::expected<Restorable, std::string> open_restore_input(std::string_view text, std::string_view passphrase) {
    const auto trimmed = net::trim(text);
    if (trimmed.empty()) return std::unexpected("Choose a backup file, or paste an ncryptsec, an nsec or seed words.");
    const auto lines = lines_of(trimmed);
    const auto first = net::trim(lines.front());
    if (first == kEncryptedBackupFirstLine) return open_encrypted(lines, passphrase);
    if (first.starts_with("Quenvik encrypted backup ")) {
        return std::unexpected("This backup was made by a newer version of Quenvik: update Quenvik to read it.");
    }
    if (first == kPlainFirstLine) return open_plain(lines);
    if (lines.size() == 1 && first.starts_with("ncryptsec1")) {
        if (passphrase.empty()) return std::unexpected("Enter the passphrase this ncryptsec was made with.");
        auto secret = nip49::decrypt(first, passphrase);
        if (!secret) return std::unexpected(secret.error());
        Restorable restorable;
        restorable.source = RestoreSource::Ncryptsec;
        restorable.secrets.nsec = nostr::bech32_encode("nsec", *secret);
        auto public_key = nostr::x_only_public_key(*secret);
        os::wipe(*secret);
        if (!public_key) return std::unexpected(public_key.error());
        restorable.npub = nostr::bech32_encode("npub", *public_key);
        return restorable;
    }
    if (lines.size() == 1 && first.starts_with("nsec1")) {
        auto identity = nostr::identity_from_nsec(first);
        if (!identity) return std::unexpected(identity.error());
        Restorable restorable;
        restorable.source = RestoreSource::Nsec;
        restorable.secrets.nsec = identity->nsec;
        restorable.npub = identity->npub;
        return restorable;
    }
    const std::string words = tidy_words(trimmed);
    if (looks_like_words(words)) {
        auto identity = nostr::identity_from_mnemonic(words);
        if (!identity) return std::unexpected("These seed words cannot be restored: " + identity.error());
        Restorable restorable;
        restorable.source = RestoreSource::IdentitySeed;
        restorable.secrets.nsec = identity->nsec;
        restorable.secrets.identity_seed = identity->mnemonic;
        restorable.npub = identity->npub;
        return restorable;
    }
    return std::unexpected(kForeignText);
}

// ---- the commands ---------------------------------------------------------------------------

namespace {

// Writes `contents` to a new file of its own in the Downloads folder, owner-only, and
// answers its path. An earlier backup (perhaps of another identity) is never replaced.
Result write_new_backup(const BackupClock& clock, std::string_view contents) {
    const auto dir = os::downloads_dir();
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) return std::unexpected(dir.string() + ": " + error.message());
    const std::time_t now = clock();
    std::tm local{};
    localtime_r(&now, &local);
    for (int counter = 0; counter < kMaxNamesPerSecond; ++counter) {
        const auto path = dir / backup_file_name(local, counter);
        auto created = os::create_file_atomically(path, contents, 0600);
        if (!created) return std::unexpected(created.error());
        if (*created == os::CreateOutcome::Created) return json(path.string());
    }
    return std::unexpected(dir.string() + ": no free name for another backup of this second");
}

using Entry = std::unique_ptr<os::CredentialEntry>;

std::expected<Entry, std::string> open_entry(const BackupSettings& settings, std::string_view account) {
    auto entry = settings.store->open(settings.service, account);
    if (!entry) return std::unexpected(entry.error().message);
    return std::move(*entry);
}

// The entry's value, or nothing when nothing is stored under it.
std::expected<std::optional<std::string>, std::string> read_entry(const BackupSettings& settings,
                                                                  std::string_view account) {
    auto entry = open_entry(settings, account);
    if (!entry) return std::unexpected(entry.error());
    auto value = (*entry)->get({});
    if (!value) {
        if (value.error().kind == os::CredentialError::Kind::NoEntry) return std::optional<std::string>{};
        return std::unexpected(value.error().message);
    }
    return std::optional<std::string>(std::move(*value));
}

struct StoredIdentity {
    json record;
    std::string nsec;
    std::string mnemonic;
};

std::expected<std::optional<StoredIdentity>, std::string> read_identity(const BackupSettings& settings) {
    auto text = read_entry(settings, kIdentityAccount);
    if (!text) return std::unexpected("The identity could not be read from the keyring: " + text.error());
    if (!*text) return std::optional<StoredIdentity>{};
    auto record = json::parse(**text, nullptr, false);
    wipe_text(**text);
    if (!record.is_object() || !record.contains("nsec") || !record["nsec"].is_string() ||
        !record["nsec"].get_ref<const std::string&>().starts_with("nsec1")) {
        return std::unexpected("The keyring's identity entry is not a readable key");
    }
    StoredIdentity identity;
    identity.nsec = record["nsec"].get<std::string>();
    if (record.contains("mnemonic") && record["mnemonic"].is_string()) identity.mnemonic = record["mnemonic"].get<std::string>();
    identity.record = std::move(record);
    return std::optional<StoredIdentity>(std::move(identity));
}

std::expected<BackupSecrets, std::string> gather_secrets(const BackupSettings& settings) {
    auto identity = read_identity(settings);
    if (!identity) return std::unexpected(identity.error());
    if (!*identity) return std::unexpected("No identity yet");
    BackupSecrets secrets;
    secrets.nsec = (*identity)->nsec;
    secrets.identity_seed = (*identity)->mnemonic;
    auto ark = read_entry(settings, kArkSeedAccount);
    if (!ark) return std::unexpected("The Ark wallet seed could not be read from the keyring: " + ark.error());
    if (*ark) secrets.ark_seed = tidy_words(**ark);
    if (settings.node != nullptr) {
        auto node = settings.node->read();
        if (!node) return std::unexpected("The node's seed could not be read: " + node.error());
        if (*node) secrets.node_seed = tidy_words(**node);
    }
    return secrets;
}

// Writes `text` once under the first free name `prefix` + milliseconds and reads it back,
// so whatever it keeps a copy of may be replaced only once the copy is known to be there.
std::expected<std::string, std::string> write_archive(const BackupSettings& settings, std::string_view prefix,
                                                      std::string_view text) {
    long long stamp = settings.millis();
    for (int tries = 0; tries < 1000; ++tries, ++stamp) {
        const std::string name = std::string(prefix) + std::to_string(stamp);
        auto entry = open_entry(settings, name);
        if (!entry) return std::unexpected(entry.error());
        auto created = (*entry)->create(text, {});
        if (!created) {
            if (created.error().kind == os::CredentialError::Kind::Exists) continue;
            return std::unexpected(created.error().message);
        }
        auto back = (*entry)->get({});
        if (!back || *back != text) return std::unexpected("the keyring did not keep the archive " + name);
        return name;
    }
    return std::unexpected("no free archive name");
}

const char* source_name(RestoreSource source) {
    switch (source) {
        case RestoreSource::EncryptedBackup: return "encrypted-backup";
        case RestoreSource::PlainBackup: return "plain-backup";
        case RestoreSource::Ncryptsec: return "ncryptsec";
        case RestoreSource::Nsec: return "nsec";
        case RestoreSource::IdentitySeed: return "identity-seed";
    }
    return "";
}

int log_n_of(const json& args) {
    return args.contains("logN") && args["logN"].is_number_integer() ? args["logN"].get<int>() : nip49::kDefaultLogN;
}

// Restores the identity: an identity already stored under another key is archived first.
std::expected<std::string, std::string> restore_identity(const BackupSettings& settings, const Restorable& restorable) {
    auto current = read_identity(settings);
    if (!current) return std::unexpected(current.error());
    if (*current && (*current)->nsec == restorable.secrets.nsec &&
        (restorable.secrets.identity_seed.empty() || (*current)->mnemonic == restorable.secrets.identity_seed)) {
        return std::string("unchanged");
    }
    if (*current) {
        json archived = (*current)->record;
        if (auto identity = nostr::identity_from_nsec((*current)->nsec)) archived["npub"] = identity->npub;
        auto name = write_archive(settings, kIdentityArchivePrefix, archived.dump());
        if (!name) return std::unexpected("The identity on this computer could not be archived, so nothing was restored: " + name.error());
    }
    json record = json::object();
    record["nsec"] = restorable.secrets.nsec;
    if (auto key = private_key_of(restorable.secrets.nsec)) {
        record["privkeyHex"] = os::to_hex(*key);
        os::wipe(*key);
    }
    if (!restorable.secrets.identity_seed.empty()) record["mnemonic"] = restorable.secrets.identity_seed;
    auto entry = open_entry(settings, kIdentityAccount);
    if (!entry) return std::unexpected(entry.error());
    std::string text = record.dump();
    auto stored = *current ? (*entry)->set(text, {}) : (*entry)->create(text, {});
    wipe_text(text);
    if (!stored) return std::unexpected("The identity could not be stored in the keyring: " + stored.error().message);
    return std::string("restored");
}

// Restores the Ark wallet's seed: a different seed already stored is archived, then removed,
// and the restored one created in its place.
std::expected<std::string, std::string> restore_ark_seed(const BackupSettings& settings, const std::string& words) {
    if (words.empty()) return std::string("absent");
    auto current = read_entry(settings, kArkSeedAccount);
    if (!current) return std::unexpected("The Ark wallet seed could not be read from the keyring: " + current.error());
    if (*current && tidy_words(**current) == words) return std::string("unchanged");
    auto entry = open_entry(settings, kArkSeedAccount);
    if (!entry) return std::unexpected(entry.error());
    if (*current) {
        auto name = write_archive(settings, kArkSeedArchivePrefix, **current);
        if (!name) return std::unexpected("The Ark wallet seed on this computer could not be archived, so it was kept: " + name.error());
        if (auto removed = (*entry)->remove({}); !removed) {
            return std::unexpected("The Ark wallet seed on this computer could not be replaced: " + removed.error().message);
        }
    }
    if (auto created = (*entry)->create(words, {}); !created) {
        return std::unexpected("The Ark wallet seed could not be stored in the keyring: " + created.error().message);
    }
    return std::string("restored");
}

}  // namespace

void register_restore_commands(CommandTable& table, BackupSettings settings) {
    if (!settings.clock) settings.clock = [] { return std::time(nullptr); };
    if (!settings.millis) {
        settings.millis = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
        };
    }
    table.add({
        .name = "make_backup",
        .mode = Mode::Async,
        .args = {{"passphrase", ArgType::Text}, {"logN", ArgType::Number, true}},
        .body = [settings](const json& args, CallContext&) -> Result {
            auto secrets = gather_secrets(settings);
            if (!secrets) return std::unexpected(secrets.error());
            const auto& passphrase = args.at("passphrase").get_ref<const std::string&>();
            const bool encrypted = !passphrase.empty();
            auto text = encrypted ? compose_encrypted_backup(*secrets, passphrase, log_n_of(args))
                                  : compose_plain_backup(*secrets);
            if (!text) return std::unexpected(text.error());
            auto path = write_new_backup(settings.clock, *text);
            wipe_text(*text);
            if (!path) return path;
            return json{{"path", *path},
                        {"encrypted", encrypted},
                        {"arkSeed", !secrets->ark_seed.empty()},
                        {"nodeSeed", !secrets->node_seed.empty()}};
        },
    });
    table.add({
        .name = "inspect_backup",
        .mode = Mode::Async,
        .args = {{"text", ArgType::Text}, {"passphrase", ArgType::Text}},
        .body = [](const json& args, CallContext&) -> Result {
            auto restorable = open_restore_input(args.at("text").get_ref<const std::string&>(),
                                                 args.at("passphrase").get_ref<const std::string&>());
            if (!restorable) return std::unexpected(restorable.error());
            return json{{"npub", restorable->npub},
                        {"source", source_name(restorable->source)},
                        {"identitySeed", !restorable->secrets.identity_seed.empty()},
                        {"arkSeed", !restorable->secrets.ark_seed.empty()},
                        {"nodeSeed", !restorable->secrets.node_seed.empty()}};
        },
    });
    table.add({
        .name = "restore_backup",
        .mode = Mode::Async,
        .args = {{"text", ArgType::Text}, {"passphrase", ArgType::Text}, {"npub", ArgType::Text}},
        .body = [settings](const json& args, CallContext&) -> Result {
            auto restorable = open_restore_input(args.at("text").get_ref<const std::string&>(),
                                                 args.at("passphrase").get_ref<const std::string&>());
            if (!restorable) return std::unexpected(restorable.error());
            if (restorable->npub != args.at("npub").get_ref<const std::string&>()) {
                return std::unexpected("This backup belongs to another npub than the one confirmed; nothing was restored.");
            }
            auto identity = restore_identity(settings, *restorable);
            if (!identity) return std::unexpected(identity.error());
            json answer = {{"npub", restorable->npub}, {"identity", *identity}};
            auto ark = restore_ark_seed(settings, restorable->secrets.ark_seed);
            answer["arkSeed"] = ark ? json(*ark) : json("failed");
            answer["arkText"] = ark ? json(nullptr) : json(ark.error());
            std::string node_state = "absent";
            json node_text = nullptr;
            if (!restorable->secrets.node_seed.empty()) {
                if (settings.node == nullptr) {
                    node_state = "failed";
                    node_text = "There is no local node on this computer to restore the seed into.";
                } else if (auto outcome = settings.node->restore(restorable->secrets.node_seed); !outcome) {
                    node_state = "failed";
                    node_text = outcome.error();
                } else if (*outcome == NodeSeedOutcome::Written) {
                    node_state = "restored";
                } else if (*outcome == NodeSeedOutcome::Unchanged) {
                    node_state = "unchanged";
                } else {
                    node_state = "kept";
                    node_text = kNodeKeptFundsText;
                }
            }
            answer["nodeSeed"] = node_state;
            answer["nodeText"] = node_text;
            return answer;
        },
    });
    table.add({
        .name = "export_ncryptsec",
        .mode = Mode::Async,
        .args = {{"passphrase", ArgType::Text}, {"logN", ArgType::Number, true}},
        .body = [settings](const json& args, CallContext&) -> Result {
            const auto& passphrase = args.at("passphrase").get_ref<const std::string&>();
            if (passphrase.empty()) return std::unexpected("An encrypted key needs a passphrase");
            const int log_n = log_n_of(args);
            if (auto valid = check_log_n(log_n); !valid) return std::unexpected(valid.error());
            auto identity = read_identity(settings);
            if (!identity) return std::unexpected(identity.error());
            if (!*identity) return std::unexpected("No identity yet");
            if (auto valid = npub_of((*identity)->nsec); !valid) return std::unexpected(valid.error());
            auto key = nip49::new_key(passphrase, static_cast<std::uint8_t>(log_n));
            if (!key) return std::unexpected(key.error());
            auto ncryptsec = ncryptsec_of((*identity)->nsec, *key);
            if (!ncryptsec) return std::unexpected(ncryptsec.error());
            return json(*ncryptsec);
        },
    });
    table.add({
        .name = "identity_from_ncryptsec",
        .mode = Mode::Async,
        .args = {{"ncryptsec", ArgType::Text}, {"passphrase", ArgType::Text}},
        .body = [](const json& args, CallContext&) -> Result {
            auto secret = nip49::decrypt(args.at("ncryptsec").get_ref<const std::string&>(),
                                         args.at("passphrase").get_ref<const std::string&>());
            if (!secret) return std::unexpected(secret.error());
            auto identity = nostr::identity_from_nsec(nostr::bech32_encode("nsec", *secret));
            os::wipe(*secret);
            if (!identity) return std::unexpected(identity.error());
            return json{{"nsec", identity->nsec}, {"npub", identity->npub}, {"mnemonic", ""}};
        },
    });
    table.add({
        .name = "node_seed_words",
        .mode = Mode::Async,
        .args = {},
        .body = [settings](const json&, CallContext&) -> Result {
            if (settings.node == nullptr) return std::unexpected("There is no local node on this computer.");
            auto words = settings.node->read();
            if (!words) return std::unexpected("The node's seed could not be read: " + words.error());
            if (!*words) return std::unexpected("The node has not made its seed yet: start it once.");
            return json(tidy_words(**words));
        },
    });
}

}  // namespace qv
