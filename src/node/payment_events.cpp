#include "node/payment_events.h"

#include <cctype>
#include <cstdlib>

#include "node/page_requests.h"
#include "node/proxy.h"
#include "os/test_hooks.h"

namespace qv::node {
namespace {

bool is_hash(const json& value) { return value.is_string() && is_payment_hash(value.get_ref<const std::string&>()); }

}  // namespace

std::string grouped(std::uint64_t value) {
    const std::string digits = std::to_string(value);
    std::string out;
    out.reserve(digits.size() + digits.size() / 3);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::optional<json> read_payment_received(std::string_view text) {
    const json event = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!event.is_object() || event.value("type", json()) != "payment_received") return std::nullopt;
    const json& amount = event.contains("amountSat") ? event.at("amountSat") : json();
    if (!amount.is_number_unsigned() && !(amount.is_number_integer() && amount.get<long long>() >= 0)) {
        return std::nullopt;
    }
    if (!event.contains("paymentHash") || !is_hash(event.at("paymentHash"))) return std::nullopt;
    json payment = json::object();
    payment["amountSat"] = amount;
    payment["paymentHash"] = event.at("paymentHash");
    payment["description"] = nullptr;
    for (const char* key : {"payerNote", "payerKey", "externalId"}) {
        if (event.contains(key) && event.at(key).is_string()) payment[key] = event.at(key);
    }
    if (event.contains("timestamp") && event.at("timestamp").is_number_integer()) {
        payment["timestamp"] = event.at("timestamp");
    }
    return payment;
}

PaymentNotice payment_notice(const json& payment) {
    const auto amount = payment.value("amountSat", json(0));
    const std::uint64_t sats = amount.is_number_unsigned() ? amount.get<std::uint64_t>()
                               : amount.is_number_integer() && amount.get<long long>() > 0
                                   ? static_cast<std::uint64_t>(amount.get<long long>())
                                   : 0;
    PaymentNotice notice{"Payment received", "+" + grouped(sats) + (sats == 1 ? " sat" : " sats")};
    std::string about;
    if (payment.contains("description") && payment.at("description").is_string()) {
        about = payment.at("description").get<std::string>();
    }
    if (about.empty() && payment.contains("payerNote") && payment.at("payerNote").is_string()) {
        about = payment.at("payerNote").get<std::string>();
    }
    if (!about.empty()) notice.body += " \xe2\x80\x94 " + about;
    return notice;
}

net::Backoff payment_events_backoff() {
    net::Backoff backoff;
    if (const auto wait = os::test_hook_ms("QUENVIK_TEST_NODE_EVENTS_BACKOFF_MS")) backoff.first = backoff.most = *wait;
    return backoff;
}

PaymentEvents::PaymentEvents(Supervisor supervisor, std::shared_ptr<PhoenixState> state, EventEmitter& page,
                             std::function<void(const json&)> notify, net::Backoff backoff)
    : supervisor_(std::move(supervisor)), state_(std::move(state)), page_(page), notify_(std::move(notify)) {
    net::KeptWebSocket::Hooks hooks;
    hooks.prepare = [this]() -> std::expected<net::WebSocketRequest, std::string> {
        // The password goes only to this user's node, and only while it listens.
        const auto listener = supervisor_.check_listener(*state_);
        if (listener.verdict != ListenerVerdict::Ours) return std::unexpected("the node is not listening");
        auto password = supervisor_.read_http_password();
        if (!password) return std::unexpected("the node has no password yet");
        std::string url = supervisor_.base_url();
        url.replace(0, 4, "ws");  // "http://…" -> "ws://…"
        return net::WebSocketRequest{.url = url + "/websocket", .basic_auth = std::pair{std::string(), *password}};
    };
    hooks.on_text = [this](std::string text) {
        if (auto payment = read_payment_received(text)) {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(*payment));
            wake_.notify_one();
        }
    };
    socket_ = std::make_unique<net::KeptWebSocket>(std::move(hooks), backoff);
}

PaymentEvents::~PaymentEvents() {
    socket_.reset();
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        wake_.notify_one();
    }
    if (worker_.joinable()) worker_.join();
}

void PaymentEvents::start() {
    if (worker_.joinable()) return;
    worker_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        while (true) {
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            json payment = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            deliver(std::move(payment));
            lock.lock();
        }
    });
    socket_->start();
}

void PaymentEvents::deliver(json payment) {
    // The event carries no description; the node's record of the payment has it. A record
    // that cannot be read leaves it empty rather than holding the payment back.
    try {
        const std::string path = "/payments/incoming/" + payment.at("paymentHash").get<std::string>();
        auto record = phoenixd_request(supervisor_, *state_, "GET", path, nullptr, ProxyLimits{.answer_ms = 5000});
        if (record && record->is_object() && record->contains("description") && (*record)["description"].is_string()) {
            payment["description"] = (*record)["description"];
        }
    } catch (...) {
    }
    page_.emit(kPaymentReceivedEvent, payment);
    if (notify_) {
        try {
            notify_(payment);
        } catch (...) {
        }
    }
}

}  // namespace qv::node
