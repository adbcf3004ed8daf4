#include <gtest/gtest.h>

#include "command_test_support.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "bridge/dispatcher.h"
#include "commands/keychain.h"
#include "manual_loop.h"

namespace qv {
namespace {

// Runs the store's tests against the desktop Secret Service; `make test` provides one
// through scripts/with-session. Only a session with no Secret Service at all skips them,
// and says so loudly; any other store error (locked, refused, broken) fails the test with
// the store's own text.
class Keychain : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
            loud_skip("there is no D-Bus session bus");
            GTEST_SKIP() << "No D-Bus session bus: run under scripts/with-session for the "
                            "credential store tests";
        }
        store_ = os::make_secret_service_store();
        auto probe = store_->open(service_, "probe").value()->get({});
        if (!probe && probe.error().kind != os::CredentialError::Kind::NoEntry) {
            // The bus answers for a name nobody owns and no service file provides.
            if (probe.error().message.find("org.freedesktop.secrets") != std::string::npos) {
                loud_skip(probe.error().message);
                GTEST_SKIP() << "No Secret Service on the session bus: " << probe.error().message;
            }
            FAIL() << "The credential store failed: " << probe.error().message;
        }
        register_keychain_commands(table_, *store_, std::chrono::seconds(30));
    }

    static void loud_skip(const std::string& why) {
        std::fprintf(stderr,
                     "\n*** WARNING: the credential store tests did NOT run: %s ***\n\n",
                     why.c_str());
    }

    void TearDown() override {
        if (!store_) return;
        for (const char* account : {"probe", "api-key", "other", "text"}) {
            (void)store_->open(service_, account).value()->remove({});
        }
    }

    Result call(std::string_view name, json raw) {
        return qv::testing::call_command(table_, name, raw);
    }

    // Unique per process so a test never meets an entry left by another run.
    const std::string service_ = "quenvik-test-" + std::to_string(::getpid());
    std::unique_ptr<os::CredentialStore> store_;
    CommandTable table_;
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

// A store in memory that can be made to hang the way a Secret Service does while an unlock
// prompt waits for a person, or when it never replies.
class HangingStore final : public os::CredentialStore {
public:
    void hang(bool on) {
        std::lock_guard lock(mutex_);
        hung_ = on;
        changed_.notify_all();
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard lock(mutex_);
        return threads_;
    }

    os::CredentialResult<std::unique_ptr<os::CredentialEntry>> open(std::string_view service,
                                                                    std::string_view account) override {
        return std::make_unique<Entry>(*this, std::string(service) + "/" + std::string(account));
    }
    os::CredentialResult<std::vector<std::string>> list(std::string_view, std::string_view) override {
        return std::vector<std::string>{};
    }

private:
    struct Entry final : os::CredentialEntry {
        Entry(HangingStore& store, std::string name) : store(store), name(std::move(name)) {}
        os::CredentialResult<void> set(std::string_view value, std::stop_token) override {
            auto lock = store.wait();
            store.values[name] = std::string(value);
            return {};
        }
        os::CredentialResult<void> create(std::string_view value, std::stop_token) override {
            auto lock = store.wait();
            if (!store.values.emplace(name, std::string(value)).second) {
                return std::unexpected(os::CredentialError{os::CredentialError::Kind::Exists, "Exists"});
            }
            return {};
        }
        os::CredentialResult<std::string> get(std::stop_token) override {
            auto lock = store.wait();
            auto it = store.values.find(name);
            if (it == store.values.end()) {
                return std::unexpected(os::CredentialError{os::CredentialError::Kind::NoEntry, "No entry"});
            }
            return it->second;
        }
        os::CredentialResult<void> remove(std::stop_token) override {
            auto lock = store.wait();
            if (store.values.erase(name) == 0) {
                return std::unexpected(os::CredentialError{os::CredentialError::Kind::NoEntry, "No entry"});
            }
            return {};
        }
        HangingStore& store;
        std::string name;
    };

    std::unique_lock<std::mutex> wait() {
        std::unique_lock lock(mutex_);
        threads_.push_back(std::this_thread::get_id());
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return !hung_; });
        return lock;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool hung_ = false;
    std::map<std::string, std::string> values;
    std::vector<std::thread::id> threads_;
};

class KeyringCalls : public ::testing::Test {
protected:
    void SetUp() override {
        register_keychain_commands(table_, store_, std::chrono::milliseconds(300));
        table_.add({"ping", Mode::Sync, {}, [](const json&, CallContext&) -> Result { return json("pong"); }});
    }
    void TearDown() override { store_.hang(false); }

    std::shared_ptr<std::optional<Result>> dispatch(std::string_view name, json args) {
        auto answer = std::make_shared<std::optional<Result>>();
        dispatcher_.dispatch(name, args, [answer](Result r) { *answer = std::move(r); });
        return answer;
    }

    HangingStore store_;
    CommandTable table_;
    // Late outcomes, gathered for the test thread.

    qv::testing::ManualLoop loop_;
    qv::testing::LoopRecordedEvents events_{loop_};
    Dispatcher dispatcher_{table_, loop_, events_};
};

TEST_F(KeyringCalls, RunOffTheMainThreadInTheOrderThePageMadeThem) {
    // The page may fire a set and the next get without waiting between them: the get
    // must still see the value, and a delete must land before the read after it.
    std::vector<std::pair<std::shared_ptr<std::optional<Result>>, Result>> expected;
    for (int i = 0; i < 25; ++i) {
        const json entry = {{"service", "svc"}, {"key", "k"}};
        json set = entry;
        set["value"] = "value " + std::to_string(i);
        expected.emplace_back(dispatch("keychain_set", set), Result(json(nullptr)));
        expected.emplace_back(dispatch("keychain_get", entry), Result(json("value " + std::to_string(i))));
        if (i % 5 == 4) {
            expected.emplace_back(dispatch("keychain_delete", entry), Result(json(nullptr)));
            expected.emplace_back(dispatch("keychain_get", entry), Result(std::unexpected(std::string("No entry"))));
        }
    }
    ASSERT_TRUE(loop_.pump_until([&] {
        for (auto& [answer, want] : expected) if (!answer->has_value()) return false;
        return true;
    }));
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(**expected[i].first, expected[i].second) << "call " << i;
    for (auto id : store_.threads()) EXPECT_NE(id, std::this_thread::get_id());
}

TEST_F(KeyringCalls, TheProgramsOwnKeysAreNotThePages) {
    // A key the wallet service keeps is there, and the page asks for it in every way it can.
    auto kept = store_.open(kWalletConnectKeyringService, "c1").value()->create("secret", {});
    ASSERT_TRUE(kept);
    const json entry = {{"service", kWalletConnectKeyringService}, {"key", "c1"}};
    json value = entry;
    value["value"] = "other";
    const json prefix = {{"service", kWalletConnectKeyringService}, {"prefix", ""}};
    std::vector<std::shared_ptr<std::optional<Result>>> answers = {
        dispatch("keychain_get", entry), dispatch("keychain_set", value), dispatch("keychain_create", value),
        dispatch("keychain_delete", entry), dispatch("keychain_list", prefix)};
    ASSERT_TRUE(loop_.pump_until([&] {
        for (auto& answer : answers) if (!answer->has_value()) return false;
        return true;
    }));
    for (auto& answer : answers) EXPECT_EQ(**answer, Result(std::unexpected(std::string(kProgramOwnServiceText))));
    EXPECT_EQ(store_.open(kWalletConnectKeyringService, "c1").value()->get({}).value(), "secret");
}

TEST_F(KeyringCalls, AKeyringThatNeverAnswersFailsAfterTheLimitWhileOtherCallsAnswer) {
    store_.hang(true);
    const auto started = std::chrono::steady_clock::now();
    auto stuck = dispatch("keychain_set", {{"service", "svc"}, {"key", "k"}, {"value", "v"}});
    auto queued = dispatch("keychain_get", {{"service", "svc"}, {"key", "k"}});
    auto ping = dispatch("ping", json::object());
    ASSERT_TRUE(ping->has_value());  // the main thread was never held
    EXPECT_EQ(**ping, Result(json("pong")));
    EXPECT_FALSE(stuck->has_value());

    ASSERT_TRUE(loop_.pump_until([&] { return stuck->has_value() && queued->has_value(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
    for (auto* answer : {stuck.get(), queued.get()}) {
        ASSERT_FALSE((*answer)->has_value());
        EXPECT_EQ((*answer)->error(), "The keyring did not answer: is it locked?");
    }

    // Once the store answers again, the late write has landed and later calls see it.
    store_.hang(false);
    auto after = dispatch("keychain_get", {{"service", "svc"}, {"key", "k"}});
    ASSERT_TRUE(loop_.pump_until([&] { return after->has_value(); }));
    EXPECT_EQ(**after, Result(json("v")));
}

TEST_F(KeyringCalls, ACallGivenUpNeverStartsAndARunningOneReportsItsOutcomeLate) {
    // The page gave up on both calls and rolled back. The set was already with the store,
    // so its outcome is reported; the delete queued behind it must never run, or it would
    // remove the entry after the page was told it had not.
    ASSERT_TRUE(store_.open("svc", "seed").value()->set("old", {}).has_value());
    store_.hang(true);
    auto stuck = dispatch("keychain_set", {{"service", "svc"}, {"key", "k"}, {"value", "v"}});
    auto queued = dispatch("keychain_delete", {{"service", "svc"}, {"key", "seed"}});
    ASSERT_TRUE(loop_.pump_until([&] { return stuck->has_value() && queued->has_value(); }));
    EXPECT_EQ((*queued)->error(), "The keyring did not answer: is it locked?");
    const auto calls_while_hung = store_.threads().size();

    store_.hang(false);
    std::optional<json> late;
    ASSERT_TRUE(loop_.pump_until([&] {
        for (auto& [name, payload] : events_.taken()) if (name == "keychain-late-outcome") late = payload;
        return late.has_value();
    }));
    EXPECT_EQ(*late, json({{"service", "svc"}, {"account", "k"}, {"operation", "set"}, {"ok", true}, {"error", nullptr}}));

    auto seed = dispatch("keychain_get", {{"service", "svc"}, {"key", "seed"}});
    ASSERT_TRUE(loop_.pump_until([&] { return seed->has_value(); }));
    EXPECT_EQ(**seed, Result(json("old")));
    // Only the set and the last read reached the store; the given-up delete never did.
    EXPECT_EQ(store_.threads().size(), calls_while_hung + 1);
    for (auto& [name, payload] : events_.taken()) EXPECT_EQ(payload.at("operation"), "set");
}

}  // namespace
}  // namespace qv
