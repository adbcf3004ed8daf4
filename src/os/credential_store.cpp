#include "os/credential_store.h"

#include <glib.h>
#include <libsecret/secret.h>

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

class SecretServiceEntry final : public CredentialEntry {
public:
    SecretServiceEntry(std::string service, std::string account)
        : service_(std::move(service)), account_(std::move(account)) {}

    CredentialResult<void> set(std::string_view value) override {
        // The binary form keeps the value byte for byte, even one holding a NUL.
        g_autoptr(SecretValue) secret = secret_value_new(
            value.data(), static_cast<gssize>(value.size()), "text/plain");
        const std::string label = service_ + " (" + account_ + ")";
        g_autoptr(GError) error = nullptr;
        const gboolean stored = secret_password_store_binary_sync(
            credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret, nullptr,
            &error, "service", service_.c_str(), "account", account_.c_str(), nullptr);
        if (!stored) return std::unexpected(store_error(error, "The credential store refused the value"));
        return {};
    }

    CredentialResult<std::string> get() override {
        g_autoptr(GError) error = nullptr;
        g_autoptr(SecretValue) secret = secret_password_lookup_binary_sync(
            credential_schema(), nullptr, &error, "service", service_.c_str(), "account",
            account_.c_str(), nullptr);
        if (error != nullptr) return std::unexpected(store_error(error, ""));
        if (secret == nullptr) return std::unexpected(no_entry());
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

    CredentialResult<void> remove() override {
        g_autoptr(GError) error = nullptr;
        const gboolean removed = secret_password_clear_sync(
            credential_schema(), nullptr, &error, "service", service_.c_str(), "account",
            account_.c_str(), nullptr);
        if (error != nullptr) return std::unexpected(store_error(error, ""));
        if (!removed) return std::unexpected(no_entry());
        return {};
    }

private:
    CredentialError no_entry() const {
        return {CredentialError::Kind::NoEntry,
                "No entry in the credential store for service \"" + service_ + "\" and key \"" +
                    account_ + "\""};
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
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store() {
    return std::make_unique<SecretServiceStore>();
}

}  // namespace qv::os
