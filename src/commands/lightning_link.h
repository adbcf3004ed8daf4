// `lightning:` links handed to the program by the desktop: a browser's link to pay an
// invoice, an offer, a Lightning address or an LNURL. Reading one is a pure function, so
// the program can refuse a malformed link before anything changes.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/command_table.h"

namespace qv {

// The page event that carries a link's payment request to the confirm screen, and the one
// that tells the page a link was refused (and why).
inline constexpr const char* kLightningLinkEvent = "lightning-link";
inline constexpr const char* kLightningLinkRefusedEvent = "lightning-link-refused";

struct PaymentLink {
    // "invoice" (BOLT 11), "offer" (BOLT 12), "address" (a Lightning address or BIP-353
    // name, user@domain) or "lnurl".
    std::string kind;
    // The request itself, without the scheme: invoices, offers and LNURLs in lower case,
    // addresses in lower case without a leading ₿.
    std::string request;

    json to_json() const { return json{{"kind", kind}, {"request", request}}; }
};

// True when `argument` starts with the scheme "lightning:" in any case: an argument the
// program takes as a link (and refuses when it is malformed) rather than ignores.
bool is_lightning_link(std::string_view argument);

// Reads "lightning:<request>" (the scheme in any case, "lightning://" too, percent escapes
// decoded) into the request it carries, or the text that says why the link cannot be paid.
std::expected<PaymentLink, std::string> parse_lightning_link(std::string_view argument);

// Emits, for each link among a start's arguments, the link event with the request, or the
// refused event with the link and the reason. Other arguments are not links and are left
// alone. Answers how many links were found.
int announce_lightning_links(const std::vector<std::string>& arguments, EventEmitter& events);

}  // namespace qv
