#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include "commands/keychain.h"

namespace qv {
namespace {

class NoEvents : public EventEmitter {
public:
    void emit(std::string_view, json) override {}
};

// Runs the store's tests only where a Secret Service answers; `make test` provides one
// through scripts/with-session.
class Keychain : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
            GTEST_SKIP() << "No D-Bus session bus: run under scripts/with-session for the "
                            "credential store tests";
        }
        store_ = os::make_secret_service_store();
        auto probe = store_->open(service_, "probe").value()->get();
        if (!probe && probe.error().kind != os::CredentialError::Kind::NoEntry) {
            GTEST_SKIP() << "No Secret Service reachable: " << probe.error().message;
        }
        register_keychain_commands(table_, *store_);
    }

    void TearDown() override {
        if (!store_) return;
        for (const char* account : {"probe", "api-key", "other", "text"}) {
            (void)store_->open(service_, account).value()->remove();
        }
    }

    Result call(std::string_view name, json raw) {
        const Command* command = table_.find(name);
        EXPECT_NE(command, nullptr) << name;
        auto args = decode_arguments(*command, raw);
        if (!args) return std::unexpected(args.error());
        CallContext context{events_};
        return run_guarded(*command, *args, context);
    }

    // Unique per process so a test never meets an entry left by another run.
    const std::string service_ = "quenvik-test-" + std::to_string(::getpid());
    std::unique_ptr<os::CredentialStore> store_;
    CommandTable table_;
    NoEvents events_;
};

TEST_F(Keychain, SetGetReplaceAndDelete) {
    const json entry = {{"service", service_}, {"key", "api-key"}};
    auto with_value = [&](std::string value) {
        json args = entry;
        args["value"] = std::move(value);
        return args;
    };

    ASSERT_EQ(call("keychain_set", with_value("first")), Result(json(nullptr)));
    ASSERT_EQ(call("keychain_set", with_value("second")), Result(json(nullptr)));
    EXPECT_EQ(call("keychain_get", entry), Result(json("second")));

    // Entries are told apart by both names.
    json other = entry;
    other["key"] = "other";
    EXPECT_EQ(call("keychain_get", other).error().find("No entry"), 0u);

    ASSERT_EQ(call("keychain_delete", entry), Result(json(nullptr)));
    const auto after = call("keychain_get", entry);
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error(), "No entry in the credential store for service \"" + service_ +
                                 "\" and key \"api-key\"");
    EXPECT_EQ(call("keychain_delete", entry).error(), after.error());
}

TEST_F(Keychain, KeepsAnyTextExactly) {
    // JSON with line breaks, non-ASCII text and an embedded NUL must come back unchanged.
    const std::string value = std::string("{\"nsec\":\"nsec1…\",\n\"x\":\"ä\"}") + '\0' + "tail";
    const json entry = {{"service", service_}, {"key", "text"}};
    json args = entry;
    args["value"] = value;
    ASSERT_EQ(call("keychain_set", args), Result(json(nullptr)));
    const auto got = call("keychain_get", entry);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->get<std::string>(), value);
}

TEST_F(Keychain, RefusesNamesTheStoreWouldConfuse) {
    // "a\0b" would reach the store as "a" and meet another entry's value.
    const json args = {{"service", std::string("svc\0x", 5)}, {"key", "k"}, {"value", "v"}};
    const auto stored = call("keychain_set", args);
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error(), "The credential service must not contain a NUL character");
}

TEST_F(Keychain, ArgumentsAreCheckedBeforeTheStore) {
    const auto result = call("keychain_set", {{"service", service_}, {"key", "api-key"}});
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("value"), std::string::npos) << result.error();
    EXPECT_EQ(call("keychain_get", {{"service", service_}, {"key", "api-key"}}).error().find("No entry"), 0u);
}

}  // namespace
}  // namespace qv
