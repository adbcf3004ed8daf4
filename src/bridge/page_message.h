// The messages a page sends to the program, read from the text the transport hands over.
// Every reader here is a pure function: a malformed message is an error value the shell
// drops, never an exception thrown across a GLib callback.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "bridge/command_table.h"
#include "bridge/panel_window.h"

namespace qv {

// Calls a native command; answered by `id`.
struct InvokeMessage {
    std::int64_t id = 0;
    std::string command;
    json args;  // the raw argument value; the command table checks its shape
};

// Sends an event to every page of the program.
struct EmitMessage {
    std::string event;
    json payload;
};

// Operations on the window that shows the page.
enum class WindowOp {
    SetTitle,
    StartDragging,
    InnerSize,
    OuterSize,
    InnerPosition,
    OuterPosition,
    IsMaximized,
    ToggleMaximize,
    ScaleFactor,
    // Pop-out panels.
    OpenPanel,       // open a panel window (`panel`)
    ClosePanel,      // close the panel window labelled `label`, without a close request
    InterceptClose,  // this (panel) window's close requests go to its page from now on
    Destroy,         // this (panel) window closes for good, without another close request
    RequestClose,    // automation only: press the close control of the window labelled `label`
};

struct WindowMessage {
    std::int64_t id = 0;
    WindowOp op = WindowOp::SetTitle;
    std::string title;      // SetTitle only
    std::string label;      // ClosePanel, RequestClose
    PanelWindowSpec panel;  // OpenPanel; checked by check_panel_window before use
};

// The page's bridge is ready for events (its document has been parsed).
struct ReadyMessage {};

using PageMessage = std::variant<InvokeMessage, EmitMessage, WindowMessage, ReadyMessage>;

// One message as the transport posts it: the address of the document that sent it, read
// in the transport's private world where the page cannot change it, and the message.
struct BridgeMessage {
    std::string sender;
    PageMessage message;
};

// Nesting deeper than this is refused before anything walks the value.
inline constexpr int kMaxMessageDepth = 128;

// Reads `<sender address>\n<message JSON>`.
std::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view text);

// Reads the JSON message alone: {"kind": "invoke" | "emit" | "window" | "ready", ...}.
std::expected<PageMessage, std::string> parse_page_message(std::string_view text);

}  // namespace qv
