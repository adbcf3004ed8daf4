// Pop-out panel windows: the rules the shell applies when a page asks for a second program
// window showing one card, and what the window's close control does to such a window. Pure
// functions, so the GTK glue only wires signals to them.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// A panel window as a page asks for it. Sizes are logical pixels.
struct PanelWindowSpec {
    std::string label;  // "panel-" followed by the card id
    std::string url;    // the page the window shows
    std::string title;
    int width = 700;
    int height = 580;
    int min_width = 420;
    int min_height = 340;
};

// Whether a window label names a panel window: "panel-" followed by 1 to 64 letters, digits,
// '-' or '_'. Only such windows may hand their close requests to the page, destroy
// themselves, or be closed by another page, so no page can close the main window.
bool is_panel_label(std::string_view label);

// Checks a request for a panel window and answers it with the sizes made consistent (a
// window never starts smaller than its minimum), or the error text the page receives.
// The address must be one of the program's own pages, the same rule that decides where a
// window may navigate; an address on the program's scheme must also name a page that
// exists (`page_exists` looks it up), so the window never opens on "Not Found".
std::expected<PanelWindowSpec, std::string> check_panel_window(
    PanelWindowSpec spec, bool allow_dev_server, const std::function<bool(std::string_view)>& page_exists);

// What the window's close control does.
enum class CloseAction {
    Close,    // the window closes as usual
    AskPage,  // the page hears the request and closes the window itself
};

// A page that asked to hear its close requests may still be hung or gone; the close control
// must never stop working, so a request the page has not acted on within this limit is
// followed by an ordinary close at the next press.
inline constexpr std::chrono::milliseconds kCloseAnswerLimit{3000};

struct CloseRequestState {
    bool page_intercepts = false;  // the page asked to hear close requests (panel windows only)
    bool page_ready = false;       // the page's bridge can receive the request now
    std::optional<std::chrono::steady_clock::time_point> asked_at;  // first unanswered request
};

CloseAction decide_close_request(const CloseRequestState& state, std::chrono::steady_clock::time_point now);

}  // namespace qv
