#include <gtest/gtest.h>

#include <signal.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/http_client.h"
#include "net/websocket.h"
#include "node/payment_events.h"
#include "node/proxy.h"
#include "node_test_support.h"

namespace qv::node {
namespace {

using qv::testing::NodeTest;

TEST(PaymentEvents, ReadsTheNodesPaymentReceivedEventAndNothingElse) {
    // The node's documented event, as recorded beside its double.
    const json example = json::parse(
        qv::testing::read_text(qv::testing::source_dir() / "tests/doubles/phoenixd/examples/websocket-payment_received.json"));
    auto documented = read_payment_received(example.at("response").dump(4));
    ASSERT_TRUE(documented);
    EXPECT_EQ(documented->dump(),
              json({{"amountSat", 15},
                    {"paymentHash", "5ad2185b67c6ba2e65987ab22abf5b4f8c25049d1a3b5dda76f050bc7726aab3"},
                    {"description", nullptr},
                    {"payerNote", "hello \xf0\x9f\x91\x8b"},
                    {"payerKey", "02ad95a81c1865ddb41a49f07b11a70b3f8fcd68ae161e0eb561a074f6a223ff84"},
                    {"timestamp", 1740588077020}})
                  .dump());

    const std::string hash = std::string(64, 'a');
    for (const std::string& refused : {
             std::string(R"({"type":"payment_sent","amountSat":1,"paymentHash":")") + hash + "\"}",
             std::string(R"({"type":"payment_received","amountSat":-1,"paymentHash":")") + hash + "\"}",
             std::string(R"({"type":"payment_received","amountSat":1.5,"paymentHash":")") + hash + "\"}",
             std::string(R"({"type":"payment_received","amountSat":"1","paymentHash":")") + hash + "\"}",
             std::string(R"({"type":"payment_received","amountSat":1,"paymentHash":"xyz"})"),
             std::string(R"({"type":"payment_received","amountSat":1})"),
             std::string(R"(["payment_received"])"),
             std::string("not json"),
         }) {
        EXPECT_FALSE(read_payment_received(refused)) << refused;
    }
}

TEST(PaymentEvents, NoticeSaysTheAmountAndWhatItWasFor) {
    struct Case {
        json payment;
        std::string body;
    };
    const std::vector<Case> cases = {
        {{{"amountSat", 21000}, {"description", "coffee"}}, "+21,000 sats \xe2\x80\x94 coffee"},
        {{{"amountSat", 1}, {"description", nullptr}, {"payerNote", "thanks"}}, "+1 sat \xe2\x80\x94 thanks"},
        {{{"amountSat", 1234567}, {"description", ""}}, "+1,234,567 sats"},
        {{{"amountSat", 999}}, "+999 sats"},
    };
    for (const auto& c : cases) {
        const PaymentNotice notice = payment_notice(c.payment);
        EXPECT_EQ(notice.title, "Payment received");
        EXPECT_EQ(notice.body, c.body) << c.payment.dump();
    }
}

TEST(PaymentEvents, BackOffDoublesUpToItsLimit) {
    const net::Backoff backoff{std::chrono::milliseconds(500), std::chrono::milliseconds(30000)};
    std::vector<long> delays;
    for (int failures : {1, 2, 3, 6, 7, 50}) delays.push_back(static_cast<long>(backoff.delay(failures).count()));
    EXPECT_EQ(delays, (std::vector<long>{500, 1000, 2000, 16000, 30000, 30000}));
}

struct RecordedEvents : EventEmitter {
    std::mutex mutex;
    std::vector<std::pair<std::string, json>> seen;
    void emit(std::string_view name, json payload) override {
        std::lock_guard lock(mutex);
        seen.emplace_back(std::string(name), std::move(payload));
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return seen.size();
    }
};

// The stream against the node double: a payment made to an invoice reaches the page with the
// invoice's description, and after the node has gone and come back the stream is open again
// without anyone asking.
class PaymentEventsToDoubleTest : public NodeTest {
protected:
    // Makes a payment arrive at the double through its test hook (the proxy never sends it).
    void arrive(const std::string& invoice) {
        Supervisor supervisor(config());
        auto password = supervisor.read_http_password();
        ASSERT_TRUE(password);
        auto answer = net::perform({.method = "POST",
                                    .url = supervisor.base_url() + "/double/receive",
                                    .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                                    .body = net::url_encode_form({{"invoice", invoice}}),
                                    .basic_auth = std::pair{std::string(), *password}});
        ASSERT_TRUE(answer) << answer.error();
        ASSERT_EQ(answer->status, 200) << answer->body;
    }

    std::string invoice(int sats, const std::string& description) {
        auto made = phoenixd_request(Supervisor(config()), *state_, "POST", "/createinvoice",
                                     json{{"amountSat", sats}, {"description", description}});
        EXPECT_TRUE(made) << made.error();
        return made ? (*made)["serialized"].get<std::string>() : "";
    }

    std::shared_ptr<PhoenixState> state_ = std::make_shared<PhoenixState>();
};

TEST_F(PaymentEventsToDoubleTest, DeliversEachPaymentAndComesBackAfterTheNodeDoes) {
    ASSERT_TRUE(Supervisor(config()).ensure_running(*state_));
    RecordedEvents page;
    std::vector<json> notified;
    std::mutex notified_mutex;
    PaymentEvents events(Supervisor(config()), state_, page,
                         [&](const json& payment) {
                             std::lock_guard lock(notified_mutex);
                             notified.push_back(payment);
                         },
                         net::Backoff{std::chrono::milliseconds(50), std::chrono::milliseconds(100)});
    events.start();

    // The stream is open once a payment made now is heard; one made before it opened is not
    // the stream's to tell, so keep paying until one is.
    std::string first_hash;
    ASSERT_TRUE(qv::testing::eventually([&] {
        if (page.count() > 0) return true;
        const std::string made = invoice(1000, "coffee");
        arrive(made);
        return false;
    }));
    ASSERT_TRUE(qv::testing::eventually([&] { return page.count() >= 1; }));
    {
        std::lock_guard lock(page.mutex);
        const auto& [name, payment] = page.seen.front();
        EXPECT_EQ(name, kPaymentReceivedEvent);
        EXPECT_EQ(payment["amountSat"], 1000);
        EXPECT_EQ(payment["description"], "coffee");
        EXPECT_EQ(payment["paymentHash"].get<std::string>().size(), 64u);
    }
    {
        std::lock_guard lock(notified_mutex);
        ASSERT_FALSE(notified.empty());
        EXPECT_EQ(notified.front()["description"], "coffee");
    }

    // The node goes away and a new one starts: the stream finds it again by itself.
    const auto pid = state_->child_pid();
    ASSERT_TRUE(pid);
    ::kill(*pid, SIGKILL);
    Supervisor supervisor(config());
    ASSERT_TRUE(qv::testing::eventually([&] { return !supervisor.probe_port(); }));
    ASSERT_TRUE(supervisor.ensure_running(*state_));
    // A payment of the first node may still be on its way to the page (its description is
    // looked up after the event), so wait for the new node's own payment, not just any event.
    const std::size_t before = page.count();
    const auto tea_heard = [&]() -> std::optional<json> {
        std::lock_guard lock(page.mutex);
        for (std::size_t i = before; i < page.seen.size(); ++i) {
            if (page.seen[i].second["amountSat"] == 7) return page.seen[i].second;
        }
        return std::nullopt;
    };
    ASSERT_TRUE(qv::testing::eventually([&] {
        if (tea_heard()) return true;
        arrive(invoice(7, "tea"));
        return false;
    }));
    EXPECT_EQ((*tea_heard())["description"], "tea");
}

}  // namespace
}  // namespace qv::node
