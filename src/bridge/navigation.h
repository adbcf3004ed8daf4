// Where an app window may go. The shell asks this for every navigation and every request
// for a new window, whatever started it; the answer depends only on the request.
#pragma once

#include <string_view>

namespace qv {

enum class NavigationKind {
    Navigate,   // the window (or a frame in it) loads another document
    NewWindow,  // the page asks for a new window (window.open, a target="_blank" link)
};

struct NavigationRequest {
    std::string_view uri;
    NavigationKind kind = NavigationKind::Navigate;
    bool user_gesture = false;
    bool allow_dev_server = false;
};

enum class NavigationDecision {
    Allow,           // load it in the program (a new window: a program window with the bridge)
    OpenExternally,  // do not load it; hand the address to the system browser
    Refuse,          // do not load it anywhere
};

// The program's own pages load in its windows. An empty document ("about:blank", a srcdoc
// frame) and a blob of the program's own origin stay too: they carry no foreign content.
// Every other address leaves the window: http, https and mailto go to the system browser
// after a user gesture (a navigation or a new window alike), anything else (data:,
// javascript:, file:, a foreign blob, any address without a gesture) is refused.
NavigationDecision decide_navigation(const NavigationRequest& request);

// Whether the system browser may be handed this address: http, https and mailto only.
bool may_open_externally(std::string_view uri);

}  // namespace qv
