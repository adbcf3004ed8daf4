// The scripts every page of the program gets before its own scripts run. They are the
// same for every platform shell; only the transport (`transport_script`) differs.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// Defines `window.qvHost` (platform, invoke, listen, unlisten, emit, currentWindow) and its internal
// counterpart `window.qvHostCore` in the page's own world. Messages leave the page as a
// DOM event carrying JSON text; the shell's transport script, which lives in a private
// world the page cannot reach, forwards them. Answers come back as the reply to their
// message, events as a DOM event the transport dispatches once the page is ready.
// `qvHost.platform` names the desktop the program runs on: "linux" here, "macos" in a
// macOS build. The current window answers setTitle, startDragging, innerSize, outerSize,
// innerPosition, outerPosition ({width, height} / {x, y} in logical pixels), isMaximized,
// toggleMaximize and scaleFactor, each as a promise. `qvHost.drawing` says how the window
// draws: "accelerated" with a graphics device, "plain" without one (software drawing,
// where the page keeps large surfaces flat so that a streaming reply is drawn every frame).
enum class Drawing { Accelerated, Plain };
std::string page_bridge_script(std::string_view window_label, Drawing drawing = Drawing::Accelerated);

// Whether a page at `uri` may talk to the program: only pages of the program's own scheme,
// and the development server in a development build.
bool is_trusted_page(std::string_view uri, bool allow_dev_server);

}  // namespace qv
