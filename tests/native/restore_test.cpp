// The backup file, its restore, and the local node's seed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "command_test_support.h"
#include "commands/backup.h"
#include "commands/nostr_keys.h"
#include "node/node_seed.h"
#include "node_test_support.h"
#include "os/crypto.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

std::string random_words(std::size_t entropy_bytes = 16) {
    os::Bytes entropy(entropy_bytes);
    EXPECT_TRUE(os::random_bytes(entropy).has_value());
    return nostr::mnemonic_from_entropy(entropy).value();
}

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A backup's secrets: an identity made from seed words, and two wallet seeds.
BackupSecrets sample_secrets() {
    const auto identity = nostr::generate_identity().value();
    BackupSecrets secrets;
    secrets.nsec = identity.nsec;
    secrets.identity_seed = identity.mnemonic;
    secrets.ark_seed = random_words();
    secrets.node_seed = random_words(32);
    return secrets;
}

// Every secret of `secrets` that must not stand in a file encrypted with a passphrase.
std::vector<std::string> secrets_in_the_clear(const std::string& text, const BackupSecrets& secrets) {
    std::vector<std::string> found;
    auto key = nostr::bech32_decode(secrets.nsec).value().data;
    for (const std::string& secret :
         {secrets.nsec, os::to_hex(key), secrets.identity_seed, secrets.ark_seed, secrets.node_seed}) {
        if (!secret.empty() && text.find(secret) != std::string::npos) found.push_back(secret);
        // Not even the first two words of a seed.
        const auto two_words = secret.substr(0, secret.find(' ', secret.find(' ') + 1));
        if (secret.find(' ') != std::string::npos && text.find(two_words) != std::string::npos) found.push_back(two_words);
    }
    return found;
}

constexpr int kTestLogN = 4;

// ---- the file ------------------------------------------------------------------------------

TEST(BackupFile, AnEncryptedBackupHoldsNoSecretInTheClearAndRestoresEveryOne) {
    const auto secrets = sample_secrets();
    const auto text = compose_encrypted_backup(secrets, "river otter 42", kTestLogN).value();
    EXPECT_EQ(text.substr(0, text.find('\n')), kEncryptedBackupFirstLine);
    const auto npub = nostr::identity_from_nsec(secrets.nsec).value().npub;
    EXPECT_NE(text.find("npub: " + npub + "\n"), std::string::npos) << "the npub stays readable";
    EXPECT_NE(text.find("nsec: ncryptsec1"), std::string::npos);
    EXPECT_EQ(secrets_in_the_clear(text, secrets), std::vector<std::string>{});

    const auto restored = open_restore_input(text, "river otter 42");
    ASSERT_TRUE(restored.has_value()) << restored.error();
    EXPECT_EQ(restored->source, RestoreSource::EncryptedBackup);
    EXPECT_EQ(restored->npub, npub);
    EXPECT_EQ(restored->secrets.nsec, secrets.nsec);
    EXPECT_EQ(restored->secrets.identity_seed, secrets.identity_seed);
    EXPECT_EQ(restored->secrets.ark_seed, secrets.ark_seed);
    EXPECT_EQ(restored->secrets.node_seed, secrets.node_seed);

    // A backup of an identity imported from an nsec, before any wallet, has the two lines.
    BackupSecrets bare;
    bare.nsec = secrets.nsec;
    const auto short_text = compose_encrypted_backup(bare, "p", kTestLogN).value();
    const auto short_restored = open_restore_input(short_text, "p").value();
    EXPECT_EQ(short_restored.secrets.nsec, secrets.nsec);
    EXPECT_TRUE(short_restored.secrets.ark_seed.empty());
    EXPECT_TRUE(short_restored.secrets.node_seed.empty());
}

TEST(BackupFile, EveryFaultGivesAClearTextAndNothingElse) {
    const auto secrets = sample_secrets();
    const std::string pass = "river otter 42";
    const auto text = compose_encrypted_backup(secrets, pass, kTestLogN).value();
    auto line_of = [&](const std::string& field) {
        const auto at = text.find("\n" + field + ": ") + 1;
        return text.substr(at, text.find('\n', at) - at);
    };
    auto replaced = [&](const std::string& from, const std::string& to) {
        auto copy = text;
        copy.replace(copy.find(from), from.size(), to);
        return copy;
    };
    const auto ark = line_of("ark-seed");
    const auto node = line_of("node-seed");
    auto flipped_ark = ark;
    flipped_ark.back() = flipped_ark.back() == '0' ? '1' : '0';
    const auto other_npub = nostr::generate_identity().value().npub;
    // Each sealed value is bound to its field's name, so moving one to another field fails.
    auto swapped = replaced(ark, "ark-seed: @");
    swapped.replace(swapped.find(node), node.size(), "node-seed: " + ark.substr(std::string("ark-seed: ").size()));
    swapped.replace(swapped.find('@'), 1, node.substr(std::string("node-seed: ").size()));

    struct Case {
        const char* what;
        std::string text;
        std::string passphrase;
        std::string error_part;
    };
    const Case cases[] = {
        {"wrong passphrase", text, "river otter 43", "Wrong passphrase"},
        {"no passphrase", text, "", "enter the passphrase"},
        {"a changed byte in a sealed seed", replaced(ark, flipped_ark), pass, "damaged"},
        {"two sealed seeds swapped", swapped, pass, "damaged"},
        {"another npub written in", replaced(line_of("npub"), "npub: " + other_npub), pass, "damaged"},
        {"the key line cut off", replaced(line_of("nsec") + "\n", ""), pass, "damaged"},
        {"the key line cut short", replaced(line_of("nsec"), line_of("nsec").substr(0, 100)), pass, "damaged"},
        {"an unknown field", text + "extra: 00\n", pass, "damaged"},
        {"another program's file", "-----BEGIN PGP MESSAGE-----\n\nhQEMA5\n-----END PGP MESSAGE-----\n", pass,
         "not a Quenvik backup"},
        {"a JSON wallet file", "{\"version\":1,\"seed\":\"xyz\"}", pass, "not a Quenvik backup"},
        {"a later format", "Quenvik encrypted backup 2 (read it with Quenvik)\nnpub: x\n", pass, "newer version"},
        {"words that are no seed", "hello world this is not a seed", "", "cannot be restored"},
        {"nothing", "  \n", "", "Choose a backup file"},
    };
    for (const auto& c : cases) {
        const auto opened = open_restore_input(c.text, c.passphrase);
        ASSERT_FALSE(opened.has_value()) << c.what;
        EXPECT_NE(opened.error().find(c.error_part), std::string::npos) << c.what << ": " << opened.error();
    }
}

TEST(BackupFile, ReadsThePlainFormAnNcryptsecAnNsecAndSeedWords) {
    const auto secrets = sample_secrets();
    const auto npub = nostr::identity_from_nsec(secrets.nsec).value().npub;
    const auto plain = compose_plain_backup(secrets).value();
    EXPECT_EQ(plain.substr(0, plain.find('\n')), "Quenvik Identity Backup");
    EXPECT_NE(plain.find("node wallet seed (BIP39): " + secrets.node_seed + "\n"), std::string::npos);
    const auto from_plain = open_restore_input(plain, "").value();
    EXPECT_EQ(from_plain.source, RestoreSource::PlainBackup);
    EXPECT_EQ(from_plain.secrets.ark_seed, secrets.ark_seed);
    EXPECT_EQ(from_plain.secrets.node_seed, secrets.node_seed);
    EXPECT_EQ(from_plain.secrets.identity_seed, secrets.identity_seed);

    // The plain text earlier versions wrote, before the Ark wallet was opened.
    const std::string earlier = "Quenvik Identity Backup\n\nnsec: " + secrets.nsec + "\nnpub: " + npub +
                                "\nmnemonic: \nbark wallet seed (BIP39): (not yet generated — open the Wallet tab once)\n\n"
                                "KEEP THIS SAFE.";
    const auto from_earlier = open_restore_input(earlier, "").value();
    EXPECT_EQ(from_earlier.npub, npub);
    EXPECT_TRUE(from_earlier.secrets.ark_seed.empty());
    EXPECT_TRUE(from_earlier.secrets.identity_seed.empty());

    const auto from_vector = open_restore_input(
        "  ncryptsec1qgg9947rlpvqu76pj5ecreduf9jxhselq2nae2kghhvd5g7dgjtcxfqtd67p9m0w57lspw8gsq6yphnm8623nsl8xn9j4jdzz84zm3frztj3z7s35vpzmqf6ksu8r89qk5z2zxfmu5gv8th8wclt0h4p\n",
        "nostr");
    ASSERT_TRUE(from_vector.has_value()) << from_vector.error();
    EXPECT_EQ(from_vector->source, RestoreSource::Ncryptsec);
    EXPECT_EQ(os::to_hex(nostr::bech32_decode(from_vector->secrets.nsec).value().data),
              "3501454135014541350145413501453fefb02227e449e57cf4d3a3ce05378683");

    EXPECT_EQ(open_restore_input(secrets.nsec, "").value().npub, npub);

    // Seed words restore only as the identity of NIP-06, whatever their spacing and case.
    std::string messy = "  " + secrets.identity_seed + "\n";
    messy[2] = static_cast<char>(messy[2] - 'a' + 'A');
    messy.replace(messy.find(' ', 3), 1, "\n\t ");
    const auto from_words = open_restore_input(messy, "").value();
    EXPECT_EQ(from_words.source, RestoreSource::IdentitySeed);
    EXPECT_EQ(from_words.npub, npub);
    EXPECT_EQ(from_words.secrets.identity_seed, secrets.identity_seed);
}

// ---- the commands, against the desktop credential store ---------------------------------------

// The node as the restore sees it: its seed words and whether its wallet holds funds.
class NodeInMemory final : public NodeSeedKeeper {
public:
    std::optional<std::string> words;
    bool funds = false;
    int restores = 0;

    std::expected<std::optional<std::string>, std::string> read() override { return words; }
    std::expected<NodeSeedOutcome, std::string> restore(std::string_view given) override {
        ++restores;
        if (words && *words == given) return NodeSeedOutcome::Unchanged;
        if (words && funds) return NodeSeedOutcome::KeptFunds;
        words = std::string(given);
        return NodeSeedOutcome::Written;
    }
};

// Two computers: the one the backup is made on and the one it is restored on, each with a
// credential-store service, a home folder and a node of its own.
class BackupCommands : public ::testing::Test {
protected:
    struct Computer {
        std::string service;
        NodeInMemory node;
        CommandTable table;
    };

    void SetUp() override {
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
            std::fprintf(stderr, "\n*** WARNING: the backup command tests did NOT run: no D-Bus session ***\n\n");
            GTEST_SKIP() << "No D-Bus session bus: run under scripts/with-session";
        }
        store_ = os::make_secret_service_store();
        root_ = fs::temp_directory_path() / ("qv-restore-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
        env_.push_back(std::make_unique<testing::ScopedEnv>("HOME", root_.string()));
        env_.push_back(std::make_unique<testing::ScopedEnv>("XDG_CONFIG_HOME", (root_ / ".config").string()));
        env_.push_back(std::make_unique<testing::ScopedEnv>("XDG_DOWNLOAD_DIR", std::nullopt));
        for (auto* computer : {&old_, &new_}) {
            computer->service = "quenvik-restore-test-" + std::to_string(::getpid()) + "-" +
                                std::to_string(computer == &old_ ? 1 : 2);
            register_restore_commands(computer->table, {.store = store_.get(),
                                                        .service = computer->service,
                                                        .node = &computer->node,
                                                        .clock = [this] { return now_++; },
                                                        .millis = [] { return 1700000000000LL; }});
        }
    }

    void TearDown() override {
        if (store_) {
            for (auto* computer : {&old_, &new_}) {
                for (const auto& account : store_->list(computer->service, "").value_or(std::vector<std::string>{})) {
                    (void)store_->open(computer->service, account).value()->remove({});
                }
            }
        }
        fs::remove_all(root_);
    }

    std::optional<std::string> stored(const Computer& computer, const std::string& account) {
        auto value = store_->open(computer.service, account).value()->get({});
        if (!value) return std::nullopt;
        return *value;
    }

    void put(const Computer& computer, const std::string& account, const std::string& value) {
        ASSERT_TRUE(store_->open(computer.service, account).value()->set(value, {}).has_value());
    }

    std::vector<std::string> accounts(const Computer& computer, const std::string& prefix) {
        return store_->list(computer.service, prefix).value();
    }

    Result call(Computer& computer, std::string_view name, json args) {
        return qv::testing::call_command(computer.table, name, args);
    }

    // An identity made from words, an Ark seed and a node seed on the old computer.
    nostr::Identity give_old_computer_its_secrets() {
        auto identity = nostr::generate_identity().value();
        put(old_, kIdentityAccount, json{{"nsec", identity.nsec}, {"mnemonic", identity.mnemonic}}.dump());
        put(old_, kArkSeedAccount, ark_words_);
        old_.node.words = node_words_;
        return identity;
    }

    std::unique_ptr<os::CredentialStore> store_;
    fs::path root_;
    std::vector<std::unique_ptr<testing::ScopedEnv>> env_;
    std::time_t now_ = 1772600767;
    Computer old_;
    Computer new_;
    const std::string ark_words_ = random_words();
    const std::string node_words_ = random_words();
};

TEST_F(BackupCommands, ABackupMadeOnOneComputerRestoresEverythingOnAnother) {
    const auto identity = give_old_computer_its_secrets();
    auto made = call(old_, "make_backup", {{"passphrase", "river otter 42"}, {"logN", kTestLogN}});
    ASSERT_TRUE(made.has_value()) << made.error();
    const fs::path path = (*made)["path"].get<std::string>();
    EXPECT_EQ(path.parent_path(), root_ / "Downloads");
    struct stat info{};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const auto text = file_text(path);
    BackupSecrets expected;
    expected.nsec = identity.nsec;
    expected.identity_seed = identity.mnemonic;
    expected.ark_seed = ark_words_;
    expected.node_seed = node_words_;
    EXPECT_EQ(secrets_in_the_clear(text, expected), std::vector<std::string>{});

    // A second backup gets a file of its own; the first is untouched.
    auto again = call(old_, "make_backup", {{"passphrase", "river otter 42"}, {"logN", kTestLogN}});
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_NE((*again)["path"], (*made)["path"]);
    EXPECT_EQ(file_text(path), text);

    auto seen = call(new_, "inspect_backup", {{"text", text}, {"passphrase", "river otter 42"}});
    ASSERT_TRUE(seen.has_value()) << seen.error();
    EXPECT_EQ((*seen)["npub"], identity.npub);
    EXPECT_EQ((*seen)["arkSeed"], true);
    EXPECT_EQ((*seen)["nodeSeed"], true);
    EXPECT_EQ(seen->dump().find("nsec1"), std::string::npos) << "no secret goes to the page";

    auto restored = call(new_, "restore_backup", {{"text", text}, {"passphrase", "river otter 42"}, {"npub", identity.npub}});
    ASSERT_TRUE(restored.has_value()) << restored.error();
    EXPECT_EQ((*restored)["identity"], "restored");
    EXPECT_EQ((*restored)["arkSeed"], "restored");
    EXPECT_EQ((*restored)["nodeSeed"], "restored");
    const auto record = json::parse(stored(new_, kIdentityAccount).value());
    EXPECT_EQ(record["nsec"], identity.nsec);
    EXPECT_EQ(record["mnemonic"], identity.mnemonic);
    EXPECT_EQ(stored(new_, kArkSeedAccount), ark_words_);
    EXPECT_EQ(new_.node.words, node_words_);

    // Restoring the same backup again changes nothing and archives nothing.
    auto twice = call(new_, "restore_backup", {{"text", text}, {"passphrase", "river otter 42"}, {"npub", identity.npub}});
    ASSERT_TRUE(twice.has_value()) << twice.error();
    EXPECT_EQ((*twice)["identity"], "unchanged");
    EXPECT_EQ((*twice)["arkSeed"], "unchanged");
    EXPECT_EQ((*twice)["nodeSeed"], "unchanged");
    EXPECT_TRUE(accounts(new_, kIdentityArchivePrefix).empty());
}

TEST_F(BackupCommands, RestoringOverOtherKeysArchivesThemFirstAndANodeWithFundsKeepsItsSeed) {
    const auto identity = give_old_computer_its_secrets();
    const auto text = file_text(call(old_, "make_backup", {{"passphrase", "pw"}, {"logN", kTestLogN}}).value()["path"].get<std::string>());

    const auto existing = nostr::generate_identity().value();
    const std::string existing_record = json{{"nsec", existing.nsec}}.dump();
    const std::string existing_ark = random_words();
    put(new_, kIdentityAccount, existing_record);
    put(new_, kArkSeedAccount, existing_ark);
    new_.node.words = random_words();
    new_.node.funds = true;
    const auto node_before = new_.node.words;

    auto restored = call(new_, "restore_backup", {{"text", text}, {"passphrase", "pw"}, {"npub", identity.npub}});
    ASSERT_TRUE(restored.has_value()) << restored.error();
    EXPECT_EQ((*restored)["nodeSeed"], "kept");
    EXPECT_EQ((*restored)["nodeText"], kNodeKeptFundsText);
    EXPECT_EQ(new_.node.words, node_before);

    const auto identity_archives = accounts(new_, kIdentityArchivePrefix);
    ASSERT_EQ(identity_archives.size(), 1u);
    const auto archived = json::parse(stored(new_, identity_archives[0]).value());
    EXPECT_EQ(archived["nsec"], existing.nsec);
    EXPECT_EQ(archived["npub"], existing.npub);
    const auto seed_archives = accounts(new_, kArkSeedArchivePrefix);
    ASSERT_EQ(seed_archives.size(), 1u);
    EXPECT_EQ(stored(new_, seed_archives[0]), existing_ark);
    EXPECT_EQ(json::parse(stored(new_, kIdentityAccount).value())["nsec"], identity.nsec);
    EXPECT_EQ(stored(new_, kArkSeedAccount), ark_words_);
}

TEST_F(BackupCommands, AFailedRestoreChangesNothing) {
    const auto identity = give_old_computer_its_secrets();
    const auto text = file_text(call(old_, "make_backup", {{"passphrase", "pw"}, {"logN", kTestLogN}}).value()["path"].get<std::string>());
    const std::string existing_record = json{{"nsec", nostr::generate_identity().value().nsec}}.dump();
    put(new_, kIdentityAccount, existing_record);
    new_.node.words = "fresh node words";

    struct Case {
        const char* what;
        json args;
        std::string error_part;
    };
    const Case cases[] = {
        {"wrong passphrase", {{"text", text}, {"passphrase", "pW"}, {"npub", identity.npub}}, "Wrong passphrase"},
        {"damaged file", {{"text", text.substr(0, text.size() - 20) + "\n"}, {"passphrase", "pw"}, {"npub", identity.npub}}, "damaged"},
        {"another program's file", {{"text", "[wallet]\nkey=abc\n"}, {"passphrase", "pw"}, {"npub", identity.npub}}, "not a Quenvik backup"},
        {"another npub than the one confirmed",
         {{"text", text}, {"passphrase", "pw"}, {"npub", nostr::generate_identity().value().npub}}, "another npub"},
    };
    for (const auto& c : cases) {
        auto restored = call(new_, "restore_backup", c.args);
        ASSERT_FALSE(restored.has_value()) << c.what;
        EXPECT_NE(restored.error().find(c.error_part), std::string::npos) << c.what << ": " << restored.error();
    }
    EXPECT_EQ(stored(new_, kIdentityAccount), existing_record);
    EXPECT_EQ(stored(new_, kArkSeedAccount), std::nullopt);
    EXPECT_TRUE(accounts(new_, "").size() == 1u) << "no archive was written";
    EXPECT_EQ(new_.node.restores, 0);
    EXPECT_EQ(new_.node.words, "fresh node words");
}

TEST_F(BackupCommands, AnEmptyPassphraseWritesThePlainFormAndAKeyExportsAsNcryptsec) {
    const auto identity = give_old_computer_its_secrets();
    auto made = call(old_, "make_backup", {{"passphrase", ""}});
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ((*made)["encrypted"], false);
    const auto text = file_text((*made)["path"].get<std::string>());
    EXPECT_EQ(text.substr(0, text.find('\n')), "Quenvik Identity Backup");
    EXPECT_NE(text.find("nsec: " + identity.nsec), std::string::npos);

    auto exported = call(old_, "export_ncryptsec", {{"passphrase", "pw"}, {"logN", kTestLogN}});
    ASSERT_TRUE(exported.has_value()) << exported.error();
    const auto ncryptsec = exported->get<std::string>();
    EXPECT_TRUE(ncryptsec.starts_with("ncryptsec1"));
    auto imported = call(new_, "identity_from_ncryptsec", {{"ncryptsec", ncryptsec}, {"passphrase", "pw"}});
    ASSERT_TRUE(imported.has_value()) << imported.error();
    EXPECT_EQ((*imported)["npub"], identity.npub);
    EXPECT_EQ((*imported)["nsec"], identity.nsec);
    EXPECT_FALSE(call(new_, "identity_from_ncryptsec", {{"ncryptsec", ncryptsec}, {"passphrase", "PW"}}).has_value());
    EXPECT_FALSE(call(old_, "export_ncryptsec", {{"passphrase", "pw"}, {"logN", 23}}).has_value());

    auto words = call(old_, "node_seed_words", json::object());
    ASSERT_TRUE(words.has_value()) << words.error();
    EXPECT_EQ(*words, node_words_);
    EXPECT_FALSE(call(new_, "make_backup", {{"passphrase", "pw"}}).has_value()) << "no identity there yet";
}

// ---- the node's seed file, with the node double ------------------------------------------------

using NodeSeed = testing::NodeTest;

TEST_F(NodeSeed, AnEmptyNodeGetsTheRestoredSeedAndIsStartedAgain) {
    auto state = std::make_shared<node::PhoenixState>();
    node::Supervisor supervisor(config());
    ASSERT_TRUE(supervisor.ensure_running(*state).has_value());
    const auto fresh = node::read_seed_file(data_dir_).value();
    ASSERT_TRUE(fresh.has_value()) << "the node writes its seed at its first start";
    EXPECT_TRUE(nostr::validate_mnemonic(*fresh).has_value());

    node::SupervisedNodeSeed keeper(state, supervisor, [] { return std::time_t{1772600767}; });
    const auto words = random_words();
    auto outcome = keeper.restore(words);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(*outcome, NodeSeedOutcome::Written);
    EXPECT_EQ(testing::read_text(data_dir_ / "seed.dat"), words) << "as the node writes it: no line end";
    struct stat info{};
    ASSERT_EQ(::stat((data_dir_ / "seed.dat").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(data_dir_)) {
        if (entry.path().filename().string().starts_with("seed-")) kept.push_back(entry.path());
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(testing::read_text(kept[0]), *fresh);
    EXPECT_EQ(started_pids().size(), 2u) << "stopped, then started again";
    EXPECT_TRUE(supervisor.probe_port());
    EXPECT_EQ(keeper.restore(words).value(), NodeSeedOutcome::Unchanged);
}

TEST_F(NodeSeed, ANodeWithFundsKeepsItsSeedAndKeepsRunning) {
    set_env("PHOENIXD_DOUBLE_BALANCE", "2500");
    auto state = std::make_shared<node::PhoenixState>();
    node::Supervisor supervisor(config());
    ASSERT_TRUE(supervisor.ensure_running(*state).has_value());
    const auto before = testing::read_text(data_dir_ / "seed.dat");
    node::SupervisedNodeSeed keeper(state, supervisor);
    auto outcome = keeper.restore(random_words());
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(*outcome, NodeSeedOutcome::KeptFunds);
    EXPECT_EQ(testing::read_text(data_dir_ / "seed.dat"), before);
    EXPECT_EQ(started_pids().size(), 1u);
}

TEST_F(NodeSeed, EachReplacedSeedIsKeptUnderANameOfItsOwn) {
    fs::create_directories(data_dir_);
    ASSERT_TRUE(node::replace_seed_file(data_dir_, "first words", 1772600767).has_value());
    auto second = node::replace_seed_file(data_dir_, "second words", 1772600767).value();
    auto third = node::replace_seed_file(data_dir_, "third words", 1772600767).value();
    ASSERT_TRUE(second && third);
    EXPECT_NE(*second, *third);
    EXPECT_EQ(testing::read_text(*second), "first words");
    EXPECT_EQ(testing::read_text(*third), "second words");
    EXPECT_EQ(testing::read_text(data_dir_ / "seed.dat"), "third words");
}

}  // namespace
}  // namespace qv
