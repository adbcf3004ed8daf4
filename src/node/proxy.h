// Forwards one request of the page to the local node with the node's password added, and
// turns the node's answer into JSON for the page.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "bridge/command_table.h"
#include "net/http_client.h"
#include "node/supervisor.h"

namespace qv::node {

// How long the proxy waits for the node. A payment may take the node a while (finding a
// route, fetching an offer's invoice), so it gets longer than any other request.
struct ProxyLimits {
    long answer_ms = net::kRequestLimitMs;
    long payment_ms = 90000;
};

// The limits of this build: the ones above, except that a test build may take a shorter
// payment limit from QUENVIK_TEST_NODE_PAYMENT_LIMIT_MS, so a test need not wait 90 s.
ProxyLimits proxy_limits_from_build();

// What the page is told when the node has not answered in time. A payment that got no
// answer may still go through, and it is never sent again.
std::string payment_timeout_text(long limit_ms);
std::string answer_timeout_text(long limit_ms);

// Sends `method` to `path` with `form` as the form body (for every method but exactly
// "GET"), over a connection to the node kept in `state`. Only the page's own requests
// (node/page_requests.h) are sent; any other is refused before anything happens. The password goes only to a
// listener the supervisor finds to be this user's node; when nothing listens, the node is
// started first. Answers the node's JSON, {"raw": text} for other text, {"ok": true} for an
// empty body, or the error text for the page.
Result phoenixd_request(const Supervisor& supervisor, PhoenixState& state,
                        const std::string& method, const std::string& path, const json& form,
                        const ProxyLimits& limits = {});

// "/" + path unless it already begins with "/"; "" becomes "/".
std::string normalise_path(const std::string& path);

// The form fields a JSON value contributes: an object's members in order, null and empty
// values left out, texts as they are, anything else as compact JSON without its outer
// double quotes. Anything but an object contributes nothing.
std::vector<std::pair<std::string, std::string>> form_fields(const json& form);

// "<code> <reason phrase>", e.g. "401 Unauthorized".
std::string status_line_text(long status);

}  // namespace qv::node
