#include "commands/lightning_link.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>

#include "net/utf8.h"

namespace qv {
namespace {

constexpr std::string_view kScheme = "lightning:";
constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
// Longer than any invoice or offer a wallet makes; a link beyond it is not a payment.
constexpr std::size_t kMaxRequest = 8192;

constexpr const char* kNotALink = "This is not a lightning: link.";
constexpr const char* kEmpty = "The lightning: link is empty: it names nothing to pay.";
constexpr const char* kUnknown =
    "The lightning: link holds no invoice, offer, Lightning address or LNURL that Quenvik can read.";
constexpr const char* kTooLong = "The lightning: link is too long to be a payment request.";
constexpr const char* kBadEscape = "The lightning: link has a broken percent escape.";
constexpr const char* kExtra =
    "The lightning: link carries more than a payment request (a \"?\" or \"#\" part), which Quenvik does not read.";

std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && lower(text.substr(0, prefix.size())) == prefix;
}

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            return std::nullopt;
        }
        out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
    }
    return out;
}

std::uint32_t polymod(const std::vector<std::uint8_t>& values) {
    constexpr std::uint32_t kGenerator[] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
    std::uint32_t chk = 1;
    for (std::uint8_t value : values) {
        const std::uint32_t top = chk >> 25;
        chk = ((chk & 0x1ffffff) << 5) ^ value;
        for (int i = 0; i < 5; ++i) {
            if ((top >> i) & 1) chk ^= kGenerator[i];
        }
    }
    return chk;
}

// Whether `text` (lower case) is "<hrp>1<data>" of bech32 characters; with `checksum`, also
// whether its checksum holds. Invoices and LNURLs carry one; offers do not.
bool is_bech32(std::string_view text, std::string_view hrp, bool checksum) {
    if (text.size() <= hrp.size() + 1 || !text.starts_with(hrp) || text[hrp.size()] != '1') return false;
    std::vector<std::uint8_t> values;
    for (char c : hrp) values.push_back(static_cast<std::uint8_t>(c) >> 5);
    values.push_back(0);
    for (char c : hrp) values.push_back(static_cast<std::uint8_t>(c) & 31);
    for (char c : text.substr(hrp.size() + 1)) {
        const auto at = kCharset.find(c);
        if (at == std::string_view::npos) return false;
        values.push_back(static_cast<std::uint8_t>(at));
    }
    if (!checksum) return true;
    return text.size() >= hrp.size() + 1 + 6 && polymod(values) == 1;
}

// The human-readable part of an invoice: "ln", a network, an optional amount.
std::optional<std::string> invoice_hrp(std::string_view text) {
    const auto separator = text.rfind('1');
    if (separator == std::string_view::npos || !text.starts_with("ln")) return std::nullopt;
    const std::string_view hrp = text.substr(0, separator);
    for (std::string_view network : {"lnbcrt", "lntbs", "lnbc", "lntb"}) {
        if (!hrp.starts_with(network)) continue;
        const std::string_view amount = hrp.substr(network.size());
        // "lnbcrt…" must not be read as mainnet with an amount "rt…".
        if (!amount.empty() && !std::isdigit(static_cast<unsigned char>(amount.front()))) continue;
        if (!std::ranges::all_of(amount.substr(0, amount.empty() ? 0 : amount.size() - 1),
                                 [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
            return std::nullopt;
        }
        if (!amount.empty() && std::string_view("0123456789munp").find(amount.back()) == std::string_view::npos) {
            return std::nullopt;
        }
        return std::string(hrp);
    }
    return std::nullopt;
}

bool is_domain_label_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
}

// user@domain, as Lightning addresses and BIP-353 names are written.
bool is_address(std::string_view text) {
    const auto at = text.find('@');
    if (at == std::string_view::npos || at == 0 || text.find('@', at + 1) != std::string_view::npos) return false;
    const std::string_view user = text.substr(0, at);
    const std::string_view domain = text.substr(at + 1);
    if (!std::ranges::all_of(user, [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' || c == '+';
        })) {
        return false;
    }
    if (domain.find('.') == std::string_view::npos || domain.size() > 253) return false;
    std::size_t start = 0;
    while (start <= domain.size()) {
        const auto dot = domain.find('.', start);
        const std::string_view label = domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
            !std::ranges::all_of(label, is_domain_label_char)) {
            return false;
        }
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return true;
}

}  // namespace

bool is_lightning_link(std::string_view argument) { return starts_with_ignoring_case(argument, kScheme); }

std::expected<PaymentLink, std::string> parse_lightning_link(std::string_view argument) {
    if (!is_lightning_link(argument)) return std::unexpected(kNotALink);
    std::string_view rest = argument.substr(kScheme.size());
    if (rest.starts_with("//")) rest.remove_prefix(2);
    if (rest.size() > kMaxRequest) return std::unexpected(kTooLong);
    auto decoded = percent_decode(rest);
    if (!decoded) return std::unexpected(kBadEscape);
    std::string request = *decoded;
    if (request.find_first_of("?#") != std::string::npos) return std::unexpected(kExtra);
    // Browsers may hand the link on with a slash after the request.
    while (!request.empty() && (request.back() == '/' || std::isspace(static_cast<unsigned char>(request.back())))) {
        request.pop_back();
    }
    while (!request.empty() && std::isspace(static_cast<unsigned char>(request.front()))) request.erase(0, 1);
    if (request.empty()) return std::unexpected(kEmpty);

    // Bech32 is read in one case only; a mixed-case request is not one.
    const std::string low = lower(request);
    const bool one_case = request == low || request == [&] {
        std::string up(request);
        std::ranges::transform(up, up.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        return up;
    }();

    if (low.starts_with("lnurl")) {
        if (!one_case || !is_bech32(low, "lnurl", true)) {
            return std::unexpected("The LNURL in the lightning: link is damaged: its checksum does not hold.");
        }
        return PaymentLink{"lnurl", low};
    }
    if (low.starts_with("lno1")) {
        if (!one_case || !is_bech32(low, "lno", false) || low.size() < 20) {
            return std::unexpected("The offer in the lightning: link is damaged: it is not a BOLT 12 offer.");
        }
        return PaymentLink{"offer", low};
    }
    if (auto hrp = invoice_hrp(low)) {
        if (!one_case || !is_bech32(low, *hrp, true)) {
            return std::unexpected("The invoice in the lightning: link is damaged: its checksum does not hold.");
        }
        return PaymentLink{"invoice", low};
    }
    std::string address = low;
    if (address.starts_with("\xe2\x82\xbf")) address.erase(0, 3);  // ₿ of BIP-353 names
    if (address.find('@') != std::string::npos) {
        if (!is_address(address)) {
            return std::unexpected("The Lightning address in the lightning: link is not of the form name@domain.");
        }
        return PaymentLink{"address", address};
    }
    return std::unexpected(kUnknown);
}

int announce_lightning_links(const std::vector<std::string>& arguments, EventEmitter& events) {
    int found = 0;
    for (const std::string& argument : arguments) {
        if (!is_lightning_link(argument)) continue;
        ++found;
        auto link = parse_lightning_link(argument);
        if (link) {
            events.emit(kLightningLinkEvent, link->to_json());
        } else {
            // The link goes back to be shown as text, shortened, and as UTF-8 whatever the
            // desktop handed over.
            events.emit(kLightningLinkRefusedEvent,
                        json{{"link", net::lossy_utf8(argument.substr(0, 200))}, {"error", link.error()}});
        }
    }
    return found;
}

}  // namespace qv
