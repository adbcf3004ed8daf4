// What the wallet remembers of its Wallet Connect connections: each connection's public
// keys, name and limits, the payments and invoices each one made, and the requests already
// answered, kept in one private file in the program's data folder. Nothing in it is secret:
// the service keys live in the keyring, and the apps' own secrets are never kept at all.
//
// Every change is written before it is acted on, through a temporary file and a rename, so
// a request answered once is remembered as answered even if the program stops at once.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "node/nwc_rules.h"

namespace qv::node::nwc {

struct Connection {
    std::string id;
    std::string name;
    std::string relay;
    std::vector<std::string> methods;
    std::optional<std::uint64_t> budget_sat;
    Period period = Period::None;
    // Payments above this many sats wait for the user's approval.
    std::optional<std::uint64_t> ask_above_sat;
    std::optional<std::int64_t> expires_at_ms;
    std::int64_t created_at_ms = 0;
    std::optional<std::int64_t> last_used_at_ms;
    bool revoked = false;
    std::string service_pubkey;  // hex
    std::string client_pubkey;   // hex

    bool allows(std::string_view method) const;
    // Revoked, or past its expiry at `now_ms`.
    bool usable(std::int64_t now_ms) const;
};

// A payment a connection made ("outgoing", counted against its budget) or an invoice it
// made ("incoming", counted against nothing).
struct ConnectionPayment {
    std::string connection_id;
    std::string direction;
    std::string payment_hash;
    std::uint64_t amount_sat = 0;
    std::uint64_t fee_sat = 0;
    std::int64_t at_ms = 0;
};

// Room in a connection's budget held for a payment under way, so two payments at once can
// never both pass the same remaining budget.
struct Reservation {
    std::uint64_t id = 0;
    std::string connection_id;
    std::uint64_t sats = 0;
};

class Store {
public:
    // Reads `file` when it exists. A file that cannot be read or understood is left exactly as
    // it is, and every change is then refused with the reason (nothing is ever overwritten
    // with less than it held). Requests that were being served when the program stopped are
    // answered from now on with a refusal that says so, and are never served again. An empty
    // path keeps everything in memory only.
    explicit Store(std::filesystem::path file);

    // Why the file could not be used, if it could not.
    std::optional<std::string> problem() const;

    std::vector<Connection> connections() const;
    std::optional<Connection> find(std::string_view id) const;
    std::optional<Connection> find_by_service_key(std::string_view service_pubkey) const;

    std::expected<void, std::string> add(Connection connection);
    // Errors: "No such connection".
    std::expected<void, std::string> revoke(std::string_view id);
    // Notes the connection's last use. It is written with the next change, which for a
    // request is its answer, written a moment later; a file write of its own would only repeat it.
    void touch(std::string_view id, std::int64_t now_ms);

    // What the connection has spent in its budget period holding `now_ms` (amounts and fees),
    // payments under way included.
    std::uint64_t used_sat(std::string_view id, std::int64_t now_ms) const;
    // Holds `sats` of the connection's budget, or refuses with the text for the app when that
    // would pass the budget of the period holding `now_ms`. A connection without a budget
    // always gets its reservation.
    std::expected<Reservation, std::string> reserve(std::string_view id, std::uint64_t sats, std::int64_t now_ms);
    // The payment was made: what it really cost counts instead of what was held.
    void settle(const Reservation& reservation, ConnectionPayment payment);
    // The payment was not made: what was held is free again.
    void release(const Reservation& reservation);
    // An invoice the connection made.
    void record_invoice(ConnectionPayment invoice);
    std::vector<ConnectionPayment> payments() const;

    // Claims a request id for serving. New: nobody has served it; it is now marked as under
    // way (and written down) for `connection_id` and `method` until `forget_after` (seconds). InFlight:
    // it is being served now. Answered: `answer` holds the first answer, to send again.
    enum class Claim { New, InFlight, Answered };
    struct Claimed {
        Claim claim = Claim::New;
        nlohmann::json answer;
    };
    std::expected<Claimed, std::string> claim_request(std::string_view request_id, std::string_view connection_id,
                                                      std::string_view method, std::int64_t forget_after,
                                                      std::int64_t now_seconds);
    // The answer of a claimed request, written down before it is sent.
    void answer_request(std::string_view request_id, nlohmann::json answer);

private:
    struct Request {
        std::string connection_id;
        std::string method;
        std::int64_t forget_after = 0;
        bool answered = false;
        nlohmann::json answer;
    };

    std::expected<void, std::string> save_locked();
    std::uint64_t used_locked(std::string_view id, const Connection& connection, std::int64_t now_ms) const;
    const Connection* find_locked(std::string_view id) const;

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::optional<std::string> problem_;
    std::vector<Connection> connections_;
    std::vector<ConnectionPayment> payments_;
    std::map<std::string, Request, std::less<>> requests_;
    std::vector<Reservation> reservations_;
    std::uint64_t next_reservation_ = 1;
};

// The text a request that was being served when the program stopped is answered with.
inline constexpr const char* kInterruptedText =
    "Quenvik closed while it was serving this request, so it is not served again. Look for the payment in "
    "the wallet's history before you try once more.";

}  // namespace qv::node::nwc
