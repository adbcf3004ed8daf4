// Wallet Connect without relays: budget periods, the connection string, which requests are
// served, the file of connections, and every method against a scripted node.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "commands/keychain.h"
#include "node/nwc_rules.h"
#include "node/nwc_service.h"
#include "node/nwc_store.h"
#include "node/nwc_wallet.h"
#include "test_support.h"

namespace qv::node::nwc {
namespace {

using njson = nlohmann::json;
using std::chrono::sys_days;

// Gives the milliseconds since the Unix epoch of a calendar day at a whole hour. sys_days counts
// days in UTC, so the time zone of the machine running the tests does not enter into it, and
// subtracting 1 from a midnight gives the last millisecond of the day before.
std::int64_t ms_at(std::chrono::year_month_day day, int hour = 0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               (sys_days(day) + std::chrono::hours(hour)).time_since_epoch())
        .count();
}

using namespace std::chrono_literals;
using std::chrono::January;
using std::chrono::February;
using std::chrono::March;
using std::chrono::December;

// Each row pairs a moment with the period it falls in. The end is the first millisecond of the
// next period, so one period's end equals the next one's start and no moment belongs to both.
TEST(NwcRules, PeriodsAreCalendarPeriodsInUtc) {
    struct Case {
        Period period;
        std::int64_t now;
        std::int64_t start;
        std::int64_t end;
    };
    // The rows sit where a simple calculation slips: a week that crosses New Year, a Monday
    // midnight that opens a new week, a December whose end lies in the next year, and a leap day.
    // Without a period, both bounds are 0.
    const Case cases[] = {
        // 2027-01-03 is a Sunday: its week began on Monday 2026-12-28.
        {Period::Daily, ms_at(2027y / January / 3, 23), ms_at(2027y / January / 3), ms_at(2027y / January / 4)},
        {Period::Weekly, ms_at(2027y / January / 3, 23), ms_at(2026y / December / 28), ms_at(2027y / January / 4)},
        {Period::Weekly, ms_at(2027y / January / 4), ms_at(2027y / January / 4), ms_at(2027y / January / 11)},
        {Period::Monthly, ms_at(2026y / December / 31, 23), ms_at(2026y / December / 1), ms_at(2027y / January / 1)},
        {Period::Monthly, ms_at(2028y / February / 29, 12), ms_at(2028y / February / 1), ms_at(2028y / March / 1)},
        {Period::None, ms_at(2027y / January / 3), 0, 0},
    };
    for (const auto& c : cases) {
        // Names the failing row in the test output; the two checks below would otherwise show bare
        // millisecond counts.
        SCOPED_TRACE(std::string(period_name(c.period)) + " at " + std::to_string(c.now));
        EXPECT_EQ(period_start_ms(c.period, c.now), c.start);
        EXPECT_EQ(period_end_ms(c.period, c.now), c.end);
    }
    // The last millisecond before midnight still belongs to the old day.
    EXPECT_EQ(period_start_ms(Period::Daily, ms_at(2027y / January / 4) - 1), ms_at(2027y / January / 3));
}

// Millisatoshis become sats by rounding up, so a budget is charged at least what was spent: 1 msat
// counts as 1 sat and 1001 msat as 2.
TEST(NwcRules, AmountsRoundUpAndTheFeeReserveCoversTheNodesFee) {
    EXPECT_EQ(sats_rounded_up(0), 0u);
    EXPECT_EQ(sats_rounded_up(1), 1u);
    EXPECT_EQ(sats_rounded_up(1000), 1u);
    EXPECT_EQ(sats_rounded_up(1001), 2u);
    // 0.4 % rounded up, plus 4 sats: what the node's fee policy takes at most.
    EXPECT_EQ(fee_reserve_sat(1), 5u);
    // 0.4 % of 1000 is exactly 4, plus 4 gives 8. One sat more makes 4.004, which rounds up to 5
    // and gives 9.
    EXPECT_EQ(fee_reserve_sat(1000), 8u);
    EXPECT_EQ(fee_reserve_sat(1001), 9u);
}

// The relay address may hold its own colon, slash, question mark and equals sign. They are
// percent-encoded so that its query cannot be taken for parameters of the connection string.
TEST(NwcRules, TheConnectionStringEncodesItsValues) {
    EXPECT_EQ(connection_uri("ab", "wss://relay.example/v1?x=1", "cd", "me@example.com"),
              "nostr+walletconnect://ab?relay=wss%3A%2F%2Frelay.example%2Fv1%3Fx%3D1&secret=cd&lud16=me%40example.com");
    // An empty last argument leaves out the lud16 parameter altogether instead of writing it
    // without a value.
    EXPECT_EQ(connection_uri("ab", "ws://127.0.0.1:7000", "cd", ""),
              "nostr+walletconnect://ab?relay=ws%3A%2F%2F127.0.0.1%3A7000&secret=cd");
}

TEST(NwcRules, RelaysAreSecureOrOnThisComputer) {
    for (const char* good : {"wss://relay.example", "wss://relay.example:443/path", "ws://127.0.0.1:7000",
                             "ws://localhost:7000", "ws://[::1]:7000"}) {
        EXPECT_TRUE(check_relay_url(good).has_value()) << good;
    }
    // The host is judged as a whole: 127.0.0.1.example.com begins like the loopback address but is
    // an ordinary domain name. A missing host, a user name before the host and a space in the path
    // are refused too.
    for (const char* bad : {"ws://relay.example", "https://relay.example", "wss://", "wss://user@relay.example",
                            "wss://relay.example/ path", "ws://127.0.0.1.example.com", "relay.example"}) {
        const auto checked = check_relay_url(bad);
        ASSERT_FALSE(checked.has_value()) << bad;
        // The message has to mention the form that would be accepted, since it is the only hint
        // about what to type instead.
        EXPECT_NE(checked.error().find("wss://"), std::string::npos);
    }
}

TEST(NwcRules, OnlyCurrentRequestsAreServed) {
    const std::int64_t now = 1'800'000'000;
    // Builds just the fields the time rules read. The expiration is a tag holding text, as in a
    // Nostr event, which is why a value that is not a number can occur at all.
    const auto request = [](std::int64_t created, std::optional<std::string> expiration) {
        njson event = {{"created_at", created}, {"tags", njson::array()}};
        if (expiration) event["tags"].push_back({"expiration", *expiration});
        return event;
    };
    EXPECT_TRUE(request_is_current(request(now - 5, std::nullopt), now));
    EXPECT_TRUE(request_is_current(request(now - 5, std::to_string(now + 30)), now));
    EXPECT_FALSE(request_is_current(request(now - 5, std::to_string(now - 1)), now));
    // An expiration that cannot be read refuses the request; it is not treated as if the tag were
    // missing, which would have let this five-second-old request through.
    EXPECT_FALSE(request_is_current(request(now - 5, "soon"), now));
    // Without an expiration tag, age alone decides: one second past the lifetime is too old.
    EXPECT_FALSE(request_is_current(request(now - kRequestLifetimeSeconds - 1, std::nullopt), now));
    // A sender's clock may run ahead by exactly the allowed skew; one second more is refused.
    EXPECT_TRUE(request_is_current(request(now + kClockSkewSeconds, std::nullopt), now));
    EXPECT_FALSE(request_is_current(request(now + kClockSkewSeconds + 1, std::nullopt), now));
    // An answered request is remembered for as long as it could still be served.
    EXPECT_EQ(request_forget_after(request(now, std::nullopt)), now + kRequestLifetimeSeconds);
    // An expiration tag replaces the default lifetime here: the request can be forgotten 60
    // seconds after it was made, because it would be refused from then on anyway.
    EXPECT_EQ(request_forget_after(request(now, std::to_string(now + 60))), now + 60);
}

// A request without the tag is read as NIP-04, while one naming an unknown scheme yields no value.
// Falling back for the unknown name as well would mean decrypting with a scheme the sender did not
// use.
TEST(NwcRules, TheRequestsEncryptionIsTheOneItNames) {
    const auto with = [](std::optional<std::string> tag) {
        njson event = {{"tags", njson::array()}};
        if (tag) event["tags"].push_back({"encryption", *tag});
        return event;
    };
    EXPECT_EQ(request_encryption(with("nip44_v2")), Encryption::Nip44);
    EXPECT_EQ(request_encryption(with("nip04")), Encryption::Nip04);
    EXPECT_EQ(request_encryption(with(std::nullopt)), Encryption::Nip04);
    EXPECT_FALSE(request_encryption(with("nip99")).has_value());
}

// ---- the store ----------------------------------------------------------------------------

Connection connection(std::string id, std::optional<std::uint64_t> budget = std::nullopt,
                      Period period = Period::None) {
    // The result allows everything in kMethods and has no budget, approval limit or expiry unless
    // the caller sets one, so a test changes only the field it is about.
    Connection c;
    c.id = std::move(id);
    c.name = "Zap app";
    c.relay = "ws://127.0.0.1:7000";
    c.methods = {std::begin(kMethods), std::end(kMethods)};
    c.budget_sat = budget;
    c.period = period;
    // Appending the id keeps the service keys of different test connections apart, while the
    // client key below is the same for all of them.
    c.service_pubkey = std::string(64, 'a') + c.id;
    c.client_pubkey = std::string(64, 'b');
    return c;
}

// Sixteen threads ask for 300 of 1000 sats at once. Three fit, making 900, and a fourth would make
// 1200. If checking the room and taking it were separate steps, two threads could both see the
// same free room.
TEST(NwcStore, PaymentsAtTheSameTimeNeverPassTheSameBudget) {
    qv::testing::TempDir dir;
    Store store(dir / "wallet-connect.json");
    ASSERT_TRUE(store.add(connection("c1", 1000, Period::Daily)));
    const std::int64_t now = ms_at(2027y / January / 3, 12);
    std::atomic<int> granted{0};
    std::vector<std::thread> payers;
    for (int i = 0; i < 16; ++i) {
        payers.emplace_back([&] {
            // The reservation returned here is dropped at once and still counts in the total
            // below. Letting go of the handle does not free the budget; that takes an explicit
            // settle or release.
            if (store.reserve("c1", 300, now)) granted++;
        });
    }
    // The threads use the store and the counter by reference, so all of them must have ended
    // before the totals are read and the locals go away.
    for (auto& t : payers) t.join();
    EXPECT_EQ(granted.load(), 3);
    EXPECT_EQ(store.used_sat("c1", now), 900u);
}

TEST(NwcStore, WhatAPaymentCostCountsUntilThePeriodRenews) {
    qv::testing::TempDir dir;
    Store store(dir / "wallet-connect.json");
    ASSERT_TRUE(store.add(connection("c1", 1000, Period::Weekly)));
    const std::int64_t sunday = ms_at(2027y / January / 3, 12);
    // The hold covers the worst case: 600 sats plus a reserve of 7, since 0.4 % of 600 is 2.4,
    // rounded up to 3, plus 4.
    auto held = store.reserve("c1", 600 + fee_reserve_sat(600), sunday);
    ASSERT_TRUE(held);
    // Settling turns the hold of 607 into a recorded payment of 600 plus the true fee of 2, so 5
    // sats return to the budget.
    store.settle(*held, {.connection_id = "c1", .direction = "outgoing", .payment_hash = std::string(64, '1'),
                         .amount_sat = 600, .fee_sat = 2, .at_ms = sunday});
    // The real fee replaced the reserve.
    EXPECT_EQ(store.used_sat("c1", sunday), 602u);
    // 1000 less 602 leaves 398, so 500 is refused. The error text has to name the period, the
    // budget and what is left, because that is what explains the refusal.
    const auto refused = store.reserve("c1", 500, sunday);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("this week's budget of 1,000 sats has 398 left"), std::string::npos) << refused.error();
    // Monday begins a new week.
    EXPECT_EQ(store.used_sat("c1", ms_at(2027y / January / 4)), 0u);
    // This hold is granted against Monday's week, which is still empty. Seen from Sunday it comes
    // on top of the settled 602, giving 1102. The total may therefore exceed the budget of 1000
    // while a payment is under way.
    auto monday = store.reserve("c1", 500, ms_at(2027y / January / 4));
    ASSERT_TRUE(monday);
    // A payment under way counts whatever period it began in.
    EXPECT_EQ(store.used_sat("c1", sunday), 1102u);
    store.release(*monday);
    // A released reservation frees its room.
    auto second = store.reserve("c1", 390, sunday);
    ASSERT_TRUE(second);
    store.release(*second);
    EXPECT_EQ(store.used_sat("c1", sunday), 602u);
}

TEST(NwcStore, ConnectionsPaymentsAndAnswersSurviveARestart) {
    qv::testing::TempDir dir;
    const auto file = dir / "wallet-connect.json";
    {
        // The inner scope destroys the first store before the second opens the same file, so
        // whatever the second one knows must have come from disk.
        Store store(file);
        ASSERT_TRUE(store.add(connection("c1", 1000, Period::Daily)));
        // The times here are small on purpose: 5000 and 6000 ms fall on the same UTC day, so the
        // daily budget still counts the 10 sats and the fee of 4 when it is read back as 14.
        auto held = store.reserve("c1", 20, 5000);
        ASSERT_TRUE(held);
        store.settle(*held, {.connection_id = "c1", .direction = "outgoing", .payment_hash = std::string(64, '2'),
                             .amount_sat = 10, .fee_sat = 4, .at_ms = 5000});
        // The fourth argument is the time up to which the request is remembered and the last is
        // the present. Claiming comes before serving, so that a request id is on file before any
        // work is done for it.
        ASSERT_EQ(store.claim_request("done", "c1", "get_balance", 999, 1)->claim, Store::Claim::New);
        store.answer_request("done", result_response("get_balance", {{"balance", 1}}));
        // Claimed but deliberately left unanswered, as if the program had stopped in the middle of
        // a payment.
        ASSERT_EQ(store.claim_request("cut-off", "c1", "pay_invoice", 999, 1)->claim, Store::Claim::New);
        ASSERT_TRUE(store.revoke("c1"));
    }
    Store again(file);
    EXPECT_FALSE(again.problem());
    // Revoking marks a connection and keeps it in the list, so its payments and its use of the
    // budget can still be looked up.
    ASSERT_EQ(again.connections().size(), 1u);
    EXPECT_TRUE(again.connections()[0].revoked);
    EXPECT_EQ(again.used_sat("c1", 6000), 14u);
    // A repeated id gets the stored answer back, so a request that arrives twice is carried out
    // once.
    const auto done = again.claim_request("done", "c1", "get_balance", 999, 2);
    ASSERT_EQ(done->claim, Store::Claim::Answered);
    EXPECT_EQ(done->answer["result"]["balance"], 1);
    // A request the program was serving when it stopped is never served again.
    const auto cut_off = again.claim_request("cut-off", "c1", "pay_invoice", 999, 2);
    ASSERT_EQ(cut_off->claim, Store::Claim::Answered);
    EXPECT_EQ(cut_off->answer["result_type"], "pay_invoice");
    EXPECT_EQ(cut_off->answer["error"]["code"], "OTHER");
    // Answers are forgotten once their request could no longer arrive.
    EXPECT_EQ(again.claim_request("new", "c1", "get_info", 2000, 1000)->claim, Store::Claim::New);
    // The id was remembered up to 999 and the time is now 1000, so the same id counts as new
    // again. This keeps the file from growing with every request ever answered.
    EXPECT_EQ(again.claim_request("done", "c1", "get_balance", 999, 1000)->claim, Store::Claim::New);
}

TEST(NwcStore, AFileThatCannotBeReadIsLeftAsItIsAndNothingIsChanged) {
    qv::testing::TempDir dir;
    const auto file = dir / "wallet-connect.json";
    // One text is JSON cut off in the middle, the other is valid JSON with a version the store
    // does not accept. Both must be treated alike, as a file whose contents cannot be relied on.
    for (const std::string& text : {std::string("{\"version\":1,\"connections\":[{\"id\":"), std::string("{\"version\":9}")}) {
        qv::testing::write_text(file, text);
        Store store(file);
        ASSERT_TRUE(store.problem());
        // Changes are refused rather than kept in memory only. A successful add would write a
        // fresh file over connections and payments that might still be recovered.
        EXPECT_FALSE(store.add(connection("c1")));
        // Claiming fails as well, since without a record on disk a repeated request could not be
        // recognised after a restart.
        EXPECT_FALSE(store.claim_request("r", "c1", "get_info", 999, 1));
        EXPECT_EQ(qv::testing::read_text(file), text);
    }
}

// ---- the methods, against a scripted node -------------------------------------------------

// A node that answers from a table of canned answers per "METHOD path" and records every call.
struct ScriptedNode {
    std::mutex mutex;
    std::map<std::string, Result> answers;
    std::vector<std::pair<std::string, json>> calls;

    // The returned function keeps a pointer to this node, so the node must outlive whatever holds
    // the function and must not be moved.
    NodeCall call() {
        return [this](const std::string& method, const std::string& path, const json& form) -> Result {
            std::lock_guard lock(mutex);
            // The call is recorded before its answer is looked up and with the query still on the
            // path, so calls that end in an error count too.
            calls.emplace_back(method + " " + path, form);
            // Answers are found without the query: a call to /payments/incoming?limit=10 is served
            // by the entry "GET /payments/incoming". A path without a question mark is used whole.
            const auto found = answers.find(method + " " + path.substr(0, path.find('?')));
            if (found == answers.end()) return std::unexpected("phoenixd 404 Not Found");
            return found->second;
        };
    }
    // Matches by prefix because recorded names may carry a query. A name that is the beginning of
    // another path counts both.
    int count(const std::string& what) {
        std::lock_guard lock(mutex);
        int n = 0;
        for (const auto& [name, form] : calls) n += name.starts_with(what) ? 1 : 0;
        return n;
    }
};

const std::string kHash(64, 'c');

// The amount is in millisatoshis, unlike the node's answer to a payment below, which is in whole
// sats. Mixing them up would put a test off by a factor of 1000.
json decoded_invoice(std::uint64_t msat) {
    return json{{"chain", "mainnet"}, {"amount", msat}, {"paymentHash", kHash}, {"description", "coffee"}};
}

json paid(std::uint64_t sat, std::uint64_t fee) {
    return json{{"recipientAmountSat", sat}, {"routingFeeSat", fee}, {"paymentId", "id"},
                {"paymentHash", kHash}, {"paymentPreimage", std::string(64, 'e')}};
}

// The order of the members matters. The store opens a file in dir, and the wallet uses the store
// and the node's call function, so each must be built before, and destroyed after, what depends on
// it.
struct NwcWallet : ::testing::Test {
    qv::testing::TempDir dir;
    Store store{dir / "wallet-connect.json"};
    ScriptedNode node;
    std::int64_t now = ms_at(2027y / January / 3, 12);
    ApprovalOutcome outcome = ApprovalOutcome::Approved;
    int asked = 0;
    // The hooks read outcome and now through the fixture at the moment they are called, so a test
    // can change either between two requests without building a new wallet.
    Wallet wallet{store, WalletHooks{.node = node.call(),
                                     .approve = [this](const Approval&) { ++asked; return outcome; },
                                     .now_ms = [this] { return now; }}};

    // Several calls may share the default id. The wallet serves each of them afresh; recognising
    // repeats is the work of the store's claim_request, which is not called here.
    njson pay(const Connection& c, const std::string& id = "r1") {
        return wallet.serve(c, id, {{"method", "pay_invoice"}, {"params", {{"invoice", "lnbc1invoice"}}}});
    }
};

// The invoice of 2,500,000 msat costs 2500 sats and a fee of 14. The budget counts 2514 sats,
// while the app is told the fee in millisatoshis, 14000.
TEST_F(NwcWallet, APaymentWithinTheBudgetIsPaidAndCounted) {
    auto c = connection("c1", 10000, Period::Daily);
    ASSERT_TRUE(store.add(c));
    node.answers["POST /decodeinvoice"] = decoded_invoice(2'500'000);
    node.answers["POST /payinvoice"] = paid(2500, 14);
    const njson answer = pay(c);
    EXPECT_EQ(answer["error"], nullptr) << answer.dump();
    EXPECT_EQ(answer["result_type"], "pay_invoice");
    EXPECT_EQ(answer["result"]["preimage"], std::string(64, 'e'));
    EXPECT_EQ(answer["result"]["fees_paid"], 14000);
    EXPECT_EQ(store.used_sat("c1", now), 2514u);
    ASSERT_EQ(store.payments().size(), 1u);
    EXPECT_EQ(store.payments()[0].payment_hash, kHash);
    EXPECT_TRUE(store.find("c1")->last_used_at_ms.has_value());
}

TEST_F(NwcWallet, RefusalsCarryTheirCodesAndPayNothing) {
    auto limited = connection("c1", 1000, Period::Daily);
    auto revoked = connection("c2");
    revoked.revoked = true;
    auto expired = connection("c3");
    // One millisecond in the past is enough to count as expired.
    expired.expires_at_ms = now - 1;
    auto read_only = connection("c4");
    read_only.methods = {"get_balance"};
    for (const auto& c : {limited, revoked, expired, read_only}) ASSERT_TRUE(store.add(c));
    node.answers["POST /decodeinvoice"] = decoded_invoice(2'000'000);
    node.answers["POST /payinvoice"] = paid(2000, 4);

    // Holds a reference, so a case must be built from one of the named connections above and not
    // from a temporary.
    struct Case {
        const Connection& connection;
        const char* code;
    };
    for (const Case& c : {Case{limited, "QUOTA_EXCEEDED"}, Case{revoked, "UNAUTHORIZED"}, Case{expired, "UNAUTHORIZED"},
                          Case{read_only, "RESTRICTED"}}) {
        const njson answer = pay(c.connection);
        EXPECT_EQ(answer["error"]["code"], c.code) << c.connection.id << ": " << answer.dump();
        EXPECT_EQ(answer["result"], nullptr);
        EXPECT_EQ(answer["result_type"], "pay_invoice");
    }
    // The codes alone would not show that no money moved; the count does. The budget is checked as
    // well, so a refused payment must not leave a hold behind.
    EXPECT_EQ(node.count("POST /payinvoice"), 0);
    EXPECT_EQ(store.used_sat("c1", now), 0u);
    // This connection may only read its balance, yet the answer is NOT_IMPLEMENTED and not
    // RESTRICTED: whether the method exists at all is decided before whether this app may use it.
    EXPECT_EQ(wallet.serve(read_only, "r", {{"method", "multi_pay_invoice"}})["error"]["code"], "NOT_IMPLEMENTED");
}

TEST_F(NwcWallet, TheNodesRefusalIsAPaymentFailureWithItsTextAndFreesTheBudget) {
    auto c = connection("c1", 1000, Period::Daily);
    ASSERT_TRUE(store.add(c));
    node.answers["POST /decodeinvoice"] = decoded_invoice(100'000);
    // The node's refusal arrives as an ordinary reply with a reason and no preimage, not as a
    // failed call. A reply alone must therefore not be taken as proof of payment.
    node.answers["POST /payinvoice"] =
        json{{"paymentHash", kHash}, {"reason", "not enough funds in wallet to afford payment (available = 0 msat)"}};
    const njson answer = pay(c);
    EXPECT_EQ(answer["error"]["code"], "PAYMENT_FAILED");
    EXPECT_EQ(answer["error"]["message"], "not enough funds in wallet to afford payment (available = 0 msat)");
    // The refusal is final, so the hold of 100 sats and its reserve is given back and no payment
    // is recorded.
    EXPECT_EQ(store.used_sat("c1", now), 0u);
    EXPECT_TRUE(store.payments().empty());
}

TEST_F(NwcWallet, APaymentWithoutAnAnswerKeepsItsBudgetWhileTheNodeStillTriesIt) {
    auto c = connection("c1", 1000, Period::Daily);
    ASSERT_TRUE(store.add(c));
    node.answers["POST /decodeinvoice"] = decoded_invoice(100'000);
    node.answers["POST /payinvoice"] = std::unexpected(std::string("the node did not answer in time"));
    // After the timeout the wallet can ask about the payment by its hash. The node knows it and
    // has not finished it, so the money may still leave.
    node.answers["GET /payments/outgoingbyhash/" + kHash] =
        json{{"paymentHash", kHash}, {"isPaid", false}, {"sent", 100}, {"createdAt", now}};
    const njson answer = pay(c);
    EXPECT_EQ(answer["error"]["code"], "PAYMENT_FAILED");
    // The app is told of a failure, but the hold stays: 100 plus a reserve of 5, since 0.4 rounds
    // up to 1, plus 4. Freeing it now would let the app spend the same room again while the first
    // payment may yet succeed.
    EXPECT_EQ(store.used_sat("c1", now), 100 + fee_reserve_sat(100));
}

TEST_F(NwcWallet, APaymentAboveTheLimitWaitsForTheUser) {
    auto c = connection("c1", 100000, Period::Monthly);
    c.ask_above_sat = 1000;
    ASSERT_TRUE(store.add(c));
    node.answers["POST /decodeinvoice"] = decoded_invoice(5'000'000);
    node.answers["POST /payinvoice"] = paid(5000, 24);
    // A refusal by the user and a prompt nobody answered look the same to the app, and neither may
    // leave anything held in the budget.
    for (const auto& [said, code] : {std::pair{ApprovalOutcome::Declined, "RESTRICTED"},
                                    std::pair{ApprovalOutcome::TimedOut, "RESTRICTED"}}) {
        outcome = said;
        EXPECT_EQ(pay(c)["error"]["code"], code);
    }
    EXPECT_EQ(node.count("POST /payinvoice"), 0);
    EXPECT_EQ(store.used_sat("c1", now), 0u);
    outcome = ApprovalOutcome::Approved;
    EXPECT_EQ(pay(c)["error"], nullptr);
    // Three prompts for three payments: neither an earlier refusal nor an earlier approval is
    // remembered for the next one.
    EXPECT_EQ(asked, 3);
    // A payment at or under the limit is not put to the user.
    node.answers["POST /decodeinvoice"] = decoded_invoice(1'000'000);
    // 1,000,000 msat is exactly the limit of 1000 sats, so the comparison is strictly above and
    // the count of prompts stays at 3.
    EXPECT_EQ(pay(c)["error"], nullptr);
    EXPECT_EQ(asked, 3);
}

TEST_F(NwcWallet, AnInvoiceWithoutAnAmountTakesWholeSatsFromTheRequest) {
    auto c = connection("c1");
    ASSERT_TRUE(store.add(c));
    node.answers["POST /decodeinvoice"] = json{{"chain", "mainnet"}, {"paymentHash", kHash}};
    node.answers["POST /payinvoice"] = paid(21, 4);
    // A null amount is left out of the parameters entirely, which is the case of an app that does
    // not say how much to pay.
    const auto ask = [&](njson amount) {
        njson params = {{"invoice", "lnbc1"}};
        if (!amount.is_null()) params["amount"] = amount;
        return wallet.serve(c, "r", {{"method", "pay_invoice"}, {"params", params}});
    };
    EXPECT_EQ(ask(nullptr)["error"]["code"], "OTHER");
    // 21,500 msat is 21 and a half sats. The node is paid in whole sats, so the request is refused
    // instead of being rounded to an amount the app did not ask for.
    EXPECT_EQ(ask(21'500)["error"]["code"], "OTHER");
    EXPECT_EQ(ask(-1000)["error"]["code"], "OTHER");
    EXPECT_EQ(node.count("POST /payinvoice"), 0);
    EXPECT_EQ(ask(21'000)["error"], nullptr);
    // 21,000 msat reaches the node as 21 sats, written as text because the call sends form fields.
    EXPECT_EQ(node.calls.back().second["amountSat"], "21");
}

TEST_F(NwcWallet, TheOtherMethodsSpeakInMillisatoshisAndSeconds) {
    auto c = connection("c1");
    ASSERT_TRUE(store.add(c));
    node.answers["GET /getbalance"] = json{{"balanceSat", 104228}, {"feeCreditSat", 391}};
    node.answers["GET /getinfo"] = json{{"nodeId", "02ab"}, {"chain", "mainnet"}, {"blockHeight", 870123}};
    node.answers["POST /createinvoice"] = json{{"amountSat", 100}, {"paymentHash", kHash}, {"serialized", "lnbc1u"}};
    const njson incoming = {{"type", "incoming_payment"}, {"paymentHash", kHash}, {"isPaid", true},
                            {"receivedSat", 100},         {"fees", 0},          {"preimage", "pp"},
                            {"description", "tea"},       {"createdAt", 2000000}, {"completedAt", 3000000}};
    // The node mixes units within one record: sent is in sats, fees in millisatoshis and the times
    // in milliseconds. Scaling the fee like the amount would report 4,016,000.
    const njson outgoing = {{"type", "outgoing_payment"}, {"paymentHash", std::string(64, 'd')}, {"isPaid", true},
                            {"sent", 8},                  {"fees", 4016},                      {"createdAt", 2500000},
                            {"completedAt", 2600000}};
    node.answers["GET /payments/incoming/" + kHash] = incoming;
    node.answers["GET /payments/incoming"] = json::array({incoming});
    node.answers["GET /payments/outgoing"] = json::array({outgoing});
    const auto serve = [&](const char* method, njson params = njson::object()) {
        return wallet.serve(c, "r", {{"method", method}, {"params", params}});
    };

    // Only balanceSat is converted. The fee credit of 391 sats is not added to what the app sees.
    EXPECT_EQ(serve("get_balance")["result"]["balance"], 104228000);
    const njson info = serve("get_info")["result"];
    EXPECT_EQ(info["pubkey"], "02ab");
    EXPECT_EQ(info["block_height"], 870123);
    EXPECT_EQ(info["methods"], c.methods);

    const njson made = serve("make_invoice", {{"amount", 100000}, {"description", "tea"}, {"expiry", 600}})["result"];
    EXPECT_EQ(made["invoice"], "lnbc1u");
    EXPECT_EQ(made["amount"], 100000);
    // The app gets seconds since the epoch, so the clock's milliseconds are divided by 1000 before
    // the 600 seconds are added.
    EXPECT_EQ(made["expires_at"], now / 1000 + 600);
    EXPECT_EQ(node.calls.back().second["amountSat"], "100");
    EXPECT_EQ(node.calls.back().second["expirySeconds"], "600");
    // The invoice is recorded under the connection that made it, but as incoming, so it takes
    // nothing from the budget.
    ASSERT_EQ(store.payments().size(), 1u);
    EXPECT_EQ(store.payments()[0].direction, "incoming");
    EXPECT_EQ(store.used_sat("c1", now), 0u);

    const njson found = serve("lookup_invoice", {{"payment_hash", kHash}})["result"];
    EXPECT_EQ(found["type"], "incoming");
    EXPECT_EQ(found["state"], "settled");
    EXPECT_EQ(found["amount"], 100000);
    EXPECT_EQ(found["settled_at"], 3000);
    // No answer is scripted for this hash, so the node replies with its 404, which the app must
    // see as NOT_FOUND and not as a general error.
    EXPECT_EQ(serve("lookup_invoice", {{"payment_hash", std::string(64, 'f')}})["error"]["code"], "NOT_FOUND");

    // The outgoing payment was created later, at 2,500,000 against 2,000,000, but completed
    // earlier. Its place at the front shows that the order follows creation, not completion.
    const njson listed = serve("list_transactions", {{"limit", 10}})["result"]["transactions"];
    ASSERT_EQ(listed.size(), 2u);
    // Newest first, and the node's millisatoshi fee passed on as it is.
    EXPECT_EQ(listed[0]["type"], "outgoing");
    EXPECT_EQ(listed[0]["amount"], 8000);
    EXPECT_EQ(listed[0]["fees_paid"], 4016);
    EXPECT_EQ(listed[1]["type"], "incoming");
    // The type filter leaves one payment and the offset then skips it. Past the end, the list is
    // empty and no error is given.
    EXPECT_EQ(serve("list_transactions", {{"type", "incoming"}, {"offset", 1}})["result"]["transactions"].size(), 0u);
}


// ---- the service's own steps ---------------------------------------------------------------

namespace service_steps {

// A keyring that takes nothing until it is let go, as one waiting on an unlock prompt; a
// create already waiting then goes through, as a step under way runs to its end.
struct StuckKeyring final : os::CredentialStore {
    // Guards the fields below, which the test reads while a create may still be running on another
    // thread.
    std::mutex mutex;
    std::condition_variable changed;
    bool stuck = true;
    int creates_done = 0;
    std::map<std::string, std::string> values;

    struct Entry final : os::CredentialEntry {
        // Entries write into the ring they came from, so it must outlive every entry, including
        // one whose create is still waiting.
        StuckKeyring& ring;
        std::string name;
        Entry(StuckKeyring& r, std::string n) : ring(r), name(std::move(n)) {}
        os::CredentialResult<void> set(std::string_view v, std::stop_token s) override { return create(v, s); }
        os::CredentialResult<void> create(std::string_view value, std::stop_token) override {
            std::unique_lock lock(ring.mutex);
            // The stop token is ignored on purpose: a request to stop does not end this wait, only
            // let_go does. The caller must therefore cope with a write that succeeds after it has
            // given up.
            ring.changed.wait(lock, [&] { return !ring.stuck; });
            ring.values[name] = std::string(value);
            ++ring.creates_done;
            return {};
        }

        os::CredentialResult<std::string> get(std::stop_token) override {
            std::lock_guard lock(ring.mutex);
            const auto found = ring.values.find(name);
            if (found == ring.values.end()) {
                return std::unexpected(os::CredentialError{os::CredentialError::Kind::NoEntry, "No entry"});
            }
            return found->second;
        }
        os::CredentialResult<void> remove(std::stop_token) override {
            std::lock_guard lock(ring.mutex);
            // Does not wait for the ring to be let go, and removing a name that is not there
            // counts as success.
            ring.values.erase(name);
            return {};
        }
    };
    os::CredentialResult<std::unique_ptr<os::CredentialEntry>> open(std::string_view service,
                                                                    std::string_view account) override {
        return std::make_unique<Entry>(*this, std::string(service) + "/" + std::string(account));
    }
    os::CredentialResult<std::vector<std::string>> list(std::string_view, std::string_view) override {
        return std::vector<std::string>{};
    }
    // Opens the ring for good, since nothing sets stuck again; creates made later go through at
    // once.
    void let_go() {
        std::lock_guard lock(mutex);
        stuck = false;
        changed.notify_all();
    }
};

struct Silent final : EventEmitter {
    void emit(std::string_view, json) override {}
};

// A request that passes every check. The null fields mean no budget, no approval limit and no
// expiry.
json create_args() {
    return json{{"name", "Zap app"},      {"relay", "ws://127.0.0.1:9"}, {"methods", {"get_balance"}},
                {"budgetSats", nullptr},  {"budgetPeriod", nullptr},     {"askAboveSats", nullptr},
                {"expiresAt", nullptr}};
}

TEST(NwcService, AKeyringThatDoesNotAnswerMakesNoConnectionAndKeepsNoKey) {
    qv::testing::TempDir dir;
    // Declared before the service, as is the page, because the service keeps using both until it
    // is destroyed.
    StuckKeyring keyring;
    Silent page;
    Service service({.file = dir / "wallet-connect.json",
                     .default_relay = "ws://127.0.0.1:9",
                     .keyring = &keyring,
                     .node = [](const std::string&, const std::string&, const json&) -> Result {
                         return std::unexpected(std::string("no node"));
                     },
                     .now_ms = {},
                     .backoff = {},
                     .approval_limit = std::chrono::milliseconds(60000),
                     .keyring_limit = std::chrono::milliseconds(200)},
                    page);
    // The keyring is still stuck, so this returns when the 200 ms limit runs out, while the create
    // goes on waiting elsewhere.
    const Result made = service.create(create_args());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), kKeyringTimeoutText);
    EXPECT_EQ(service.list()->at("connections").size(), 0u);
    // The store lets go later and takes the key after all: it is not left behind.
    keyring.let_go();
    // Both conditions are needed. An empty ring alone would also be true before the late write, so
    // the finished create must be seen first and then its removal.
    ASSERT_TRUE(qv::testing::eventually([&] {
        std::lock_guard lock(keyring.mutex);
        return keyring.creates_done == 1 && keyring.values.empty();
    }));

    // With the keyring answering, the connection is made and only its public keys are kept.
    const Result second = service.create(create_args());
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(keyring.values.size(), 1u);
    const std::string uri = second->at("uri").get<std::string>();
    // Skips the 7 characters of "secret=" and takes the 64 that follow, which are the app's key as
    // handed out in the connection string.
    const std::string secret = uri.substr(uri.find("secret=") + 7, 64);
    EXPECT_EQ(qv::testing::read_text(dir / "wallet-connect.json").find(secret), std::string::npos);
    // The key the service keeps for itself belongs in the keyring alone, so its stored value must
    // not appear in the file either.
    EXPECT_EQ(qv::testing::read_text(dir / "wallet-connect.json").find(keyring.values.begin()->second),
              std::string::npos);
}

TEST(NwcService, WhatTheUserTypesIsCheckedBeforeAnyKeyIsMade) {
    qv::testing::TempDir dir;
    StuckKeyring keyring;
    // The keyring would accept a key straight away, so the empty ring at the end shows that no
    // create was attempted, not that one was held up.
    keyring.let_go();
    Silent page;
    Service service({.file = dir / "wallet-connect.json", .default_relay = "ws://127.0.0.1:9", .keyring = &keyring,
                     .node = [](const std::string&, const std::string&, const json&) -> Result { return json(); },
                     .now_ms = {}},
                    page);
    // Starts from valid arguments and replaces one field, so the error can only come from that
    // field or from its combination with the defaults, as with a budget of 1000 whose period is
    // still null.
    const auto with = [](const char* key, json value) {
        json args = create_args();
        args[key] = std::move(value);
        return args;
    };
    const std::pair<json, const char*> cases[] = {
        {with("name", "  "), "Name the app this connection is for"},
        {with("relay", "ws://relay.example"), "The relay must be a wss:// address"},
        {with("methods", json::array()), "Choose at least one thing the app may do"},
        {with("methods", {"sign_message"}), "Quenvik does not offer sign_message"},
        {with("budgetSats", 0), "The budget must be a whole number of sats above 0"},
        {with("budgetSats", 10.5), "The budget must be a whole number of sats above 0"},
        {with("budgetSats", 1000), "Choose whether the budget renews daily, weekly or monthly"},
        {with("askAboveSats", -1), "The approval limit must be a whole number of sats"},
        {with("expiresAt", 1000), "The expiry must be in the future"},
    };
    for (const auto& [args, text] : cases) {
        const Result made = service.create(args);
        ASSERT_FALSE(made) << args.dump();
        EXPECT_TRUE(made.error().starts_with(text)) << made.error();
    }
    EXPECT_TRUE(keyring.values.empty());
    // Neither opening the service nor a refused creation writes the file.
    EXPECT_FALSE(std::filesystem::exists(dir / "wallet-connect.json"));
}

}  // namespace service_steps

}  // namespace
}  // namespace qv::node::nwc
