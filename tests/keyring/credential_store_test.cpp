// The credential store through the real libsecret client against the tests' own Secret
// Service (tests/doubles/secret-service) on a private session bus: what a read, a
// create-only store and a delete do when nothing is stored, when an item is there, when
// the keyring is locked and its unlock prompt is dismissed, when the keyring answers after
// the caller's limit, and when there is no Secret Service at all.
//
// This program starts its own bus before anything connects to one, so it never meets the
// desktop's keyring; each case starts the double afresh with the mode it needs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/dispatcher.h"
#include "commands/keychain.h"
#include "manual_loop.h"
#include "os/credential_store.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr const char* kService = "app.quenvik.desktop";
constexpr const char* kAccount = "bark-mnemonic";
constexpr const char* kStored = "abandon ability able about above absent absorb abstract absurd abuse access accident";
constexpr const char* kNew = "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong";
// Long enough that a loaded machine still answers a working keyring in time.
constexpr auto kLimit = std::chrono::milliseconds(3000);
// Far past the limit, so a slow keyring always answers after the caller gave up.
constexpr const char* kSlowDelayMs = "4000";

// Starts a program whose first line on standard output is its address or "ready"; it is
// ended with this test program even when that dies.
struct Child {
    pid_t pid = -1;
    std::string first_line;
};

std::optional<Child> start(const std::vector<std::string>& argv) {
    int out[2];
    if (::pipe(out) != 0) return std::nullopt;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(1);
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    Child child{pid, {}};
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') child.first_line += c;
    ::close(out[0]);
    return child;
}

void stop(Child& child) {
    if (child.pid <= 0) return;
    ::kill(child.pid, SIGTERM);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    child.pid = -1;
}

// One private bus for the whole program. It is never stopped before the program ends:
// GLib ends a process whose session bus goes away. It starts no services on demand, so
// without the double nobody answers for the Secret Service, as on a desktop without one.
const std::string& private_bus() {
    static const std::string address = [] {
        const fs::path config = fs::temp_directory_path() / ("quenvik-bus-" + std::to_string(::getpid()) + ".conf");
        std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
        auto bus = start({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"});
        if (!bus || bus->first_line.empty()) return std::string();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->first_line.c_str(), 1);
        return bus->first_line;
    }();
    return address;
}

fs::path double_path() {
    const char* dir = std::getenv("QUENVIK_BUILD_DIR");
    return fs::path(dir != nullptr ? dir : ".") / "quenvik-secret-service";
}

json item(const std::string& service, const std::string& account, const std::string& secret) {
    return {{"label", service + " (" + account + ")"},
            {"attributes", {{"xdg:schema", os::kCredentialSchemaName}, {"service", service}, {"account", account}}},
            {"secret", secret}};
}


enum class Keyring { Absent, Unlocked, LockedDismissed, Slow, Gone };

struct Case {
    const char* name;
    Keyring keyring;
    const char* command;
    // The answer: a value, or an error text that begins with this.
    std::optional<json> value;
    std::string error_prefix;
    // What the keyring holds for the entry afterwards: nullopt for nothing.
    std::optional<std::string> kept;
    // For calls the caller gave up: the late outcome reported afterwards.
    std::optional<bool> late_ok = std::nullopt;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const std::string kNoEntry = "No entry in the credential store for service \"app.quenvik.desktop\" and key \"bark-mnemonic\"";
const std::string kExists = "An entry already exists in the credential store";

const Case kCases[] = {
    {"NoItemRead", Keyring::Absent, "keychain_get", std::nullopt, kNoEntry, std::nullopt},
    {"NoItemCreate", Keyring::Absent, "keychain_create", json(nullptr), "", kNew},
    {"NoItemDelete", Keyring::Absent, "keychain_delete", std::nullopt, kNoEntry, std::nullopt},
    {"UnlockedRead", Keyring::Unlocked, "keychain_get", json(kStored), "", kStored},
    {"UnlockedCreate", Keyring::Unlocked, "keychain_create", std::nullopt, kExists, kStored},
    {"UnlockedDelete", Keyring::Unlocked, "keychain_delete", json(nullptr), "", std::nullopt},
    {"LockedRead", Keyring::LockedDismissed, "keychain_get", std::nullopt, "The keyring is locked", kStored},
    {"LockedCreate", Keyring::LockedDismissed, "keychain_create", std::nullopt, kExists, kStored},
    {"LockedDelete", Keyring::LockedDismissed, "keychain_delete", std::nullopt, "The keyring is locked", kStored},
    {"SlowRead", Keyring::Slow, "keychain_get", std::nullopt, kKeyringTimeoutText, kStored, true},
    {"SlowCreate", Keyring::Slow, "keychain_create", std::nullopt, kKeyringTimeoutText, std::nullopt, false},
    {"SlowDelete", Keyring::Slow, "keychain_delete", std::nullopt, kKeyringTimeoutText, kStored, false},
    {"GoneRead", Keyring::Gone, "keychain_get", std::nullopt, "", std::nullopt},
    {"GoneCreate", Keyring::Gone, "keychain_create", std::nullopt, "", std::nullopt},
    {"GoneDelete", Keyring::Gone, "keychain_delete", std::nullopt, "", std::nullopt},
};

class KeyringDouble : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(private_bus().empty()) << "dbus-daemon could not be started";
        ASSERT_TRUE(fs::exists(double_path())) << double_path();
        state_ = fs::temp_directory_path() / ("quenvik-keyring-" + std::to_string(::getpid()) + ".json");
        // Each case meets a new double, which knows nothing of the last one's sessions.
        os::forget_secret_service_connection();
        register_keychain_commands(table_, *store_, kLimit);
    }
    void TearDown() override {
        stop(service_);
        fs::remove(state_);
    }

    // Starts the double holding `items`, with the given mode flags.
    void start_keyring(json items, bool locked, std::vector<std::string> flags) {
        std::ofstream(state_) << json{{"locked", locked}, {"items", std::move(items)}}.dump();
        std::vector<std::string> argv = {double_path().string(), "--state", state_.string()};
        argv.insert(argv.end(), flags.begin(), flags.end());
        auto child = start(argv);
        ASSERT_TRUE(child.has_value());
        service_ = *child;
        ASSERT_EQ(service_.first_line, "ready");
    }

    void start_keyring(Keyring keyring, bool seeded) {
        const json items = seeded ? json::array({item(kService, kAccount, kStored)}) : json::array();
        switch (keyring) {
            case Keyring::Absent: start_keyring(json::array(), false, {}); break;
            case Keyring::Unlocked: start_keyring(items, false, {}); break;
            case Keyring::LockedDismissed:
                // What the person does at the prompt of a read; a store's prompt would be
                // accepted, so a store that replaced would get through.
                start_keyring(items, true, {"--read-prompts=dismiss", "--store-prompts=accept"});
                break;
            case Keyring::Slow: start_keyring(items, false, {"--delay-ms", kSlowDelayMs}); break;
            case Keyring::Gone: break;
        }
    }

    // The values the double holds for the entry, from its state file.
    std::vector<std::string> stored_values() {
        std::vector<std::string> values;
        if (!fs::exists(state_)) return values;
        const json state = json::parse(std::ifstream(state_));
        for (const auto& entry : state.at("items")) {
            const auto& attributes = entry.at("attributes");
            if (attributes.value("service", "") == kService && attributes.value("account", "") == kAccount) {
                values.push_back(entry.at("secret").get<std::string>());
            }
        }
        return values;
    }

    Result call(const std::string& command, json args) {
        std::optional<Result> answer;
        dispatcher_.dispatch(command, args, [&](Result r) { answer = std::move(r); });
        EXPECT_TRUE(loop_.pump_until([&] { return answer.has_value(); }, std::chrono::seconds(30)));
        return answer.value_or(Result(std::unexpected(std::string("no answer"))));
    }

    std::optional<json> late_outcome(std::chrono::seconds within) {
        std::optional<json> found;
        loop_.pump_until(
            [&] {
                for (auto& [name, payload] : events_.taken()) {
                    if (name == kKeychainLateOutcomeEvent) found = payload;
                }
                return found.has_value();
            },
            within);
        return found;
    }

    fs::path state_;
    Child service_;
    std::unique_ptr<os::CredentialStore> store_ = os::make_secret_service_store();
    CommandTable table_;
    qv::testing::ManualLoop loop_;
    qv::testing::LoopRecordedEvents events_{loop_};
    Dispatcher dispatcher_{table_, loop_, events_};
};

class KeyringTable : public KeyringDouble, public ::testing::WithParamInterface<Case> {};

TEST_P(KeyringTable, AnswersAndKeepsWhatIsStored) {
    const Case& c = GetParam();
    const bool create = std::string(c.command) == "keychain_create";
    // Every state but "no such item" holds the entry, except that a slow keyring is asked
    // to create one where nothing is, to see that nothing is written after the limit.
    const bool seeded = c.keyring != Keyring::Absent && !(c.keyring == Keyring::Slow && create);
    start_keyring(c.keyring, seeded);

    json args = {{"service", kService}, {"key", kAccount}};
    if (create) args["value"] = kNew;
    const Result answer = call(c.command, args);

    if (c.value) {
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(*answer, *c.value);
    } else {
        ASSERT_FALSE(answer.has_value()) << answer->dump();
        EXPECT_EQ(answer.error().rfind(c.error_prefix, 0), 0u) << answer.error();
        // A keyring that is locked, slow or gone never reads as "nothing stored".
        if (c.keyring != Keyring::Absent) {
            EXPECT_NE(answer.error().rfind("No entry", 0), 0u) << answer.error();
        }
        if (c.keyring == Keyring::Gone) {
            EXPECT_NE(answer.error().find("org.freedesktop.secrets"), std::string::npos) << answer.error();
        }
    }

    if (c.late_ok) {
        // The call was still running when the caller gave up: its outcome arrives later,
        // and a call that had not yet changed anything leaves the change out.
        const auto late = late_outcome(std::chrono::seconds(60));
        ASSERT_TRUE(late.has_value()) << "no late outcome was reported";
        EXPECT_EQ(late->at("service"), kService);
        EXPECT_EQ(late->at("account"), kAccount);
        EXPECT_EQ(late->at("ok"), *c.late_ok) << late->dump();
        EXPECT_EQ(late->at("operation"), std::string(c.command).substr(std::string("keychain_").size()));
        EXPECT_FALSE(late->contains("value"));
    } else {
        EXPECT_TRUE(events_.taken().empty());
    }

    // The given-up call has ended (its late outcome came after it returned), so what the
    // double holds now is what stays.
    if (c.keyring != Keyring::Gone) {
        const auto values = stored_values();
        if (c.kept) {
            EXPECT_EQ(values, std::vector<std::string>{*c.kept});
        } else {
            EXPECT_TRUE(values.empty()) << values.size() << " items left";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryKeyringState, KeyringTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeyringDouble, CreateUnlocksALockedEmptyKeyringWithItsStorePrompt) {
    // Nothing is stored, so nothing can be replaced: the collection's prompt is shown and,
    // once the person accepts it, the entry is made.
    start_keyring(json::array(), true, {"--read-prompts=dismiss", "--store-prompts=accept"});
    const Result created = call("keychain_create", {{"service", kService}, {"key", kAccount}, {"value", kNew}});
    ASSERT_TRUE(created.has_value()) << created.error();
    EXPECT_EQ(stored_values(), std::vector<std::string>{kNew});
}

TEST_F(KeyringDouble, CreateFailsAsLockedWhenTheStorePromptIsDismissed) {
    start_keyring(json::array(), true, {"--read-prompts=dismiss", "--store-prompts=dismiss"});
    const Result created = call("keychain_create", {{"service", kService}, {"key", kAccount}, {"value", kNew}});
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error(), "The keyring is locked");
    EXPECT_TRUE(stored_values().empty());
}

TEST_F(KeyringDouble, ListsTheAccountsOfAServiceByPrefix) {
    const json items = json::array({
        item(kService, "barkMnemonicArchive_1700000000002", "b"),
        item(kService, "identity-private", "i"),
        item(kService, "barkMnemonicArchive_1700000000001", "a"),
        item("another.program", "barkMnemonicArchive_9", "x"),
    });
    start_keyring(items, false, {});
    const Result listed = call("keychain_list", {{"service", kService}, {"prefix", "barkMnemonicArchive_"}});
    ASSERT_TRUE(listed.has_value()) << listed.error();
    EXPECT_EQ(*listed, json::array({"barkMnemonicArchive_1700000000001", "barkMnemonicArchive_1700000000002"}));

    const Result none = call("keychain_list", {{"service", kService}, {"prefix", "nothing-"}});
    ASSERT_TRUE(none.has_value()) << none.error();
    EXPECT_EQ(*none, json::array());
}

TEST_F(KeyringDouble, ListingALockedKeyringSaysItIsLocked) {
    start_keyring(json::array({item(kService, "barkMnemonicArchive_1", "a")}), true,
                  {"--read-prompts=dismiss", "--store-prompts=dismiss"});
    const Result listed = call("keychain_list", {{"service", kService}, {"prefix", "bark"}});
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error(), "The keyring is locked");
}

}  // namespace
}  // namespace qv
