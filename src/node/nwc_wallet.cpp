/*
 * Turns one wallet request into calls on the local node and a response object. Control enters at
 * serve, which checks the connection and method, notes the use in the store and hands the params
 * to one method per request type. Those methods reach the node through ask, which gives them JSON
 * or an error text, and the two transaction_from functions reshape the node's records for lookups
 * and lists. Apps speak in millisatoshis and seconds, while the node's records use milliseconds
 * and mostly whole sats, so much of the code is unit conversion. The state that outlives a request
 * sits in the shared store: a payment must reserve budget there before it is sent, and then settle
 * or release it.
 */
#include "node/nwc_wallet.h"

#include <algorithm>
#include <cctype>

#include "node/page_requests.h"

namespace qv::node::nwc {

namespace {

using njson = nlohmann::json;

// A missing key, a string or a fraction such as 1.5 all give nothing, so callers pick their
// default with value_or and do not tell a wrong type from an absent field.
std::optional<std::int64_t> integer(const njson& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer()) return std::nullopt;
    return found->get<std::int64_t>();
}

std::optional<std::string> text(const njson& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// A whole, non-negative number of millisatoshis, or why it is not one.
std::expected<std::optional<std::uint64_t>, std::string> msat_param(const njson& params, const char* key) {
    // There are three outcomes: an absent or null amount is an empty optional and not an error, a
    // valid one is the number, and anything else (-1, 1.5 or "1000") is the error text. Callers
    // must therefore test the expected first and the optional inside it second.
    const auto found = params.find(key);
    if (found == params.end() || found->is_null()) return std::nullopt;
    if (found->is_number_unsigned()) return found->get<std::uint64_t>();
    // JSON built from a signed C++ integer is stored as signed even when it is positive, so that
    // form is accepted here as well as the unsigned one.
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(found->get<std::int64_t>());
    }
    return std::unexpected(std::string(key) + " must be a whole number of millisatoshis");
}

// Division drops the part of a second: 1999 ms becomes 1 for times after the epoch.
std::int64_t seconds(std::int64_t ms) { return ms / 1000; }

// When the record lacks the time, the key is left out altogether instead of being sent as 0 or
// null.
void put_time(njson& out, const char* key, const njson& record, const char* field) {
    if (const auto ms = integer(record, field)) out[key] = seconds(*ms);
}

}  // namespace

std::optional<njson> transaction_from_incoming(const njson& record) {
    // The hash check also guarantees that paymentHash exists as a string, which the at() below
    // relies on. A record that fails it yields nothing, and callers skip it.
    if (!record.is_object() || !is_payment_hash(text(record, "paymentHash").value_or(""))) return std::nullopt;
    const bool paid = record.value("isPaid", false);
    njson out = {{"type", "incoming"},
                 {"state", paid ? "settled" : record.value("isExpired", false) ? "expired" : "pending"},
                 {"payment_hash", record.at("paymentHash")}};
    if (const auto invoice = text(record, "invoice")) out["invoice"] = *invoice;
    if (const auto description = text(record, "description")) out["description"] = *description;
    if (const auto note = text(record, "payerNote")) out["payer_note"] = *note;
    if (paid) {
        if (const auto preimage = text(record, "preimage")) out["preimage"] = *preimage;
    }
    // A paid invoice reports what arrived, an unpaid one what was asked for, so an invoice without
    // an amount shows 0 until it is paid. Sats become msats here (21 gives 21000), while fees is
    // passed on unscaled because it is read as msats already.
    const auto sats = paid ? integer(record, "receivedSat") : integer(record, "requestedSat");
    out["amount"] = sats.value_or(0) * 1000;
    out["fees_paid"] = integer(record, "fees").value_or(0);
    put_time(out, "created_at", record, "createdAt");
    put_time(out, "expires_at", record, "expiresAt");
    if (paid) put_time(out, "settled_at", record, "completedAt");
    return out;
}

std::optional<njson> transaction_from_outgoing(const njson& record) {
    if (!record.is_object() || !is_payment_hash(text(record, "paymentHash").value_or(""))) return std::nullopt;
    const bool paid = record.value("isPaid", false);
    // The node's record has no failed flag that this code reads, so failure is inferred:
    // completedAt without isPaid means failed, and neither of them means still pending.
    // pay_invoice applies the same rule when it decides what happens to the held budget.
    const bool ended = integer(record, "completedAt").has_value();
    njson out = {{"type", "outgoing"},
                 {"state", paid ? "settled" : ended ? "failed" : "pending"},
                 {"payment_hash", record.at("paymentHash")}};
    if (const auto invoice = text(record, "invoice")) out["invoice"] = *invoice;
    if (paid) {
        if (const auto preimage = text(record, "preimage")) out["preimage"] = *preimage;
    }
    out["amount"] = integer(record, "sent").value_or(0) * 1000;
    out["fees_paid"] = integer(record, "fees").value_or(0);
    put_time(out, "created_at", record, "createdAt");
    if (paid) put_time(out, "settled_at", record, "completedAt");
    return out;
}

// The store is kept by reference and must outlive the wallet. The node and now_ms hooks are called
// without a test and must be set; approve and changed may be empty.
Wallet::Wallet(Store& store, WalletHooks hooks) : store_(store), hooks_(std::move(hooks)) {}

namespace {

// The node's answer as plain JSON, or the node's error text.
std::expected<njson, std::string> ask(const NodeCall& node, const std::string& method, const std::string& path,
                                      const json& form = nullptr) {
    Result answer = node(method, path, form);
    if (!answer) return std::unexpected(answer.error());
    return njson(*answer);
}

}  // namespace

njson Wallet::serve(const Connection& connection, const std::string& request_id, const njson& request) {
    // Read outside the try block so that the catch below can still name the method. A request that
    // is not an object gives an empty name.
    const std::string method = request.is_object() ? text(request, "method").value_or("") : "";
    try {
        // usable is false for a revoked connection too, so this test has to come first for the app
        // to be told of the revocation and not of an expiry.
        if (connection.revoked) return error_response(method, code::kUnauthorized, kRevokedText);
        if (!connection.usable(hooks_.now_ms())) return error_response(method, code::kUnauthorized, kExpiredText);
        if (!is_known_method(method)) {
            return error_response(method, code::kNotImplemented, "Quenvik does not serve " + method);
        }
        if (!connection.allows(method)) {
            return error_response(method, code::kRestricted, "This connection may not use " + method);
        }
        // Missing or malformed params become an empty object, so the handlers can look up keys
        // without checking the shape again.
        const njson params = request.contains("params") && request.at("params").is_object() ? request.at("params")
                                                                                                 : njson::object();
        store_.touch(connection.id, hooks_.now_ms());
        njson answer;
        // The last branch takes whatever is left, so a method newly accepted by is_known_method
        // needs its own branch here or it is answered as get_info.
        if (method == "pay_invoice") answer = pay_invoice(connection, request_id, params);
        else if (method == "make_invoice") answer = make_invoice(connection, params);
        else if (method == "lookup_invoice") answer = lookup_invoice(params);
        else if (method == "list_transactions") answer = list_transactions(params);
        else if (method == "get_balance") answer = get_balance();
        else answer = get_info(connection);
        // An error answer from a handler is reported too, with moved false, because touch has
        // already changed the last use. Refusals made before touch return earlier and report
        // nothing.
        if (hooks_.changed) {
            const bool moved = (method == "pay_invoice" || method == "make_invoice") && answer["error"].is_null();
            hooks_.changed(connection.id, moved);
        }
        return answer;
    } catch (const std::exception& e) {
        // Also catches wrongly typed fields, since value() throws when a key holds another type:
        // "unpaid": "yes" in list_transactions ends here.
        return error_response(method, code::kInternal, std::string("Quenvik could not serve the request: ") + e.what());
    }
}

// Decodes the invoice to learn its amount and hash, holds budget for amount and fee, asks the user
// if the amount is above the limit, then pays. The order matters: the hold needs the amount, and
// the hash is what lets a payment with a lost answer be looked up afterwards.
njson Wallet::pay_invoice(const Connection& c, const std::string& request_id, const njson& params) {
    constexpr const char* kMethod = "pay_invoice";
    const auto invoice = text(params, "invoice");
    if (!invoice || invoice->empty()) return error_response(kMethod, code::kOther, "The request names no invoice");
    const auto asked = msat_param(params, "amount");
    if (!asked) return error_response(kMethod, code::kOther, asked.error());

    const auto decoded = ask(hooks_.node, "POST", "/decodeinvoice", json{{"invoice", *invoice}});
    // The node reads the invoice, so a node that cannot be reached fails the payment here.
    if (!decoded) return error_response(kMethod, code::kPaymentFailed, "The invoice cannot be read: " + decoded.error());
    // An amount that is absent or of another type counts as 0, which below means that the invoice
    // leaves the amount to the payer.
    const std::uint64_t invoice_msat = decoded->contains("amount") && decoded->at("amount").is_number_unsigned()
                                           ? decoded->at("amount").get<std::uint64_t>()
                                           : 0;
    const std::string payment_hash = text(*decoded, "paymentHash").value_or("");
    json form = {{"invoice", *invoice}};
    std::uint64_t amount_sat = 0;
    // The invoice's own amount wins, and an amount in the request is then ignored once it has
    // passed msat_param. It is used only for an open invoice: 21000 msats is sent to the node as
    // amountSat "21", while 21500 and 0 are refused.
    if (invoice_msat > 0) {
        amount_sat = sats_rounded_up(invoice_msat);
    } else if (asked->has_value()) {
        // The node pays whole sats, so an amount of part of a sat cannot be paid as asked.
        if (**asked == 0 || **asked % 1000 != 0) {
            return error_response(kMethod, code::kOther, "The amount must be a whole number of sats (a multiple of 1000 msats)");
        }
        amount_sat = **asked / 1000;
        form["amountSat"] = std::to_string(amount_sat);
    } else {
        return error_response(kMethod, code::kOther, "The invoice has no amount and the request gives none");
    }

    // Held before the user is asked, so a payment over budget is refused without bothering anyone,
    // and other requests see the room as taken during the wait. From here on, each return must
    // come after a settle or a release, or the room stays held.
    auto held = store_.reserve(c.id, amount_sat + fee_reserve_sat(amount_sat), hooks_.now_ms());
    if (!held) return error_response(kMethod, code::kQuotaExceeded, held.error());

    // The comparison is strict and leaves out the fee: with a limit of 1000, a payment of 1000
    // sats goes straight through and 1001 asks. Without an approve hook the outcome is TimedOut,
    // so the payment is refused and not waved through.
    if (c.ask_above_sat && amount_sat > *c.ask_above_sat) {
        std::optional<std::string> description;
        if (const auto d = text(*decoded, "description")) description = *d;
        const ApprovalOutcome outcome = hooks_.approve ? hooks_.approve({.request_id = request_id,
                                                                         .connection_id = c.id,
                                                                         .name = c.name,
                                                                         .amount_sat = amount_sat,
                                                                         .description = description})
                                                       : ApprovalOutcome::TimedOut;
        if (outcome != ApprovalOutcome::Approved) {
            store_.release(*held);
            return error_response(kMethod, code::kRestricted,
                                  outcome == ApprovalOutcome::Declined ? kDeclinedText : kNotApprovedText);
        }
        // A revoke while the user was asked wins over the approval.
        const auto now = store_.find(c.id);
        // c was read before the wait and cannot show the change, hence the fresh lookup. A
        // connection no longer in the store is treated like a revoked one.
        if (!now || now->revoked) {
            store_.release(*held);
            return error_response(kMethod, code::kUnauthorized, kRevokedText);
        }
    }

    const auto paid = ask(hooks_.node, "POST", "/payinvoice", form);
    // The preimage is the proof of payment, so its presence, and not merely an answer from the
    // node, decides success. An answer without it is taken as a failure, with the node's reason.
    if (paid && paid->contains("paymentPreimage")) {
        const std::uint64_t fee = paid->value("routingFeeSat", std::uint64_t{0});
        // Replaces the held estimate with the real cost. If the node leaves out the hash or the
        // amount, the values worked out from the invoice stand in.
        store_.settle(*held, {.connection_id = c.id,
                              .direction = "outgoing",
                              .payment_hash = text(*paid, "paymentHash").value_or(payment_hash),
                              .amount_sat = paid->value("recipientAmountSat", amount_sat),
                              .fee_sat = fee,
                              .at_ms = hooks_.now_ms()});
        return result_response(kMethod, {{"preimage", paid->at("paymentPreimage")}, {"fees_paid", fee * 1000}});
    }
    const std::string reason = paid ? text(*paid, "reason").value_or("the node gave no reason") : paid.error();
    // Without an answer the payment may still be under way: the node's own record says
    // whether it went, is going, or failed, and only a failed or unknown one frees the budget.
    std::optional<njson> record;
    // Only a call that brought no answer leaves the result open; an answer without a preimage
    // needs no lookup. The hash is checked because it becomes part of the path.
    if (!paid && is_payment_hash(payment_hash)) {
        if (auto found = ask(hooks_.node, "GET", "/payments/outgoingbyhash/" + payment_hash)) record = *found;
    }
    // A paid record or one without completedAt keeps the money counted. A completed but unpaid
    // record, or no record at all, falls to the release below.
    if (record && (record->value("isPaid", false) || !record->contains("completedAt"))) {
        // This record gives the fee in msats, unlike routingFeeSat above. It is therefore rounded
        // up to sats for the store but returned to the app as it is. While the payment is pending
        // the final fee is unknown, so the full fee reserve is counted.
        const std::uint64_t fee_msat = record->value("fees", std::uint64_t{0});
        store_.settle(*held, {.connection_id = c.id,
                              .direction = "outgoing",
                              .payment_hash = payment_hash,
                              .amount_sat = amount_sat,
                              .fee_sat = record->value("isPaid", false) ? sats_rounded_up(fee_msat)
                                                                         : fee_reserve_sat(amount_sat),
                              .at_ms = hooks_.now_ms()});
        // The record can prove a payment whose answer was lost, and the app then gets a normal
        // success.
        if (record->value("isPaid", false) && record->contains("preimage")) {
            return result_response(kMethod, {{"preimage", record->at("preimage")}, {"fees_paid", fee_msat}});
        }
    } else {
        store_.release(*held);
    }
    return error_response(kMethod, code::kPaymentFailed, reason);
}

// Creates the invoice on the node and then describes it from the request and the local clock; only
// the invoice text and the hash come from the node's answer.
njson Wallet::make_invoice(const Connection& c, const njson& params) {
    constexpr const char* kMethod = "make_invoice";
    const auto amount = msat_param(params, "amount");
    if (!amount) return error_response(kMethod, code::kOther, amount.error());
    if (amount->has_value() && **amount % 1000 != 0) {
        return error_response(kMethod, code::kOther, "The amount must be a whole number of sats (a multiple of 1000 msats)");
    }
    json form = json::object();
    // An amount of 0 is treated like none: amountSat is left out and the invoice is open. 5000
    // msats is sent as "5".
    if (amount->has_value() && **amount > 0) form["amountSat"] = std::to_string(**amount / 1000);
    const auto description = text(params, "description");
    const auto description_hash = text(params, "description_hash");
    // A non-empty description_hash takes precedence, and the plain description is then not sent to
    // the node. Otherwise the description field is always sent, empty if need be.
    if (description_hash && !description_hash->empty()) {
        form["descriptionHash"] = *description_hash;
    } else {
        form["description"] = description.value_or("");
    }
    if (const auto expiry = integer(params, "expiry"); expiry && *expiry > 0) {
        form["expirySeconds"] = std::to_string(*expiry);
    }
    const auto made = ask(hooks_.node, "POST", "/createinvoice", form);
    if (!made) return error_response(kMethod, code::kOther, made.error());
    const std::string hash = text(*made, "paymentHash").value_or("");
    const std::int64_t now_s = seconds(hooks_.now_ms());
    njson result = {{"type", "incoming"},
                    {"state", "pending"},
                    {"invoice", made->value("serialized", "")},
                    {"payment_hash", hash},
                    {"amount", amount->value_or(0)},
                    {"fees_paid", 0},
                    {"created_at", now_s},
                    {"expires_at", now_s + integer(params, "expiry").value_or(3600)}};
    if (description) result["description"] = *description;
    if (description_hash) result["description_hash"] = *description_hash;
    // The store counts in sats, hence the division; an open invoice is recorded as 0.
    store_.record_invoice({.connection_id = c.id,
                           .direction = "incoming",
                           .payment_hash = hash,
                           .amount_sat = amount->value_or(0) / 1000,
                           .at_ms = hooks_.now_ms()});
    return result_response(kMethod, result);
}

// Uses payment_hash if it is given, otherwise the hash of the decoded invoice. Received payments
// are searched before sent ones, so a hash known on both sides is answered as incoming.
njson Wallet::lookup_invoice(const njson& params) {
    constexpr const char* kMethod = "lookup_invoice";
    std::string hash = text(params, "payment_hash").value_or("");
    if (hash.empty()) {
        const auto invoice = text(params, "invoice");
        if (!invoice) return error_response(kMethod, code::kOther, "The request names no payment_hash or invoice");
        const auto decoded = ask(hooks_.node, "POST", "/decodeinvoice", json{{"invoice", *invoice}});
        if (!decoded) return error_response(kMethod, code::kOther, "The invoice cannot be read: " + decoded.error());
        hash = text(*decoded, "paymentHash").value_or("");
    }
    if (!is_payment_hash(hash)) return error_response(kMethod, code::kOther, "payment_hash must be 64 hexadecimal digits");
    // The lambda takes unsigned char because std::tolower is undefined for negative char values.
    std::transform(hash.begin(), hash.end(), hash.begin(), [](unsigned char ch) { return std::tolower(ch); });
    // An error from the node or a record that the converter turns down is not answered at once;
    // the search moves on to outgoing payments.
    if (const auto incoming = ask(hooks_.node, "GET", "/payments/incoming/" + hash)) {
        if (auto tx = transaction_from_incoming(*incoming)) return result_response(kMethod, *tx);
    }
    if (const auto outgoing = ask(hooks_.node, "GET", "/payments/outgoingbyhash/" + hash)) {
        if (auto tx = transaction_from_outgoing(*outgoing)) return result_response(kMethod, *tx);
    }
    return error_response(kMethod, code::kNotFound, "No invoice or payment with that hash");
}

njson Wallet::list_transactions(const njson& params) {
    constexpr const char* kMethod = "list_transactions";
    constexpr std::int64_t kMost = 1000;
    const std::int64_t from = std::max<std::int64_t>(0, integer(params, "from").value_or(0));
    // Without until, the list runs up to the current second.
    const std::int64_t until = integer(params, "until").value_or(seconds(hooks_.now_ms()));
    const std::int64_t limit = std::clamp<std::int64_t>(integer(params, "limit").value_or(50), 0, kMost);
    const std::int64_t offset = std::clamp<std::int64_t>(integer(params, "offset").value_or(0), 0, kMost);
    const bool unpaid = params.value("unpaid", false);
    const std::string type = text(params, "type").value_or("");
    if (!type.empty() && type != "incoming" && type != "outgoing") {
        return error_response(kMethod, code::kOther, "type must be incoming or outgoing");
    }
    // Each list is read up to offset + limit entries, so the merged list is whole that far.
    const std::string query = "?from=" + std::to_string(from * 1000) + "&to=" + std::to_string(until * 1000 + 999) +
                              "&limit=" + std::to_string(std::min(kMost, offset + limit)) + "&offset=0";
    std::vector<njson> transactions;
    // Returns the error text, or nothing on success. Records that the converter rejects are left
    // out without failing the list.
    const auto collect = [&](const std::string& path, bool all, auto convert) -> std::optional<std::string> {
        const auto listed = ask(hooks_.node, "GET", path + query + (all ? "&all=true" : ""));
        if (!listed) return listed.error();
        if (!listed->is_array()) return std::string("the node answered something that is not a list");
        for (const auto& record : *listed) {
            if (auto tx = convert(record)) transactions.push_back(std::move(*tx));
        }
        return std::nullopt;
    };
    // An empty type reads both lists, and a failure in either fails the whole request, so the app
    // does not get half a history as if it were complete.
    if (type != "outgoing") {
        if (auto failed = collect("/payments/incoming", unpaid, transaction_from_incoming)) {
            return error_response(kMethod, code::kOther, *failed);
        }
    }
    if (type != "incoming") {
        if (auto failed = collect("/payments/outgoing", false, transaction_from_outgoing)) {
            return error_response(kMethod, code::kOther, *failed);
        }
    }
    // Newest first. Entries of the same second keep their order, incoming before outgoing, and one
    // without created_at counts as 0 and sorts behind those with a time.
    std::stable_sort(transactions.begin(), transactions.end(), [](const njson& a, const njson& b) {
        return a.value("created_at", std::int64_t{0}) > b.value("created_at", std::int64_t{0});
    });
    njson page = njson::array();
    // An offset past the end or a limit of 0 gives an empty page, not an error.
    for (std::int64_t i = offset; i < static_cast<std::int64_t>(transactions.size()) && i < offset + limit; ++i) {
        page.push_back(transactions[static_cast<std::size_t>(i)]);
    }
    return result_response(kMethod, {{"transactions", page}, {"total_count", transactions.size()}});
}

njson Wallet::get_balance() {
    const auto balance = ask(hooks_.node, "GET", "/getbalance");
    if (!balance) return error_response("get_balance", code::kOther, balance.error());
    // The node reports whole sats and the app expects msats: 250 becomes 250000.
    return result_response("get_balance", {{"balance", balance->value("balanceSat", std::uint64_t{0}) * 1000}});
}

njson Wallet::get_info(const Connection& c) {
    const auto info = ask(hooks_.node, "GET", "/getinfo");
    if (!info) return error_response("get_info", code::kOther, info.error());
    // The methods listed are those this connection was granted, not all that serve can handle.
    // Fields the node leaves out get defaults, so the app still finds every key.
    return result_response("get_info", {{"alias", "Quenvik"},
                                        {"color", "#f7931a"},
                                        {"pubkey", info->value("nodeId", "")},
                                        {"network", info->value("chain", "mainnet")},
                                        {"block_height", info->value("blockHeight", 0)},
                                        {"block_hash", ""},
                                        {"methods", c.methods},
                                        {"notifications", njson::array()}});
}

}  // namespace qv::node::nwc
