// The Wallet Connect service: apps reach this wallet over Nostr relays and pay, make and
// look up invoices within the limits the user gave each connection. One kept websocket per
// relay in use; every request is checked (its signature, its author, its age), read with the
// connection's own service key, served on a thread of its own through the local node, and
// answered once, however often it arrives. The service runs while the program does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "bridge/command_table.h"
#include "commands/keychain.h"
#include "net/websocket.h"
#include "node/nwc_store.h"
#include "node/nwc_wallet.h"
#include "os/credential_store.h"

namespace qv::node::nwc {

// The page's events.
inline constexpr const char* kApprovalRequestEvent = "nwc-approval-request";
inline constexpr const char* kApprovalEndedEvent = "nwc-approval-ended";
inline constexpr const char* kChangedEvent = "nwc-changed";
inline constexpr const char* kRelayStateEvent = "nwc-relay-state";

// The keyring service the connections' service keys are kept under, one account per
// connection id; the page's keychain commands cannot reach it.
inline constexpr const char* kKeyringService = kWalletConnectKeyringService;

struct ServiceSettings {
    std::filesystem::path file;
    std::string default_relay;
    os::CredentialStore* keyring = nullptr;
    NodeCall node;
    std::function<std::int64_t()> now_ms;
    net::Backoff backoff{};
    std::chrono::milliseconds approval_limit{60000};
    // The longest a new connection waits for the keyring to take its key (an unlock prompt
    // may be waiting for the user, or the store may never answer).
    std::chrono::milliseconds keyring_limit{60000};
    // Requests served at once; a request beyond them is answered RATE_LIMITED.
    int most_at_once = 16;
};

// The file's place in the program's data folder, the relay used when the user names none
// (a test build may name another in QUENVIK_TEST_NWC_RELAY), and the back-off between relay
// connection attempts (QUENVIK_TEST_NWC_BACKOFF_MS in a test build).
std::filesystem::path default_file();
std::string default_relay();
net::Backoff relay_backoff();
// How long a payment waits for the user's approval: 60 s (QUENVIK_TEST_NWC_APPROVAL_MS in a
// test build).
std::chrono::milliseconds approval_limit();

class Service {
public:
    Service(ServiceSettings settings, EventEmitter& page);
    // Closes the relays; requests still being served finish on their own threads.
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Connects to every relay a connection uses.
    void start();

    // The page's commands (see register_nwc_commands).
    Result status();
    Result list();
    Result create(const json& args);
    Result revoke(const std::string& id);
    Result payments();
    Result approve(const std::string& request_id, bool approve);

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

// nwc_status, nwc_list, nwc_create, nwc_revoke, nwc_payments and nwc_approve, bound to
// `service`, which must outlive the table.
void register_nwc_commands(CommandTable& table, Service& service);

}  // namespace qv::node::nwc
