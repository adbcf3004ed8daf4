// Payments arriving at the node, the moment they arrive: one kept connection to the node's
// event stream (its websocket), each received payment handed to the page as an event and
// to the desktop as a notice. Nothing is polled.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "bridge/command_table.h"
#include "net/websocket.h"
#include "node/supervisor.h"

namespace qv::node {

// The page event for a received payment. Its payload: `amountSat` (number), `paymentHash`
// (hex), `description` (the invoice's description, or null when the node has none, such as
// for a payment to an offer), and, when the node sent them, `payerNote`, `payerKey`,
// `externalId` and `timestamp` (milliseconds).
inline constexpr const char* kPaymentReceivedEvent = "node-payment-received";

// The node's event text as a received payment: its fields when it is a "payment_received"
// event with a whole, non-negative amount and a 32-byte hex payment hash; nothing for any
// other event or anything malformed.
std::optional<json> read_payment_received(std::string_view text);

// A count of sats as people read it: 21000 -> "21,000".
std::string grouped(std::uint64_t value);

// What the desktop notice says about a received payment.
struct PaymentNotice {
    std::string title;
    std::string body;
};
PaymentNotice payment_notice(const json& payment);

// The back-off between connection attempts: half a second doubling to 30 s; a test build
// may shorten both to QUENVIK_TEST_NODE_EVENTS_BACKOFF_MS.
net::Backoff payment_events_backoff();

// Keeps the connection to the node's event stream while it lives. The password is read
// anew for every attempt and goes only to a listener found to be this user's node; the node
// is never started for it (the page starts it). Each received payment gets its description
// from the node's payment record, then goes to `page` and to `notify`, in the order the
// node sent them, from a thread of its own.
class PaymentEvents {
public:
    PaymentEvents(Supervisor supervisor, std::shared_ptr<PhoenixState> state, EventEmitter& page,
                  std::function<void(const json&)> notify, net::Backoff backoff = payment_events_backoff());
    ~PaymentEvents();
    PaymentEvents(const PaymentEvents&) = delete;
    PaymentEvents& operator=(const PaymentEvents&) = delete;

    void start();

private:
    void deliver(json payment);

    Supervisor supervisor_;
    std::shared_ptr<PhoenixState> state_;
    EventEmitter& page_;
    std::function<void(const json&)> notify_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<json> queue_;
    bool stopping_ = false;
    std::thread worker_;
    std::unique_ptr<net::KeptWebSocket> socket_;
};

}  // namespace qv::node
