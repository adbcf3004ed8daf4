// Wallet Connect requests come from anyone who can reach a relay. Whatever an event's tags
// say, reading its age and encryption never fails; whatever a decrypted request holds, the
// wallet answers one response of the NIP's shape (the method it names, and either an error
// with a code and a message or a result), and a connection's budget is never passed.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "node/nwc_rules.h"
#include "node/nwc_store.h"
#include "node/nwc_wallet.h"

namespace {

using njson = nlohmann::json;
using namespace qv::node::nwc;

// A node that answers every request the wallet makes with what the real one would.
qv::Result node_answer(const std::string& method, const std::string& path, const qv::json&) {
    const std::string hash(64, 'c');
    if (path == "/decodeinvoice") return qv::json{{"chain", "mainnet"}, {"amount", 150000}, {"paymentHash", hash}};
    if (path == "/payinvoice") {
        return qv::json{{"recipientAmountSat", 150}, {"routingFeeSat", 5}, {"paymentHash", hash},
                        {"paymentPreimage", std::string(64, 'e')}};
    }
    if (path == "/createinvoice") return qv::json{{"amountSat", 1}, {"paymentHash", hash}, {"serialized", "lnbc1"}};
    if (path == "/getbalance") return qv::json{{"balanceSat", 1000}};
    if (path == "/getinfo") return qv::json{{"nodeId", "02ab"}, {"chain", "mainnet"}, {"blockHeight", 1}};
    if (path.starts_with("/payments/incoming?") || path.starts_with("/payments/outgoing?")) return qv::json::array();
    if (method == "GET") return std::unexpected(std::string("phoenixd 404 Not Found"));
    return std::unexpected(std::string("phoenixd 400 Bad Request"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const njson parsed = njson::parse(input, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return 0;

    // The input as a request event.
    (void)request_is_current(parsed, 1'800'000'000);
    (void)request_forget_after(parsed);
    (void)request_encryption(parsed);
    (void)tag_value(parsed, "p");

    // The input as a decrypted request, for a connection with a budget of 1,000 sats.
    Connection c;
    c.id = "fuzz";
    c.name = "Fuzz";
    c.methods = {std::begin(kMethods), std::end(kMethods)};
    c.budget_sat = 1000;
    c.period = Period::Daily;
    c.ask_above_sat = 500;
    std::int64_t now = 1'800'000'000'000;
    // A store without a file keeps everything in memory.
    Store local{std::filesystem::path()};
    FUZZ_CHECK(local.add(c).has_value());
    Wallet wallet(local, {.node = node_answer,
                          .approve = [](const Approval&) { return ApprovalOutcome::Approved; },
                          .now_ms = [&] { return now; }});
    const njson answer = wallet.serve(c, "request", parsed);
    FUZZ_CHECK(local.used_sat("fuzz", now) <= 1000);
    FUZZ_CHECK(answer.is_object());
    FUZZ_CHECK(answer.contains("result_type") && answer["result_type"].is_string());
    const bool failed = !answer["error"].is_null();
    FUZZ_CHECK(failed == answer["result"].is_null());
    if (failed) {
        FUZZ_CHECK(answer["error"]["code"].is_string());
        FUZZ_CHECK(answer["error"]["message"].is_string());
    }
    return 0;
}
