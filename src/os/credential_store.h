// The desktop credential store: text secrets kept by service and account name. The
// commands see only this interface, so another platform's keychain can stand behind it.
#pragma once

#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace qv::os {

struct CredentialError {
    enum class Kind {
        // Nothing is stored under the entry's service and account.
        NoEntry,
        // The service and account cannot name an entry (see CredentialStore::open).
        BadEntry,
        // The store itself refused or failed: locked, denied, unreachable.
        Store,
        // A create-only call found the entry already there; nothing was written.
        Exists,
        // The caller stopped waiting before a step that would have changed the store, so
        // that step was left out and nothing was changed.
        Abandoned,
    };
    Kind kind;
    // The store's own wording where it gave one, else ours.
    std::string message;
};

template <typename T>
using CredentialResult = std::expected<T, CredentialError>;

// The text of a read, create or delete that found the entry's items locked and could not
// unlock them (the unlock prompt was dismissed). It is never "no entry": the item is there.
inline constexpr const char* kKeyringLockedText = "The keyring is locked";

// One entry of the store, named by service and account. Opening an entry touches nothing;
// each operation goes to the store anew, so another program's changes are always seen.
//
// `stop` is asked to stop when the caller no longer waits for the answer: an operation
// that has not yet changed anything then leaves its changing step out and fails with
// Abandoned. A step already under way runs to its end.
class CredentialEntry {
public:
    virtual ~CredentialEntry() = default;
    // Creates the entry or replaces its value.
    virtual CredentialResult<void> set(std::string_view value, std::stop_token stop) = 0;
    // Creates the entry only when nothing at all is stored under its name, locked or not;
    // fails with Exists otherwise and leaves what is there untouched.
    virtual CredentialResult<void> create(std::string_view value, std::stop_token stop) = 0;
    // NoEntry only when no item holds the name; a locked one fails with kKeyringLockedText.
    virtual CredentialResult<std::string> get(std::stop_token stop) = 0;
    virtual CredentialResult<void> remove(std::stop_token stop) = 0;
};

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // Fails with BadEntry for names the store could not keep apart from others.
    virtual CredentialResult<std::unique_ptr<CredentialEntry>> open(std::string_view service,
                                                                    std::string_view account) = 0;
    // The account names of `service` that begin with `prefix`, sorted, each once. Looks
    // without unlocking; when any of them is locked it fails with kKeyringLockedText.
    virtual CredentialResult<std::vector<std::string>> list(std::string_view service,
                                                            std::string_view prefix) = 0;
};

// The Secret Service of the desktop session (through libsecret): items of one schema with
// the attributes "service" and "account", kept in the default collection.
std::unique_ptr<CredentialStore> make_secret_service_store();

// Drops the connection to the Secret Service that the store keeps for the whole process,
// so the next call opens a new session: for tests, whose doubles of the service are started
// afresh for each case and know nothing of the sessions of the one before.
void forget_secret_service_connection();

// The schema name the Secret Service store files its items under.
inline constexpr const char* kCredentialSchemaName = "app.quenvik.Credential";

}  // namespace qv::os
