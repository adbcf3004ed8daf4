#include "node/nwc_service.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <cstdlib>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "commands/nip04.h"
#include "commands/nip44.h"
#include "commands/nostr_event.h"
#include "config.h"
#include "net/utf8.h"
#include "os/crypto.h"
#include "os/files.h"
#include "os/test_hooks.h"

namespace qv::node::nwc {

namespace {

using njson = nlohmann::json;
constexpr const char* kSubscription = "qv-nwc";
constexpr std::size_t kMostUnacked = 512;

std::int64_t system_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::optional<nostr::PublicKey> public_key_from_hex(std::string_view hex) {
    auto bytes = os::from_hex(hex);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    nostr::PublicKey key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

// A new secret key and its public key, from the system's secure generator.
std::expected<std::pair<nostr::PrivateKey, nostr::PublicKey>, std::string> new_key_pair() {
    for (int attempt = 0; attempt < 8; ++attempt) {
        nostr::PrivateKey secret{};
        if (auto drawn = os::random_bytes(secret); !drawn) return std::unexpected(drawn.error());
        if (auto pub = nostr::x_only_public_key(secret)) return std::pair{secret, *pub};
    }
    return std::unexpected("no valid key could be drawn");
}

std::optional<std::int64_t> whole_number(const json& value) {
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (std::isfinite(number) && std::floor(number) == number && std::fabs(number) < 9e15) {
            return static_cast<std::int64_t>(number);
        }
    }
    return std::nullopt;
}

// Creates the entry on a thread of its own and waits at most `limit`. A store that has not
// answered by then is asked to leave the entry alone, and the connection is not made.
std::expected<void, std::string> keep_in_keyring(std::shared_ptr<os::CredentialEntry> entry, std::string secret_hex,
                                                 std::chrono::milliseconds limit) {
    struct Outcome {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<os::CredentialResult<void>> result;
    };
    auto outcome = std::make_shared<Outcome>();
    std::stop_source stop;
    std::thread([entry, outcome, secret = std::move(secret_hex), token = stop.get_token()]() mutable {
        auto result = entry->create(secret, token);
        // Taken after the caller gave up: no connection will use it.
        if (result && token.stop_requested()) (void)entry->remove({});
        os::wipe(std::span(reinterpret_cast<std::uint8_t*>(secret.data()), secret.size()));
        std::lock_guard lock(outcome->mutex);
        outcome->result = std::move(result);
        outcome->done.notify_all();
    }).detach();
    std::unique_lock lock(outcome->mutex);
    if (!outcome->done.wait_for(lock, limit, [&] { return outcome->result.has_value(); })) {
        stop.request_stop();
        return std::unexpected(std::string(kKeyringTimeoutText));
    }
    if (!*outcome->result) return std::unexpected("The keyring refused the connection's key: " + outcome->result->error().message);
    return {};
}

}  // namespace

std::filesystem::path default_file() { return os::program_data_dir() / "wallet-connect.json"; }

std::string default_relay() {
#if defined(QUENVIK_TEST_HOOKS) && QUENVIK_TEST_HOOKS
    if (const char* named = std::getenv("QUENVIK_TEST_NWC_RELAY"); named != nullptr && *named != '\0') return named;
#endif
    return config::kWalletConnectRelay;
}

std::chrono::milliseconds approval_limit() {
    return os::test_hook_ms("QUENVIK_TEST_NWC_APPROVAL_MS").value_or(std::chrono::milliseconds(60000));
}

net::Backoff relay_backoff() {
    net::Backoff backoff{.first = std::chrono::milliseconds(1000), .most = std::chrono::milliseconds(60000)};
    if (const auto wait = os::test_hook_ms("QUENVIK_TEST_NWC_BACKOFF_MS")) backoff.first = backoff.most = *wait;
    return backoff;
}

// One relay: its kept connection, and every event sent to it that it has not yet taken
// (answered OK for). Those are sent again each time the connection opens, so an answer
// written while the relay was away still reaches the app. The socket is reached only under
// the lock, so the service can take it away while request threads still send.
struct Relay {
    std::string url;
    std::mutex mutex;
    std::unique_ptr<net::KeptWebSocket> socket;
    std::map<std::string, std::string> unacked;
    // The ids in the order they were sent, so a relay that never answers OK cannot make the
    // list grow without end: past kMostUnacked the oldest are let go.
    std::deque<std::string> sent_order;
    std::string error;

    bool send(std::string text) {
        std::lock_guard lock(mutex);
        return socket && socket->send_text(std::move(text));
    }
    bool connected() {
        std::lock_guard lock(mutex);
        return socket && socket->connected();
    }
    // The socket, out of reach of every sender; its thread ends when the caller lets it go,
    // outside the lock, which that thread's own callbacks take.
    std::unique_ptr<net::KeptWebSocket> take_socket() {
        std::lock_guard lock(mutex);
        return std::move(socket);
    }
};

struct Service::Core : std::enable_shared_from_this<Core> {
    Core(ServiceSettings s, EventEmitter& p)
        : settings(std::move(s)), page(p), store(settings.file),
          wallet(store, WalletHooks{.node = settings.node,
                                    .approve = [this](const Approval& a) { return ask_user(a); },
                                    .now_ms = settings.now_ms,
                                    .changed = [this](const std::string& id, bool moved_money) {
                                        page.emit(kChangedEvent, json{{"connectionId", id}, {"payments", moved_money}});
                                    }}) {}

    ServiceSettings settings;
    EventEmitter& page;
    Store store;
    Wallet wallet;

    std::mutex keys_mutex;
    std::map<std::string, nostr::PrivateKey> keys;

    std::mutex relays_mutex;
    std::map<std::string, std::shared_ptr<Relay>> relays;

    std::mutex approvals_mutex;
    std::condition_variable approvals_changed;
    std::map<std::string, std::optional<bool>> approvals;

    std::atomic<int> serving{0};
    std::atomic<bool> stopping{false};

    std::int64_t now_seconds() const { return settings.now_ms() / 1000; }

    // ---- keys ------------------------------------------------------------------------------

    std::expected<nostr::PrivateKey, std::string> service_key(const std::string& id) {
        {
            std::lock_guard lock(keys_mutex);
            if (const auto found = keys.find(id); found != keys.end()) return found->second;
        }
        if (settings.keyring == nullptr) return std::unexpected("no keyring");
        auto entry = settings.keyring->open(kKeyringService, id);
        if (!entry) return std::unexpected(entry.error().message);
        auto value = (*entry)->get({});
        if (!value) return std::unexpected(value.error().message);
        auto bytes = os::from_hex(*value);
        if (!bytes || bytes->size() != 32) return std::unexpected("the keyring holds no valid key for it");
        nostr::PrivateKey key{};
        std::copy(bytes->begin(), bytes->end(), key.begin());
        os::wipe(*bytes);
        std::lock_guard lock(keys_mutex);
        keys[id] = key;
        return key;
    }

    // ---- relays ----------------------------------------------------------------------------

    void relay_state(const std::shared_ptr<Relay>& relay, bool connected, const std::string& why) {
        {
            std::lock_guard lock(relay->mutex);
            relay->error = connected ? "" : why;
        }
        page.emit(kRelayStateEvent,
                  json{{"url", relay->url}, {"connected", connected}, {"error", connected ? json() : json(why)}});
        if (!connected) return;
        // Everything the relay must hear again: the subscription, the info events, and the
        // events it has not yet taken. Keys may wait on the keyring, so not on this thread.
        std::thread([self = shared_from_this(), relay] { self->announce(relay); }).detach();
    }

    std::vector<Connection> connections_on(const std::string& url) {
        std::vector<Connection> on;
        for (auto& c : store.connections()) {
            if (c.relay == url) on.push_back(std::move(c));
        }
        return on;
    }

    void announce(const std::shared_ptr<Relay>& relay) {
        const auto on = connections_on(relay->url);
        njson authors = njson::array();
        for (const auto& c : on) authors.push_back(c.service_pubkey);
        relay->send(njson::array({"REQ", kSubscription, {{"kinds", {kRequestKind}}, {"#p", authors}}}).dump());
        for (const auto& c : on) {
            if (c.usable(settings.now_ms())) publish_info(relay, c);
        }
        std::vector<std::string> waiting;
        {
            std::lock_guard lock(relay->mutex);
            for (const auto& [id, text] : relay->unacked) waiting.push_back(text);
        }
        for (auto& text : waiting) relay->send(std::move(text));
    }

    void publish_info(const std::shared_ptr<Relay>& relay, const Connection& c) {
        auto key = service_key(c.id);
        if (!key) return;
        std::string methods;
        for (const auto& m : c.methods) methods += (methods.empty() ? "" : " ") + m;
        publish(relay, njson{{"created_at", now_seconds()},
                             {"kind", kInfoKind},
                             {"tags", njson::array({njson::array({"encryption", "nip44_v2 nip04"})})},
                             {"content", methods}},
                *key);
    }

    void publish(const std::shared_ptr<Relay>& relay, njson event, const nostr::PrivateKey& key) {
        auto signed_event = nostr::sign_event(std::move(event), key);
        if (!signed_event) return;
        const std::string id = signed_event->at("id").get<std::string>();
        std::string text = njson::array({"EVENT", *signed_event}).dump();
        {
            std::lock_guard lock(relay->mutex);
            if (relay->unacked.emplace(id, text).second) relay->sent_order.push_back(id);
            while (relay->sent_order.size() > kMostUnacked) {
                relay->unacked.erase(relay->sent_order.front());
                relay->sent_order.pop_front();
            }
        }
        relay->send(std::move(text));
    }

    std::shared_ptr<Relay> relay_for(const std::string& url) {
        std::lock_guard lock(relays_mutex);
        if (stopping) return nullptr;
        if (const auto found = relays.find(url); found != relays.end()) return found->second;
        auto relay = std::make_shared<Relay>();
        relay->url = url;
        std::weak_ptr<Core> weak = weak_from_this();
        std::weak_ptr<Relay> weak_relay = relay;
        net::KeptWebSocket::Hooks hooks;
        hooks.prepare = [url]() -> std::expected<net::WebSocketRequest, std::string> {
            return net::WebSocketRequest{.url = url};
        };
        hooks.on_text = [weak, weak_relay](std::string text) {
            auto self = weak.lock();
            auto r = weak_relay.lock();
            if (self && r) self->on_text(r, text);
        };
        hooks.on_state = [weak, weak_relay](bool connected, const std::string& why) {
            auto self = weak.lock();
            auto r = weak_relay.lock();
            if (self && r) self->relay_state(r, connected, why);
        };
        // The socket is in place before it starts, so the announcement its first connection
        // sets off can send; the service cannot take it away meanwhile, as that takes this lock.
        net::KeptWebSocket* socket = nullptr;
        {
            std::lock_guard relay_lock(relay->mutex);
            relay->socket = std::make_unique<net::KeptWebSocket>(std::move(hooks), settings.backoff);
            socket = relay->socket.get();
        }
        relays.emplace(url, relay);
        socket->start();
        return relay;
    }

    void on_text(const std::shared_ptr<Relay>& relay, const std::string& text) {
        const njson message = njson::parse(text, nullptr, /*allow_exceptions=*/false);
        if (!message.is_array() || message.empty() || !message[0].is_string()) return;
        const std::string& type = message[0].get_ref<const std::string&>();
        if (type == "EVENT" && message.size() >= 3 && message[2].is_object()) {
            receive(relay, message[2]);
        } else if (type == "OK" && message.size() >= 3 && message[1].is_string()) {
            std::lock_guard lock(relay->mutex);
            relay->unacked.erase(message[1].get<std::string>());
        } else if (type == "CLOSED" && message.size() >= 3 && message[2].is_string()) {
            {
                std::lock_guard lock(relay->mutex);
                relay->error = message[2].get<std::string>();
            }
            page.emit(kRelayStateEvent, json{{"url", relay->url}, {"connected", true}, {"error", message[2].get<std::string>()}});
        }
    }

    // ---- requests --------------------------------------------------------------------------

    void receive(const std::shared_ptr<Relay>& relay, const njson& event) {
        if (event.value("kind", 0) != kRequestKind) return;
        // Beyond the most served at once, a request is left for the app to send again rather
        // than let a flood of events start threads without end.
        if (serving.fetch_add(1) >= settings.most_at_once) {
            serving.fetch_sub(1);
            return;
        }
        std::thread([self = shared_from_this(), relay, event] {
            try {
                self->serve(relay, event);
            } catch (...) {
            }
            self->serving.fetch_sub(1);
        }).detach();
    }

    void serve(const std::shared_ptr<Relay>& relay, const njson& event) {
        if (!nostr::verify_event(event)) return;
        const auto service_pubkey = tag_value(event, "p");
        if (!service_pubkey) return;
        const auto connection = store.find_by_service_key(*service_pubkey);
        if (!connection) return;
        if (!request_is_current(event, now_seconds())) return;
        const auto scheme = request_encryption(event);
        if (!scheme) return;
        const auto key = service_key(connection->id);
        if (!key) return;
        const std::string author_hex = event.at("pubkey").get<std::string>();
        const auto author = public_key_from_hex(author_hex);
        if (!author) return;

        std::expected<std::string, std::string> opened = std::unexpected("");
        if (*scheme == Encryption::Nip44) {
            auto conversation = nostr::nip44::conversation_key(*key, *author);
            if (!conversation) return;
            opened = nostr::nip44::decrypt(event.at("content").get<std::string>(), *conversation);
        } else {
            opened = nostr::nip04::decrypt(event.at("content").get<std::string>(), *key, *author);
        }
        if (!opened) return;
        const njson request = njson::parse(*opened, nullptr, /*allow_exceptions=*/false);
        const std::string method =
            request.is_object() && request.contains("method") && request.at("method").is_string()
                ? request.at("method").get<std::string>()
                : "";

        const std::string request_id = event.at("id").get<std::string>();
        // Anyone may write to a service key: a stranger is refused without being remembered,
        // so strangers cannot fill the file of answered requests.
        if (author_hex != connection->client_pubkey) {
            respond(relay, *connection, *key, *author, author_hex, request_id, *scheme,
                    error_response(method, code::kUnauthorized, "This key has no wallet connected"));
            return;
        }
        auto claimed = store.claim_request(request_id, connection->id, method, request_forget_after(event), now_seconds());
        njson answer;
        if (!claimed) {
            answer = error_response(method, code::kInternal, claimed.error());
        } else if (claimed->claim == Store::Claim::InFlight) {
            return;
        } else if (claimed->claim == Store::Claim::Answered) {
            answer = claimed->answer;
        } else {
            // The connection as it is now: a revoke while the request waited counts.
            const auto current = store.find(connection->id).value_or(*connection);
            answer = wallet.serve(current, request_id, request);
            store.answer_request(request_id, answer);
        }
        respond(relay, *connection, *key, *author, author_hex, request_id, *scheme, answer);
    }

    void respond(const std::shared_ptr<Relay>& came_by, const Connection& connection, const nostr::PrivateKey& key,
                 const nostr::PublicKey& author, const std::string& author_hex, const std::string& request_id,
                 Encryption scheme, const njson& answer) {
        std::expected<std::string, std::string> sealed = std::unexpected("");
        njson tags = njson::array({njson::array({"p", author_hex}), njson::array({"e", request_id})});
        if (scheme == Encryption::Nip44) {
            auto conversation = nostr::nip44::conversation_key(key, author);
            if (!conversation) return;
            sealed = nostr::nip44::encrypt(answer.dump(), *conversation);
            tags.push_back(njson::array({"encryption", "nip44_v2"}));
        } else {
            sealed = nostr::nip04::encrypt(answer.dump(), key, author);
        }
        if (!sealed) return;
        const njson event = {{"created_at", now_seconds()}, {"kind", kResponseKind}, {"tags", tags}, {"content", *sealed}};
        publish(came_by, event, key);
        if (connection.relay != came_by->url) {
            if (auto home = relay_for(connection.relay)) publish(home, event, key);
        }
    }

    // ---- approvals -------------------------------------------------------------------------

    ApprovalOutcome ask_user(const Approval& approval) {
        const auto until = std::chrono::steady_clock::now() + settings.approval_limit;
        {
            std::lock_guard lock(approvals_mutex);
            approvals[approval.request_id] = std::nullopt;
        }
        page.emit(kApprovalRequestEvent,
                  json{{"requestId", approval.request_id},
                       {"connectionId", approval.connection_id},
                       {"name", approval.name},
                       {"amountSat", approval.amount_sat},
                       {"description", approval.description ? json(*approval.description) : json()},
                       {"expiresAt", settings.now_ms() + settings.approval_limit.count()}});
        ApprovalOutcome outcome = ApprovalOutcome::TimedOut;
        {
            std::unique_lock lock(approvals_mutex);
            approvals_changed.wait_until(lock, until, [&] {
                return stopping.load() || approvals[approval.request_id].has_value();
            });
            const auto decided = approvals[approval.request_id];
            if (decided) outcome = *decided ? ApprovalOutcome::Approved : ApprovalOutcome::Declined;
            approvals.erase(approval.request_id);
        }
        const char* said = outcome == ApprovalOutcome::Approved   ? "approved"
                           : outcome == ApprovalOutcome::Declined ? "declined"
                                                                  : "timed out";
        page.emit(kApprovalEndedEvent, json{{"requestId", approval.request_id}, {"outcome", said}});
        return outcome;
    }

    // ---- what the page sees ----------------------------------------------------------------

    json view(const Connection& c) {
        const std::int64_t now = settings.now_ms();
        return json{{"id", c.id},
                    {"name", c.name},
                    {"relay", c.relay},
                    {"methods", c.methods},
                    {"budgetSats", c.budget_sat ? json(*c.budget_sat) : json()},
                    {"budgetPeriod", c.period == Period::None ? json() : json(std::string(period_name(c.period)))},
                    {"usedSats", store.used_sat(c.id, now)},
                    {"renewsAt", c.period == Period::None ? json() : json(period_end_ms(c.period, now))},
                    {"askAboveSats", c.ask_above_sat ? json(*c.ask_above_sat) : json()},
                    {"expiresAt", c.expires_at_ms ? json(*c.expires_at_ms) : json()},
                    {"createdAt", c.created_at_ms},
                    {"lastUsedAt", c.last_used_at_ms ? json(*c.last_used_at_ms) : json()},
                    {"revoked", c.revoked},
                    {"servicePubkey", c.service_pubkey},
                    {"clientPubkey", c.client_pubkey}};
    }

    std::string lightning_address() {
        const auto answer = settings.node("GET", "/getlnaddress", nullptr);
        if (!answer) return "";
        std::string text;
        if (answer->is_string()) text = answer->get<std::string>();
        else if (answer->is_object() && answer->contains("raw") && answer->at("raw").is_string()) text = answer->at("raw").get<std::string>();
        text = std::string(net::trim(text));
        if (text.starts_with("\xe2\x82\xbf")) text.erase(0, 3);  // the ₿ of a BIP-353 name
        const auto at = text.find('@');
        if (at == std::string::npos || at == 0 || at + 1 >= text.size() || text.find_first_of(" \t\r\n") != std::string::npos) {
            return "";
        }
        return text;
    }
};

Service::Service(ServiceSettings settings, EventEmitter& page) {
    if (!settings.now_ms) settings.now_ms = system_now_ms;
    core_ = std::make_shared<Core>(std::move(settings), page);
}

Service::~Service() {
    core_->stopping = true;
    core_->approvals_changed.notify_all();
    std::map<std::string, std::shared_ptr<Relay>> relays;
    {
        std::lock_guard lock(core_->relays_mutex);
        relays.swap(core_->relays);
    }
    // The sockets' threads end here, before the last reference to the core can go, so no
    // socket thread is ever left to end itself.
    for (auto& [url, relay] : relays) relay->take_socket().reset();
}

void Service::start() {
    // Each relay once: relay_for keeps one socket per address. Nothing here waits: the keys are
    // read from the keyring when a relay's connection first needs them, on a thread of its own.
    for (const auto& c : core_->store.connections()) core_->relay_for(c.relay);
}

Result Service::status() {
    json relays = json::array();
    std::vector<std::shared_ptr<Relay>> known;
    {
        std::lock_guard lock(core_->relays_mutex);
        for (const auto& [url, relay] : core_->relays) known.push_back(relay);
    }
    for (const auto& relay : known) {
        const bool connected = relay->connected();
        std::lock_guard lock(relay->mutex);
        relays.push_back({{"url", relay->url},
                          {"connected", connected},
                          {"error", relay->error.empty() ? json() : json(relay->error)}});
    }
    json answer = {{"running", true}, {"relays", relays}};
    if (const auto problem = core_->store.problem()) answer["problem"] = *problem;
    return answer;
}

Result Service::list() {
    json connections = json::array();
    for (const auto& c : core_->store.connections()) connections.push_back(core_->view(c));
    return json{{"connections", connections}};
}

Result Service::create(const json& args) {
    const std::int64_t now = core_->settings.now_ms();
    Connection c;
    c.name = std::string(net::trim(args.value("name", std::string())));
    if (c.name.empty()) return std::unexpected("Name the app this connection is for");
    if (c.name.size() > 80) return std::unexpected("The name is too long (at most 80 characters)");

    const std::string relay = args.at("relay").is_string() ? std::string(net::trim(args.at("relay").get_ref<const std::string&>())) : "";
    auto checked = check_relay_url(relay.empty() ? core_->settings.default_relay : relay);
    if (!checked) return std::unexpected(checked.error());
    c.relay = *checked;

    for (const auto& m : args.at("methods")) {
        if (!m.is_string() || !is_known_method(m.get<std::string>())) {
            return std::unexpected("Quenvik does not offer " + (m.is_string() ? m.get<std::string>() : m.dump()));
        }
        if (!c.allows(m.get<std::string>())) c.methods.push_back(m.get<std::string>());
    }
    if (c.methods.empty()) return std::unexpected("Choose at least one thing the app may do");
    std::sort(c.methods.begin(), c.methods.end(), [](const std::string& a, const std::string& b) {
        const auto rank = [](const std::string& m) { return std::find(std::begin(kMethods), std::end(kMethods), m) - std::begin(kMethods); };
        return rank(a) < rank(b);
    });

    if (!args.at("budgetSats").is_null()) {
        const auto budget = whole_number(args.at("budgetSats"));
        if (!budget || *budget <= 0) return std::unexpected("The budget must be a whole number of sats above 0");
        c.budget_sat = static_cast<std::uint64_t>(*budget);
        const std::string period = args.at("budgetPeriod").is_string() ? args.at("budgetPeriod").get<std::string>() : "";
        const auto named = period_from_name(period);
        if (!named) return std::unexpected("Choose whether the budget renews daily, weekly or monthly");
        c.period = *named;
    }
    if (!args.at("askAboveSats").is_null()) {
        const auto above = whole_number(args.at("askAboveSats"));
        if (!above || *above < 0) return std::unexpected("The approval limit must be a whole number of sats");
        c.ask_above_sat = static_cast<std::uint64_t>(*above);
    }
    if (!args.at("expiresAt").is_null()) {
        const auto at = whole_number(args.at("expiresAt"));
        if (!at || *at <= now) return std::unexpected("The expiry must be in the future");
        c.expires_at_ms = *at;
    }
    if (const auto problem = core_->store.problem()) return std::unexpected(*problem);

    auto service = new_key_pair();
    if (!service) return std::unexpected("No key could be made: " + service.error());
    auto client = new_key_pair();
    if (!client) return std::unexpected("No key could be made: " + client.error());
    std::array<std::uint8_t, 8> id_bytes{};
    if (auto drawn = os::random_bytes(id_bytes); !drawn) return std::unexpected(drawn.error());
    c.id = os::to_hex(id_bytes);
    c.service_pubkey = os::to_hex(service->second);
    c.client_pubkey = os::to_hex(client->second);
    c.created_at_ms = now;

    // The service key goes to the keyring first, and the connection exists only once it is
    // there; a connection that cannot be written takes its key away again.
    if (core_->settings.keyring == nullptr) return std::unexpected("No keyring is available for the connection's key");
    auto entry = core_->settings.keyring->open(kKeyringService, c.id);
    if (!entry) return std::unexpected("The keyring refused the connection's key: " + entry.error().message);
    std::shared_ptr<os::CredentialEntry> key_entry(std::move(*entry));
    auto kept = keep_in_keyring(key_entry, os::to_hex(service->first), core_->settings.keyring_limit);
    if (!kept) return std::unexpected(kept.error());
    if (auto added = core_->store.add(c); !added) {
        (void)key_entry->remove({});
        return std::unexpected(added.error());
    }
    {
        std::lock_guard lock(core_->keys_mutex);
        core_->keys[c.id] = service->first;
    }

    const std::string uri =
        connection_uri(c.service_pubkey, c.relay, os::to_hex(client->first), core_->lightning_address());
    os::wipe(client->first);
    os::wipe(service->first);

    if (auto relay_socket = core_->relay_for(c.relay)) {
        if (relay_socket->connected()) core_->announce(relay_socket);
    }
    core_->page.emit(kChangedEvent, json{{"connectionId", c.id}, {"payments", false}});
    return json{{"connection", core_->view(c)}, {"uri", uri}};
}

Result Service::revoke(const std::string& id) {
    if (auto revoked = core_->store.revoke(id); !revoked) return std::unexpected(revoked.error());
    core_->page.emit(kChangedEvent, json{{"connectionId", id}, {"payments", false}});
    return json{{"revoked", true}};
}

Result Service::payments() {
    std::map<std::string, std::string> names;
    for (const auto& c : core_->store.connections()) names[c.id] = c.name;
    json listed = json::array();
    for (const auto& p : core_->store.payments()) {
        listed.push_back({{"connectionId", p.connection_id},
                          {"name", names[p.connection_id]},
                          {"direction", p.direction},
                          {"paymentHash", p.payment_hash},
                          {"amountSat", p.amount_sat},
                          {"feeSat", p.fee_sat},
                          {"at", p.at_ms}});
    }
    return json{{"payments", listed}};
}

Result Service::approve(const std::string& request_id, bool approve) {
    {
        std::lock_guard lock(core_->approvals_mutex);
        const auto found = core_->approvals.find(request_id);
        if (found == core_->approvals.end() || found->second.has_value()) {
            return std::unexpected("That payment request is no longer waiting");
        }
        found->second = approve;
    }
    core_->approvals_changed.notify_all();
    return json{{"ok", true}};
}

void register_nwc_commands(CommandTable& table, Service& service) {
    table.add({.name = "nwc_status", .mode = Mode::Async, .args = {}, .body = [&service](const json&, CallContext&) {
                   return service.status();
               }});
    table.add({.name = "nwc_list", .mode = Mode::Async, .args = {}, .body = [&service](const json&, CallContext&) {
                   return service.list();
               }});
    table.add({.name = "nwc_create",
               .mode = Mode::Async,
               .args = {{"name", ArgType::Text},
                        {"relay", ArgType::Text, true},
                        {"methods", ArgType::Array},
                        {"budgetSats", ArgType::Number, true},
                        {"budgetPeriod", ArgType::Text, true},
                        {"askAboveSats", ArgType::Number, true},
                        {"expiresAt", ArgType::Number, true}},
               .body = [&service](const json& args, CallContext&) { return service.create(args); }});
    table.add({.name = "nwc_revoke",
               .mode = Mode::Async,
               .args = {{"id", ArgType::Text}},
               .body = [&service](const json& args, CallContext&) {
                   return service.revoke(args.at("id").get<std::string>());
               }});
    table.add({.name = "nwc_payments", .mode = Mode::Async, .args = {}, .body = [&service](const json&, CallContext&) {
                   return service.payments();
               }});
    table.add({.name = "nwc_approve",
               .mode = Mode::Async,
               .args = {{"requestId", ArgType::Text}, {"approve", ArgType::Boolean}},
               .body = [&service](const json& args, CallContext&) {
                   return service.approve(args.at("requestId").get<std::string>(), args.at("approve").get<bool>());
               }});
}

}  // namespace qv::node::nwc
