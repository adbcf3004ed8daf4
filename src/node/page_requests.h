// The node requests the page makes, in one list. The node's password opens every endpoint,
// sending funds on chain and closing channels included, so the proxy forwards only these.
#pragma once

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qv::node {

// What may follow a path that ends in "/": one segment of this shape and nothing else.
enum class PathKey { None, Hex32, Uuid };

// How long the proxy waits for the node's answer to a request.
enum class Wait { Answer, Payment };

struct PageRequest {
    std::string_view method;
    std::string_view path;
    // The query parameters the request may carry, each at most once; none means the
    // request carries no query at all.
    std::initializer_list<std::string_view> query{};
    PathKey key = PathKey::None;
    Wait wait = Wait::Answer;
};

// The wallet's calls: balance, node and channel state, its Lightning address and offer,
// receiving (invoices and the fee a new channel would cost), the payment lists and one
// payment's details, decoding what was pasted, and paying it in each of the node's ways.
// A screen that needs another endpoint or parameter adds it here.
inline const PageRequest kPageRequests[] = {
    {"GET", "/getbalance"},
    {"GET", "/getinfo"},
    {"GET", "/listchannels"},
    {"GET", "/getlnaddress"},
    {"GET", "/getoffer"},
    {"GET", "/estimateliquidityfees", {"amountSat"}},
    {"GET", "/payments/incoming", {"from", "to", "limit", "offset", "all", "externalId"}},
    {"GET", "/payments/outgoing", {"from", "to", "limit", "offset", "all"}},
    {"GET", "/payments/incoming/", {}, PathKey::Hex32},
    {"GET", "/payments/outgoing/", {}, PathKey::Uuid},
    {"GET", "/payments/outgoingbyhash/", {}, PathKey::Hex32},
    {"POST", "/createinvoice"},
    {"POST", "/decodeinvoice"},
    {"POST", "/decodeoffer"},
    {"POST", "/payinvoice", {}, PathKey::None, Wait::Payment},
    {"POST", "/payoffer", {}, PathKey::None, Wait::Payment},
    {"POST", "/paylnaddress", {}, PathKey::None, Wait::Payment},
    {"POST", "/lnurlpay", {}, PathKey::None, Wait::Payment},
    {"POST", "/lnurlwithdraw"},
};

// 64 hexadecimal digits of either case: a payment hash as the node writes and reads it.
bool is_payment_hash(std::string_view text);

// The entry of the page's requests that `method` and `path` (a leading "/" may be missing)
// name: exactly the method, exactly the path or a path key of the entry's shape, and a
// query of the entry's parameters only, each once, with values of URL-safe characters and
// percent escapes. Otherwise the text the page receives.
std::expected<const PageRequest*, std::string> check_page_request(std::string_view method,
                                                                  std::string_view path);

}  // namespace qv::node
