#include "bridge/navigation.h"

#include <cctype>
#include <string>

#include "bridge/page_script.h"
#include "config.h"

namespace qv {

namespace {

// The scheme in lower case, or empty when the text has none.
std::string scheme_of(std::string_view uri) {
    const auto colon = uri.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    std::string scheme;
    for (char c : uri.substr(0, colon)) {
        const auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return {};
        scheme += static_cast<char>(std::tolower(u));
    }
    if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return {};
    return scheme;
}

bool is_empty_document(std::string_view uri) {
    const auto end = uri.find_first_of("?#");
    const std::string_view base = uri.substr(0, end);
    return base == "about:blank" || base == "about:srcdoc";
}

}  // namespace

bool may_open_externally(std::string_view uri) {
    const std::string scheme = scheme_of(uri);
    if (scheme == "mailto") return uri.size() > 7;
    if (scheme != "http" && scheme != "https") return false;
    // An address the system browser can act on has a host after the slashes.
    const std::string_view rest = uri.substr(scheme.size() + 1);
    return rest.size() > 2 && rest.substr(0, 2) == "//" && rest[2] != '/';
}

NavigationDecision decide_navigation(const NavigationRequest& request) {
    const std::string_view uri = request.uri;
    if (is_trusted_page(uri, request.allow_dev_server)) return NavigationDecision::Allow;
    if (request.kind == NavigationKind::Navigate) {
        if (is_empty_document(uri)) return NavigationDecision::Allow;
        // A download or preview the page made itself: the blob's origin is the page's own.
        if (uri.substr(0, 5) == "blob:" && is_trusted_page(uri.substr(5), request.allow_dev_server)) {
            return NavigationDecision::Allow;
        }
    }
    // Handing an address to the system browser takes a person's click, so a script in the
    // page (an injected one, say) cannot send the user anywhere on its own.
    if (request.user_gesture && may_open_externally(uri)) return NavigationDecision::OpenExternally;
    return NavigationDecision::Refuse;
}

}  // namespace qv
