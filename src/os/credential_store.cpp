#include "os/credential_store.h"

// The D-Bus path calls used here (search without unlocking, create without replacing) are
// marked unstable by libsecret, though they have not changed since they were added.
#define SECRET_API_SUBJECT_TO_CHANGE 1

#include <glib.h>
#include <libsecret/secret.h>

#include <algorithm>

namespace qv::os {

namespace {

const SecretSchema* credential_schema() {
    // SECRET_SCHEMA_NONE keeps the schema name among the searched attributes, so items of
    // other programs that happen to use "service" and "account" are never matched.
    static const SecretSchema schema = {
        kCredentialSchemaName,
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

CredentialError store_error(GError* error, std::string_view fallback) {
    return {CredentialError::Kind::Store,
            error != nullptr && error->message != nullptr ? error->message
                                                          : std::string(fallback)};
}

// GLib's validator stops at a NUL, which is a valid character of a JSON text, so the text
// is checked piece by piece between NULs.
bool is_utf8(std::string_view text) {
    while (true) {
        const auto nul = text.find('\0');
        const auto piece = text.substr(0, nul);
        if (!g_utf8_validate(piece.data(), static_cast<gssize>(piece.size()), nullptr)) return false;
        if (nul == std::string_view::npos) return true;
        text.remove_prefix(nul + 1);
    }
}

// Attributes travel as C strings over D-Bus: they must be UTF-8 without NUL, or two
// different names would silently meet in one item.
std::string check_name(std::string_view what, std::string_view name) {
    if (name.find('\0') != std::string_view::npos) {
        return "The credential " + std::string(what) + " must not contain a NUL character";
    }
    if (!is_utf8(name)) {
        return "The credential " + std::string(what) + " is not valid UTF-8";
    }
    return {};
}

// The collection the store keeps its items in, by the alias every Secret Service offers.
constexpr const char* kDefaultCollectionPath = "/org/freedesktop/secrets/aliases/default";

// Owns a NULL-terminated array of D-Bus paths as libsecret hands them out.
struct PathsDeleter {
    void operator()(gchar** paths) const { g_strfreev(paths); }
};
using Paths = std::unique_ptr<gchar*, PathsDeleter>;

std::size_t count(const Paths& paths) {
    return paths ? g_strv_length(paths.get()) : 0;
}

// What a search found, without unlocking anything: items of a locked collection are found
// as well, and are told apart from the unlocked ones.
struct Found {
    Paths unlocked;
    Paths locked;
    std::size_t total() const { return count(unlocked) + count(locked); }
};

CredentialError locked_error() {
    return {CredentialError::Kind::Store, kKeyringLockedText};
}

CredentialError abandoned_error() {
    return {CredentialError::Kind::Abandoned,
            "The keyring answered after the call had given up, so nothing was changed"};
}

// The session's Secret Service with a transfer session open. libsecret keeps one per
// process and hands out references to it.
CredentialResult<SecretService*> connect() {
    g_autoptr(GError) error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (service == nullptr) return std::unexpected(store_error(error, "The keyring could not be reached"));
    return service;
}

using ServiceRef = std::unique_ptr<SecretService, decltype(&g_object_unref)>;

CredentialResult<ServiceRef> connect_ref() {
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    return ServiceRef(*service, g_object_unref);
}

// Unlocks the given paths with the store's own prompt. A prompt the person dismissed
// unlocks nothing and answers without an error, which is reported as the locked text.
CredentialResult<void> unlock(SecretService* service, const gchar** paths) {
    g_autoptr(GError) error = nullptr;
    gchar** unlocked_raw = nullptr;
    const gint unlocked = secret_service_unlock_dbus_paths_sync(service, paths, nullptr, &unlocked_raw, &error);
    Paths unlocked_paths(unlocked_raw);
    if (error != nullptr) return std::unexpected(store_error(error, kKeyringLockedText));
    if (unlocked < static_cast<gint>(g_strv_length(const_cast<gchar**>(paths)))) {
        return std::unexpected(locked_error());
    }
    return {};
}

bool is_locked_error(const GError* error) {
    return error != nullptr && g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED);
}

class SecretServiceEntry final : public CredentialEntry {
public:
    SecretServiceEntry(std::string service, std::string account)
        : service_(std::move(service)), account_(std::move(account)) {}

    CredentialResult<void> set(std::string_view value, std::stop_token stop) override {
        if (stop.stop_requested()) return std::unexpected(abandoned_error());
        // The binary form keeps the value byte for byte, even one holding a NUL.
        g_autoptr(SecretValue) secret = secret_value_new(
            value.data(), static_cast<gssize>(value.size()), "text/plain");
        g_autoptr(GError) error = nullptr;
        const gboolean stored = secret_password_store_binary_sync(
            credential_schema(), SECRET_COLLECTION_DEFAULT, label().c_str(), secret, nullptr,
            &error, "service", service_.c_str(), "account", account_.c_str(), nullptr);
        if (!stored) {
            if (is_locked_error(error)) return std::unexpected(locked_error());
            return std::unexpected(store_error(error, "The credential store refused the value"));
        }
        return {};
    }

    // libsecret has no "create unless present": storing replaces, and a plain CreateItem
    // adds a second item beside the first. So the store is searched without unlocking
    // (which finds locked items too), the item is created without replacing, and the
    // search is made again to be sure that exactly one item holds the name. Everything
    // runs on the one credential worker, so no call of this program comes in between.
    CredentialResult<void> create(std::string_view value, std::stop_token stop) override {
        auto service = connect_ref();
        if (!service) return std::unexpected(service.error());
        auto before = search(service->get());
        if (!before) return std::unexpected(before.error());
        if (before->total() != 0) return std::unexpected(exists_error());
        if (stop.stop_requested()) return std::unexpected(abandoned_error());

        g_autoptr(SecretValue) secret = secret_value_new(
            value.data(), static_cast<gssize>(value.size()), "text/plain");
        auto created = create_item(service->get(), secret, stop);
        if (!created) return std::unexpected(created.error());

        auto after = search(service->get());
        if (!after) return std::unexpected(after.error());
        if (after->total() == 1) return {};
        if (after->total() == 0) {
            return std::unexpected(CredentialError{CredentialError::Kind::Store,
                                                   "The keyring did not keep the new entry"});
        }
        // Another program stored the same name at the same moment: the item made here is
        // taken back, so the one that was there first stays the only one.
        if (!created->empty()) {
            g_autoptr(GError) error = nullptr;
            (void)secret_service_delete_item_dbus_path_sync(service->get(), created->c_str(), nullptr, &error);
        }
        return std::unexpected(exists_error());
    }

    CredentialResult<std::string> get(std::stop_token) override {
        auto service = connect_ref();
        if (!service) return std::unexpected(service.error());
        auto found = search(service->get());
        if (!found) return std::unexpected(found.error());
        if (found->total() == 0) return std::unexpected(no_entry());
        // An unlocked item answers at once; a locked one needs the store's unlock prompt.
        std::string path;
        if (count(found->unlocked) > 0) {
            path = found->unlocked.get()[0];
        } else {
            const gchar* first[] = {found->locked.get()[0], nullptr};
            auto unlocked = unlock(service->get(), first);
            if (!unlocked) return std::unexpected(unlocked.error());
            path = first[0];
        }
        g_autoptr(GError) error = nullptr;
        g_autoptr(SecretValue) secret =
            secret_service_get_secret_for_dbus_path_sync(service->get(), path.c_str(), nullptr, &error);
        if (error != nullptr) {
            if (is_locked_error(error)) return std::unexpected(locked_error());
            return std::unexpected(store_error(error, ""));
        }
        // The Secret Service leaves locked items out of its answer instead of failing.
        if (secret == nullptr) return std::unexpected(locked_error());
        gsize length = 0;
        const gchar* bytes = secret_value_get(secret, &length);
        std::string value(bytes, length);
        // The page receives the value as a JSON text, which must be UTF-8.
        if (!is_utf8(value)) {
            return std::unexpected(CredentialError{CredentialError::Kind::Store,
                                                   "The stored credential is not text"});
        }
        return value;
    }

    CredentialResult<void> remove(std::stop_token stop) override {
        auto service = connect_ref();
        if (!service) return std::unexpected(service.error());
        auto found = search(service->get());
        if (!found) return std::unexpected(found.error());
        if (found->total() == 0) return std::unexpected(no_entry());
        if (stop.stop_requested()) return std::unexpected(abandoned_error());
        if (count(found->locked) > 0) {
            auto unlocked = unlock(service->get(), const_cast<const gchar**>(found->locked.get()));
            if (!unlocked) return std::unexpected(unlocked.error());
            // The prompt may have waited for a long time.
            if (stop.stop_requested()) return std::unexpected(abandoned_error());
        }
        for (const Paths* paths : {&found->unlocked, &found->locked}) {
            for (std::size_t i = 0; i < count(*paths); ++i) {
                g_autoptr(GError) error = nullptr;
                if (!secret_service_delete_item_dbus_path_sync(service->get(), paths->get()[i], nullptr, &error)) {
                    if (is_locked_error(error)) return std::unexpected(locked_error());
                    return std::unexpected(store_error(error, "The keyring did not delete the entry"));
                }
            }
        }
        return {};
    }

private:
    std::string label() const { return service_ + " (" + account_ + ")"; }

    CredentialResult<Found> search(SecretService* service) const {
        g_autoptr(GHashTable) attributes = secret_attributes_build(
            credential_schema(), "service", service_.c_str(), "account", account_.c_str(), nullptr);
        g_autoptr(GError) error = nullptr;
        gchar** unlocked = nullptr;
        gchar** locked = nullptr;
        const gboolean searched = secret_service_search_for_dbus_paths_sync(
            service, credential_schema(), attributes, nullptr, &unlocked, &locked, &error);
        Found found{Paths(unlocked), Paths(locked)};
        if (!searched) return std::unexpected(store_error(error, "The keyring could not be searched"));
        return found;
    }

    // Adds the item to the default collection without replacing anything, unlocking the
    // collection first when it is locked. Answers the new item's path.
    CredentialResult<std::string> create_item(SecretService* service, SecretValue* secret,
                                              const std::stop_token& stop) const {
        g_autoptr(GHashTable) attributes = secret_attributes_build(
            credential_schema(), "service", service_.c_str(), "account", account_.c_str(), nullptr);
        // The schema name goes with the attributes, as libsecret's own store adds it.
        g_hash_table_replace(attributes, g_strdup("xdg:schema"), g_strdup(kCredentialSchemaName));
        g_autoptr(GHashTable) properties =
            g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, reinterpret_cast<GDestroyNotify>(g_variant_unref));
        g_hash_table_insert(properties, const_cast<char*>("org.freedesktop.Secret.Item.Label"),
                            g_variant_ref_sink(g_variant_new_string(label().c_str())));
        g_hash_table_insert(properties, const_cast<char*>("org.freedesktop.Secret.Item.Attributes"),
                            g_variant_ref_sink(attributes_variant(attributes)));
        for (int attempt = 0;; ++attempt) {
            g_autoptr(GError) error = nullptr;
            g_autofree gchar* path = secret_service_create_item_dbus_path_sync(
                service, kDefaultCollectionPath, properties, secret, SECRET_ITEM_CREATE_NONE, nullptr, &error);
            if (path != nullptr) return std::string(path);
            if (is_locked_error(error) && attempt == 0) {
                const gchar* collection[] = {kDefaultCollectionPath, nullptr};
                auto unlocked = unlock(service, collection);
                if (!unlocked) return std::unexpected(unlocked.error());
                if (stop.stop_requested()) return std::unexpected(abandoned_error());
                continue;
            }
            if (is_locked_error(error)) return std::unexpected(locked_error());
            if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT) ||
                g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
                g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
                // No default collection yet: libsecret's store makes one (with the store's
                // own prompt for its password). Nothing held the name a moment ago, and
                // the search that follows proves that only this item does now.
                g_autoptr(GError) store_failure = nullptr;
                if (!secret_password_store_binary_sync(
                        credential_schema(), SECRET_COLLECTION_DEFAULT, label().c_str(), secret, nullptr,
                        &store_failure, "service", service_.c_str(), "account", account_.c_str(), nullptr)) {
                    return std::unexpected(store_error(store_failure, "The credential store refused the value"));
                }
                return std::string();
            }
            return std::unexpected(store_error(error, "The credential store refused the value"));
        }
    }

    static GVariant* attributes_variant(GHashTable* attributes) {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
        GHashTableIter iter;
        gpointer key = nullptr;
        gpointer value = nullptr;
        g_hash_table_iter_init(&iter, attributes);
        while (g_hash_table_iter_next(&iter, &key, &value)) {
            g_variant_builder_add(&builder, "{ss}", static_cast<const char*>(key), static_cast<const char*>(value));
        }
        return g_variant_builder_end(&builder);
    }

    CredentialError no_entry() const {
        return {CredentialError::Kind::NoEntry,
                "No entry in the credential store for service \"" + service_ + "\" and key \"" +
                    account_ + "\""};
    }

    CredentialError exists_error() const {
        return {CredentialError::Kind::Exists,
                "An entry already exists in the credential store for service \"" + service_ +
                    "\" and key \"" + account_ + "\"; it was kept and nothing was written"};
    }

    std::string service_;
    std::string account_;
};

class SecretServiceStore final : public CredentialStore {
public:
    CredentialResult<std::unique_ptr<CredentialEntry>> open(std::string_view service,
                                                            std::string_view account) override {
        for (const auto& problem : {check_name("service", service), check_name("key", account)}) {
            if (!problem.empty()) {
                return std::unexpected(CredentialError{CredentialError::Kind::BadEntry, problem});
            }
        }
        return std::make_unique<SecretServiceEntry>(std::string(service), std::string(account));
    }

    CredentialResult<std::vector<std::string>> list(std::string_view service,
                                                    std::string_view prefix) override {
        for (const auto& problem : {check_name("service", service), check_name("prefix", prefix)}) {
            if (!problem.empty()) {
                return std::unexpected(CredentialError{CredentialError::Kind::BadEntry, problem});
            }
        }
        auto connection = connect_ref();
        if (!connection) return std::unexpected(connection.error());
        const std::string service_name(service);
        g_autoptr(GHashTable) attributes =
            secret_attributes_build(credential_schema(), "service", service_name.c_str(), nullptr);
        g_autoptr(GError) error = nullptr;
        GList* raw = secret_service_search_sync(connection->get(), credential_schema(), attributes,
                                                SECRET_SEARCH_ALL, nullptr, &error);
        std::unique_ptr<GList, void (*)(GList*)> items(raw, [](GList* list) { g_list_free_full(list, g_object_unref); });
        if (error != nullptr) return std::unexpected(store_error(error, "The keyring could not be searched"));
        std::vector<std::string> accounts;
        for (GList* at = items.get(); at != nullptr; at = at->next) {
            auto* item = static_cast<SecretItem*>(at->data);
            if (secret_item_get_locked(item)) return std::unexpected(locked_error());
            g_autoptr(GHashTable) item_attributes = secret_item_get_attributes(item);
            const auto* account = static_cast<const char*>(g_hash_table_lookup(item_attributes, "account"));
            if (account == nullptr) continue;
            if (std::string_view(account).starts_with(prefix)) accounts.emplace_back(account);
        }
        std::sort(accounts.begin(), accounts.end());
        accounts.erase(std::unique(accounts.begin(), accounts.end()), accounts.end());
        return accounts;
    }
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store() {
    return std::make_unique<SecretServiceStore>();
}

void forget_secret_service_connection() {
    secret_service_disconnect();
}

}  // namespace qv::os
