/*
 * Keeps the wallet connections, their payments and the requests already received in memory under
 * one mutex, mirrored in a single JSON file. The constructor loads that file; changes that must
 * last rewrite it whole through save_locked. If loading fails, problem_ is set and every later
 * save is refused, so a file that could not be read is never overwritten. A payment takes two
 * steps: reserve holds sats against the budget, then settle turns the hold into a recorded payment
 * or release drops it. A request is likewise claimed first and answered later, and both steps are
 * saved so that a restart still knows the id.
 */
#include "node/nwc_store.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "node/payment_events.h"
#include "os/files.h"

namespace qv::node::nwc {

namespace {

// The loader accepts exactly this number. A file with a higher or lower one is refused, not
// converted.
constexpr int kFileVersion = 1;

using json = nlohmann::json;

json optional_number(const std::optional<std::uint64_t>& value) {
    return value ? json(*value) : json(nullptr);
}
json optional_time(const std::optional<std::int64_t>& value) {
    return value ? json(*value) : json(nullptr);
}

json connection_to_json(const Connection& c) {
    return {{"id", c.id},
            {"name", c.name},
            {"relay", c.relay},
            {"methods", c.methods},
            {"budgetSat", optional_number(c.budget_sat)},
            {"period", std::string(period_name(c.period))},
            {"askAboveSat", optional_number(c.ask_above_sat)},
            {"expiresAt", optional_time(c.expires_at_ms)},
            {"createdAt", c.created_at_ms},
            {"lastUsedAt", optional_time(c.last_used_at_ms)},
            {"revoked", c.revoked},
            {"servicePubkey", c.service_pubkey},
            {"clientPubkey", c.client_pubkey}};
}

// A missing key and a null both read as no value, matching the null that the writers above store.
// A value of the wrong type throws, which the Store constructor catches.
template <typename T>
std::optional<T> read_optional(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    return found->get<T>();
}

// A missing required key or a wrong type throws here, and one such record makes the constructor
// refuse the whole file. Keys must match those in connection_to_json.
Connection connection_from_json(const json& j) {
    Connection c;
    c.id = j.at("id").get<std::string>();
    c.name = j.at("name").get<std::string>();
    c.relay = j.at("relay").get<std::string>();
    c.methods = j.at("methods").get<std::vector<std::string>>();
    c.budget_sat = read_optional<std::uint64_t>(j, "budgetSat");
    // An unknown period name does not fail the load; it becomes Period::None.
    c.period = period_from_name(j.at("period").get<std::string>()).value_or(Period::None);
    c.ask_above_sat = read_optional<std::uint64_t>(j, "askAboveSat");
    c.expires_at_ms = read_optional<std::int64_t>(j, "expiresAt");
    c.created_at_ms = j.at("createdAt").get<std::int64_t>();
    c.last_used_at_ms = read_optional<std::int64_t>(j, "lastUsedAt");
    c.revoked = j.at("revoked").get<bool>();
    c.service_pubkey = j.at("servicePubkey").get<std::string>();
    c.client_pubkey = j.at("clientPubkey").get<std::string>();
    return c;
}

json payment_to_json(const ConnectionPayment& p) {
    return {{"connectionId", p.connection_id}, {"direction", p.direction}, {"paymentHash", p.payment_hash},
            {"amountSat", p.amount_sat},       {"feeSat", p.fee_sat},      {"at", p.at_ms}};
}

ConnectionPayment payment_from_json(const json& j) {
    return {.connection_id = j.at("connectionId").get<std::string>(),
            .direction = j.at("direction").get<std::string>(),
            .payment_hash = j.at("paymentHash").get<std::string>(),
            .amount_sat = j.at("amountSat").get<std::uint64_t>(),
            .fee_sat = j.at("feeSat").get<std::uint64_t>(),
            .at_ms = j.at("at").get<std::int64_t>()};
}

}  // namespace

// The method name must match an entry exactly; an empty list allows nothing.
bool Connection::allows(std::string_view method) const {
    return std::find(methods.begin(), methods.end(), method) != methods.end();
}

// The expiry moment itself is already too late: with expires_at_ms 5000, the connection is usable
// at 4999 and not at 5000. Without an expiry only revoking ends it.
bool Connection::usable(std::int64_t now_ms) const {
    return !revoked && (!expires_at_ms || now_ms < *expires_at_ms);
}

Store::Store(std::filesystem::path file) : file_(std::move(file)) {
    // With no path the store lives in memory alone: nothing is loaded, and save_locked reports
    // success without writing.
    if (file_.empty()) return;
    std::error_code error;
    // A file that does not exist is the normal first start and leaves the store empty but
    // writable. Only an error while looking for it sets problem_, which blocks writing.
    if (!std::filesystem::exists(file_, error)) {
        if (error) problem_ = "The Wallet Connect file cannot be read: " + error.message();
        return;
    }
    std::ifstream in(file_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in && !in.eof()) {
        problem_ = "The Wallet Connect file cannot be read: " + file_.string();
        return;
    }
    try {
        const json stored = json::parse(text.str());
        if (stored.at("version").get<int>() != kFileVersion) {
            problem_ = "The Wallet Connect file was written by another version of Quenvik: " + file_.string();
            return;
        }
        for (const auto& c : stored.at("connections")) connections_.push_back(connection_from_json(c));
        for (const auto& p : stored.at("payments")) payments_.push_back(payment_from_json(p));
        for (const auto& [id, r] : stored.at("requests").items()) {
            // The method and the answer may be absent from a stored request, but the other fields
            // must be there or the load fails.
            Request request{.connection_id = r.at("connectionId").get<std::string>(),
                            .method = r.value("method", std::string()),
                            .forget_after = r.at("forgetAfter").get<std::int64_t>(),
                            .answered = r.at("answered").get<bool>(),
                            .answer = r.value("answer", json())};
            requests_.emplace(id, std::move(request));
        }
    } catch (const std::exception& e) {
        // The exception may come halfway through, so whatever was already read is dropped; the
        // store holds either the whole file or nothing from it.
        connections_.clear();
        payments_.clear();
        requests_.clear();
        problem_ = "The Wallet Connect file " + file_.string() + " cannot be understood, so it is left as it is: " +
                   e.what();
        return;
    }
    // Requests that were under way when the program stopped: whatever happened to them, they
    // are never served again.
    for (auto& [id, request] : requests_) {
        // Without this, such an id would stay InFlight in claim_request and a repeat would get no
        // answer. The change is made in memory and reaches the file with the next save.
        if (!request.answered) {
            request.answered = true;
            request.answer = error_response(request.method, code::kOther, kInterruptedText);
        }
    }
}

std::optional<std::string> Store::problem() const {
    std::lock_guard lock(mutex_);
    return problem_;
}

std::vector<Connection> Store::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

// The caller must hold mutex_ and keep it while using the pointer: add inserts at the front of the
// vector, which moves the elements.
const Connection* Store::find_locked(std::string_view id) const {
    for (const auto& c : connections_) {
        if (c.id == id) return &c;
    }
    return nullptr;
}

std::optional<Connection> Store::find(std::string_view id) const {
    std::lock_guard lock(mutex_);
    if (const Connection* c = find_locked(id)) return *c;
    return std::nullopt;
}

// Revoked and expired connections are returned too, so a caller has to check usable itself.
std::optional<Connection> Store::find_by_service_key(std::string_view service_pubkey) const {
    std::lock_guard lock(mutex_);
    for (const auto& c : connections_) {
        if (c.service_pubkey == service_pubkey) return c;
    }
    return std::nullopt;
}

// Must be called with mutex_ held, so that the file shows one consistent state. Reservations are
// not written, so holds end with the program.
std::expected<void, std::string> Store::save_locked() {
    if (problem_) return std::unexpected(*problem_);
    if (file_.empty()) return {};
    json stored = {{"version", kFileVersion},
                   {"connections", json::array()},
                   {"payments", json::array()},
                   {"requests", json::object()}};
    for (const auto& c : connections_) stored["connections"].push_back(connection_to_json(c));
    for (const auto& p : payments_) stored["payments"].push_back(payment_to_json(p));
    for (const auto& [id, r] : requests_) {
        stored["requests"][id] = {{"connectionId", r.connection_id},
                                  {"method", r.method},
                                  {"forgetAfter", r.forget_after},
                                  {"answered", r.answered},
                                  {"answer", r.answer}};
    }
    std::error_code error;
    // The error is not looked at here; if the folder is really missing, the write below fails and
    // reports it.
    std::filesystem::create_directories(file_.parent_path(), error);
    auto written = os::write_file_atomically(file_, stored.dump(), 0600);
    if (!written) return std::unexpected("The Wallet Connect file cannot be written: " + written.error());
    return {};
}

std::expected<void, std::string> Store::add(Connection connection) {
    std::lock_guard lock(mutex_);
    if (problem_) return std::unexpected(*problem_);
    // New connections go first, and the file keeps that order. The lock is held throughout, so
    // after a failed save the first element is still this one and can be erased.
    connections_.insert(connections_.begin(), std::move(connection));
    if (auto saved = save_locked(); !saved) {
        connections_.erase(connections_.begin());
        return saved;
    }
    return {};
}

std::expected<void, std::string> Store::revoke(std::string_view id) {
    std::lock_guard lock(mutex_);
    for (auto& c : connections_) {
        if (c.id != id) continue;
        if (c.revoked) return {};
        // Revoking takes effect at once in memory, even when the file cannot be written;
        // the error then says it will not last.
        c.revoked = true;
        if (auto saved = save_locked(); !saved) {
            return std::unexpected(saved.error() + ". The connection is refused until Quenvik closes.");
        }
        return {};
    }
    return std::unexpected("No such connection");
}

// Changes memory only; the new time reaches the file when something else saves.
void Store::touch(std::string_view id, std::int64_t now_ms) {
    std::lock_guard lock(mutex_);
    for (auto& c : connections_) {
        if (c.id == id) c.last_used_at_ms = now_ms;
    }
}

// Adds up what counts against the budget: outgoing payments since the period began, fees included,
// plus every open reservation whenever it was made. A payment of 100 with a fee of 2 and a hold of
// 50 give 152.
std::uint64_t Store::used_locked(std::string_view id, const Connection& connection, std::int64_t now_ms) const {
    const std::int64_t from = period_start_ms(connection.period, now_ms);
    std::uint64_t used = 0;
    for (const auto& p : payments_) {
        if (p.connection_id == id && p.direction == "outgoing" && p.at_ms >= from) used += p.amount_sat + p.fee_sat;
    }
    for (const auto& r : reservations_) {
        if (r.connection_id == id) used += r.sats;
    }
    return used;
}

std::uint64_t Store::used_sat(std::string_view id, std::int64_t now_ms) const {
    std::lock_guard lock(mutex_);
    const Connection* connection = find_locked(id);
    return connection ? used_locked(id, *connection, now_ms) : 0;
}

namespace {

std::string_view period_word(Period period) {
    switch (period) {
        case Period::Daily: return "today's";
        case Period::Weekly: return "this week's";
        case Period::Monthly: return "this month's";
        case Period::None: break;
    }
    return "the";
}

}  // namespace

// Check and hold happen under one lock, so two payments at once cannot both take the same
// remaining sats. A connection without a budget still gets a reservation, so callers can settle or
// release in the same way.
std::expected<Reservation, std::string> Store::reserve(std::string_view id, std::uint64_t sats, std::int64_t now_ms) {
    std::lock_guard lock(mutex_);
    const Connection* connection = find_locked(id);
    if (!connection) return std::unexpected("No such connection");
    if (connection->budget_sat) {
        const std::uint64_t used = used_locked(id, *connection, now_ms);
        const std::uint64_t budget = *connection->budget_sat;
        // The first test guards the unsigned subtraction, which would wrap if more than the budget
        // were used; that can happen when a settled payment cost more than its hold. With a budget
        // of 1000 and 900 used, 150 is refused because 100 is left, while exactly 100 passes.
        if (used > budget || sats > budget - used) {
            const std::uint64_t left = used > budget ? 0 : budget - used;
            return std::unexpected("This payment needs up to " + grouped(sats) + " sats with fees, and " +
                                   std::string(period_word(connection->period)) + " budget of " + grouped(budget) +
                                   " sats has " + grouped(left) + " left");
        }
    }
    Reservation reservation{.id = next_reservation_++, .connection_id = std::string(id), .sats = sats};
    reservations_.push_back(reservation);
    return reservation;
}

// The hold is removed and the payment added under one lock, so no reader counts the sats twice or
// misses them. The hold is found by its id, since one connection may have several.
void Store::settle(const Reservation& reservation, ConnectionPayment payment) {
    std::lock_guard lock(mutex_);
    std::erase_if(reservations_, [&](const Reservation& r) { return r.id == reservation.id; });
    payments_.insert(payments_.begin(), std::move(payment));
    (void)save_locked();
}

// For a payment that did not go through: the held sats are free again at once. Nothing is saved,
// as holds are never in the file.
void Store::release(const Reservation& reservation) {
    std::lock_guard lock(mutex_);
    std::erase_if(reservations_, [&](const Reservation& r) { return r.id == reservation.id; });
}

// Invoices share the list with payments; used_locked tells them apart by direction and counts just
// "outgoing".
void Store::record_invoice(ConnectionPayment invoice) {
    std::lock_guard lock(mutex_);
    payments_.insert(payments_.begin(), std::move(invoice));
    (void)save_locked();
}

std::vector<ConnectionPayment> Store::payments() const {
    std::lock_guard lock(mutex_);
    return payments_;
}

// Decides whether a request is to be served. Only New means serve it; Answered carries the stored
// answer to send again, and InFlight means another call has claimed it and not yet answered.
std::expected<Store::Claimed, std::string> Store::claim_request(std::string_view request_id,
                                                                std::string_view connection_id,
                                                                std::string_view method, std::int64_t forget_after,
                                                                std::int64_t now_seconds) {
    std::lock_guard lock(mutex_);
    if (const auto found = requests_.find(request_id); found != requests_.end()) {
        if (found->second.answered) return Claimed{Claim::Answered, found->second.answer};
        return Claimed{Claim::InFlight, nullptr};
    }
    if (problem_) return std::unexpected(*problem_);
    // Old ids are dropped only when a new one is claimed, and the times here are in seconds. An
    // entry with forget_after 100 is kept at 100 and dropped at 101.
    std::erase_if(requests_, [&](const auto& entry) { return entry.second.forget_after < now_seconds; });
    const std::string id(request_id);
    requests_.emplace(id, Request{.connection_id = std::string(connection_id),
                                  .method = std::string(method),
                                  .forget_after = forget_after,
                                  .answer = nullptr});
    // The claim must be in the file before the request is served, or a restart in the middle could
    // let it be served twice. If saving fails, the claim is taken back so that a later delivery
    // can try again.
    if (auto saved = save_locked(); !saved) {
        requests_.erase(id);
        return std::unexpected(saved.error());
    }
    return Claimed{Claim::New, nullptr};
}

void Store::answer_request(std::string_view request_id, nlohmann::json answer) {
    std::lock_guard lock(mutex_);
    const auto found = requests_.find(request_id);
    // An id that is not known, perhaps already dropped for its age, is ignored.
    if (found == requests_.end()) return;
    found->second.answered = true;
    found->second.answer = std::move(answer);
    (void)save_locked();
}

}  // namespace qv::node::nwc
