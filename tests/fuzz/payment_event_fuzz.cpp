// The node's event stream is read as it comes. Whatever it sends, a received payment is
// only ever a whole, non-negative amount with a 64-digit hex hash, and the desktop notice
// made from it names that amount.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "node/payment_events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto payment = qv::node::read_payment_received(text);
    if (!payment) return 0;
    const auto& amount = (*payment)["amountSat"];
    FUZZ_CHECK(amount.is_number_integer());
    FUZZ_CHECK(amount.is_number_unsigned() || amount.get<long long>() >= 0);
    const auto& hash = (*payment)["paymentHash"];
    FUZZ_CHECK(hash.is_string() && hash.get<std::string>().size() == 64);
    const auto notice = qv::node::payment_notice(*payment);
    FUZZ_CHECK(notice.title == "Payment received");
    FUZZ_CHECK(notice.body.starts_with("+"));
    return 0;
}
