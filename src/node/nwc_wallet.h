// What a Wallet Connect request does once it has been read: the connection's permissions
// and limits are checked, and the method is carried out on the local node. Nothing here
// knows of relays or encryption, so every rule can be tried against a node double.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/command_table.h"
#include "node/nwc_store.h"

namespace qv::node::nwc {

// One request to the node: method, path (with its query) and form, answered as the node
// proxy answers (the node's JSON, or the error text).
using NodeCall = std::function<Result(const std::string& method, const std::string& path, const json& form)>;

// A payment above a connection's ask-above limit, put to the user.
struct Approval {
    std::string request_id;
    std::string connection_id;
    std::string name;
    std::uint64_t amount_sat = 0;
    std::optional<std::string> description;
};
enum class ApprovalOutcome { Approved, Declined, TimedOut };
// Asks the user and waits for the answer (at most 60 s); runs on the request's own thread.
using Approver = std::function<ApprovalOutcome(const Approval&)>;

struct WalletHooks {
    NodeCall node;
    Approver approve;
    std::function<std::int64_t()> now_ms;
    // Told whenever a connection's usage or last use changed; `moved_money` when it paid or
    // made an invoice, so the wallet's balance and history are no longer what they were.
    std::function<void(const std::string& connection_id, bool moved_money)> changed = {};
};

// What the app is told for each refusal the user can cause.
inline constexpr const char* kRevokedText = "This connection was revoked in Quenvik";
inline constexpr const char* kExpiredText = "This connection has expired";
inline constexpr const char* kDeclinedText = "The payment was declined in Quenvik";
inline constexpr const char* kNotApprovedText = "Nobody approved the payment in Quenvik within 60 seconds";

class Wallet {
public:
    Wallet(Store& store, WalletHooks hooks);

    // Serves `request` ({method, params}) for `connection`, whose author has been checked to
    // be the connection's app. Always answers a response object, never throws.
    nlohmann::json serve(const Connection& connection, const std::string& request_id, const nlohmann::json& request);

private:
    nlohmann::json pay_invoice(const Connection& c, const std::string& request_id, const nlohmann::json& params);
    nlohmann::json make_invoice(const Connection& c, const nlohmann::json& params);
    nlohmann::json lookup_invoice(const nlohmann::json& params);
    nlohmann::json list_transactions(const nlohmann::json& params);
    nlohmann::json get_balance();
    nlohmann::json get_info(const Connection& c);

    Store& store_;
    WalletHooks hooks_;
};

// The node's payment records as the transactions apps read (amounts in msats, times in
// seconds); nothing for a record of another shape.
std::optional<nlohmann::json> transaction_from_incoming(const nlohmann::json& record);
std::optional<nlohmann::json> transaction_from_outgoing(const nlohmann::json& record);

}  // namespace qv::node::nwc
