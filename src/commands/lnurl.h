// Reading an LNURL service's answers. The page cannot reach the services a pasted LNURL
// names (its connection policy lists only the program's own peers), so the program asks
// them on its behalf: one GET, to an address that keeps what it carries off the open
// network, answered with the service's JSON object and nothing else.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "bridge/command_table.h"

namespace qv {

// The largest answer read from a service; LNURL answers are a few hundred bytes.
inline constexpr std::size_t kMaxLnurlAnswerBytes = 64 * 1024;
// The longest wait for a service's answer.
inline constexpr long kLnurlLimitMs = 20000;

// An LNURL request carries a one-time secret (k1, and the invoice it is for): only https,
// or plain http to this computer, may carry it. The error text says why not.
std::expected<void, std::string> check_lnurl_address(const std::string& url);

// The service's answer as the page gets it: the JSON object of the body, whatever the
// status (services say "ERROR" in a JSON body, often with a status of 200). A body that is
// no JSON object gets an error text that names the status.
std::expected<json, std::string> lnurl_answer(long status, std::string_view body);

// lnurl_get {url}: GETs the address and answers the service's JSON object.
void register_lnurl_commands(CommandTable& table);

}  // namespace qv
