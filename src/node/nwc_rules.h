// The rules of Wallet Connect that need no relay, node or keyring: the methods an app may be
// allowed, budget periods and what counts against them, the connection string an app is
// given, and which requests are answered at all.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::node::nwc {

// Event kinds: the service's info event (replaceable), requests and responses (ephemeral).
inline constexpr int kInfoKind = 13194;
inline constexpr int kRequestKind = 23194;
inline constexpr int kResponseKind = 23195;

// The methods this wallet serves, in the order the info event lists them.
inline constexpr std::string_view kMethods[] = {
    "pay_invoice", "make_invoice", "lookup_invoice", "list_transactions", "get_balance", "get_info",
};
bool is_known_method(std::string_view method);

// The error codes apps are answered with.
namespace code {
inline constexpr const char* kUnauthorized = "UNAUTHORIZED";
inline constexpr const char* kRestricted = "RESTRICTED";
inline constexpr const char* kQuotaExceeded = "QUOTA_EXCEEDED";
inline constexpr const char* kPaymentFailed = "PAYMENT_FAILED";
inline constexpr const char* kNotImplemented = "NOT_IMPLEMENTED";
inline constexpr const char* kNotFound = "NOT_FOUND";
inline constexpr const char* kRateLimited = "RATE_LIMITED";
inline constexpr const char* kInternal = "INTERNAL";
inline constexpr const char* kOther = "OTHER";
}  // namespace code

// ---- budgets ------------------------------------------------------------------------------

// Calendar periods in UTC: a day from midnight, a week from Monday's midnight, a month from
// midnight of its first day.
enum class Period { None, Daily, Weekly, Monthly };

// "daily", "weekly", "monthly"; nothing for anything else.
std::optional<Period> period_from_name(std::string_view name);
std::string_view period_name(Period period);

// When the period holding `now_ms` began and when the next one begins, in milliseconds
// since the epoch. For Period::None both are 0.
std::int64_t period_start_ms(Period period, std::int64_t now_ms);
std::int64_t period_end_ms(Period period, std::int64_t now_ms);

// What a payment counts for before the node has said what its routing cost: the amount and
// the most the node's fee policy takes for it (0.4 % rounded up, plus 4 sats). Once the
// payment is made its real fee counts instead.
std::uint64_t fee_reserve_sat(std::uint64_t amount_sat);

// Millisatoshis as the sats they count for: rounded up, so a budget is never passed by a
// fraction of a sat.
std::uint64_t sats_rounded_up(std::uint64_t msat);

// ---- connection strings ---------------------------------------------------------------------

// nostr+walletconnect://<service pubkey>?relay=<relay>&secret=<client secret>[&lud16=<address>],
// each value percent-encoded.
std::string connection_uri(std::string_view service_pubkey_hex, std::string_view relay,
                           std::string_view client_secret_hex, std::string_view lightning_address);

// A relay the service may keep a connection to: wss://, or ws:// to this computer only, since
// a relay sees which app asks when. The error is the text the user sees.
std::expected<std::string, std::string> check_relay_url(std::string_view url);

// ---- requests -------------------------------------------------------------------------------

// How long an answered request is remembered, and so how old a request may be and still be
// served: one arriving later than this after it was made is taken as expired, so that a
// request can never come back after its answer has been forgotten.
inline constexpr std::int64_t kRequestLifetimeSeconds = 24 * 60 * 60;
// Clocks differ: a request made up to this far in the future is still served.
inline constexpr std::int64_t kClockSkewSeconds = 10 * 60;

// The first value of the first tag named `name`, if any.
std::optional<std::string> tag_value(const nlohmann::json& event, std::string_view name);

// Whether a request event is still to be served at `now` (seconds): not past its
// `expiration` tag and made within the request lifetime (and not beyond the allowed skew in
// the future). A malformed expiration counts as expired.
bool request_is_current(const nlohmann::json& event, std::int64_t now_seconds);

// The lifetime's end of a request: its expiration when it has one within the lifetime,
// else created_at plus the lifetime, in seconds.
std::int64_t request_forget_after(const nlohmann::json& event);

// The encryption a request uses, and its answer must use: "nip44_v2" when its `encryption`
// tag names it; "nip04" when the tag says so, or when there is no tag (older clients).
// Nothing for any other scheme.
enum class Encryption { Nip44, Nip04 };
std::optional<Encryption> request_encryption(const nlohmann::json& event);

// The answer objects apps receive.
nlohmann::json error_response(std::string_view method, std::string_view code, std::string_view message);
nlohmann::json result_response(std::string_view method, nlohmann::json result);

}  // namespace qv::node::nwc
