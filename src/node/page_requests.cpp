#include "node/page_requests.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace qv::node {
namespace {

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool key_fits(PathKey key, std::string_view text) {
    switch (key) {
        case PathKey::None:
            return false;
        case PathKey::Hex32:
            return is_payment_hash(text);
        case PathKey::Uuid: {
            if (text.size() != 36) return false;
            for (std::size_t i = 0; i < text.size(); ++i) {
                const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
                if (dash ? text[i] != '-' : !is_hex(text[i])) return false;
            }
            return true;
        }
    }
    return false;
}

// A value as the page encodes it: unreserved characters and complete percent escapes, so
// nothing in it can end the parameter, start another or change the path.
bool value_fits(std::string_view value) {
    for (std::size_t i = 0; i < value.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') continue;
        if (c == '%' && i + 2 < value.size() && is_hex(value[i + 1]) && is_hex(value[i + 2])) {
            i += 2;
            continue;
        }
        return false;
    }
    return true;
}

bool query_fits(const PageRequest& known, std::string_view query) {
    if (query.empty() || known.query.size() == 0) return false;
    std::vector<std::string_view> seen;
    while (true) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos) return false;
        const std::string_view name = pair.substr(0, eq);
        if (std::ranges::find(known.query, name) == known.query.end()) return false;
        if (std::ranges::find(seen, name) != seen.end()) return false;
        if (!value_fits(pair.substr(eq + 1))) return false;
        seen.push_back(name);
        if (amp == std::string_view::npos) return true;
        query.remove_prefix(amp + 1);
    }
}

}  // namespace

bool is_payment_hash(std::string_view text) { return text.size() == 64 && std::ranges::all_of(text, is_hex); }

std::expected<const PageRequest*, std::string> check_page_request(std::string_view method,
                                                                  std::string_view path) {
    const std::string normalised = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
    const auto question = normalised.find('?');
    const std::string_view bare = std::string_view(normalised).substr(0, question);
    for (const PageRequest& known : kPageRequests) {
        if (method != known.method) continue;
        const bool path_fits = known.key == PathKey::None
                                   ? bare == known.path
                                   : bare.starts_with(known.path) &&
                                         key_fits(known.key, bare.substr(known.path.size()));
        if (!path_fits) continue;
        if (question == std::string::npos ||
            query_fits(known, std::string_view(normalised).substr(question + 1))) {
            return &known;
        }
    }
    return std::unexpected("Quenvik does not send " + std::string(method) + " " + std::string(path) +
                           " to the node: the wallet makes no such request");
}

}  // namespace qv::node
