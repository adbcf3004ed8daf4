// The node requests the page makes, in one list. The node's password opens every endpoint,
// sending funds on chain and closing channels included, so the proxy forwards only these.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace qv::node {

struct PageRequest {
    std::string_view method;
    std::string_view path;
};

// The wallet panel's calls: its balance, its Lightning address, an invoice to receive and
// the payment of one. A screen that needs another endpoint adds it here.
inline constexpr PageRequest kPageRequests[] = {
    {"GET", "/getbalance"},
    {"GET", "/getlnaddress"},
    {"POST", "/createinvoice"},
    {"POST", "/payinvoice"},
};

// Nothing when `method` and `path` (a leading "/" may be missing) name one of the page's
// requests exactly, as written there: no other method or spelling, no query and nothing
// after the path. Otherwise the text the page receives.
std::expected<void, std::string> check_page_request(std::string_view method, std::string_view path);

}  // namespace qv::node
