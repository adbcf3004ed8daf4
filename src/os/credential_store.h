// The desktop credential store: text secrets kept by service and account name. The
// commands see only this interface, so another platform's keychain can stand behind it.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace qv::os {

struct CredentialError {
    enum class Kind {
        // Nothing is stored under the entry's service and account.
        NoEntry,
        // The service and account cannot name an entry (see CredentialStore::open).
        BadEntry,
        // The store itself refused or failed: locked, denied, unreachable.
        Store,
    };
    Kind kind;
    // The store's own wording where it gave one, else ours.
    std::string message;
};

template <typename T>
using CredentialResult = std::expected<T, CredentialError>;

// One entry of the store, named by service and account. Opening an entry touches nothing;
// each operation goes to the store anew, so another program's changes are always seen.
class CredentialEntry {
public:
    virtual ~CredentialEntry() = default;
    // Creates the entry or replaces its value.
    virtual CredentialResult<void> set(std::string_view value) = 0;
    virtual CredentialResult<std::string> get() = 0;
    virtual CredentialResult<void> remove() = 0;
};

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // Fails with BadEntry for names the store could not keep apart from others.
    virtual CredentialResult<std::unique_ptr<CredentialEntry>> open(std::string_view service,
                                                                    std::string_view account) = 0;
};

// The Secret Service of the desktop session (through libsecret): items of one schema with
// the attributes "service" and "account", kept in the default collection.
std::unique_ptr<CredentialStore> make_secret_service_store();

// The schema name the Secret Service store files its items under.
inline constexpr const char* kCredentialSchemaName = "app.quenvik.Credential";

}  // namespace qv::os
