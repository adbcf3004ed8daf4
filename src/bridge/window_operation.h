// Which window operations a page may ask for. The shell asks this before it touches a
// window, so the rules that keep one page from closing another's window live here, away
// from GTK, and are tested on their own.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "bridge/page_message.h"

namespace qv {

// Whether the page in the window labelled `window_label` may perform `op`; the error is the
// text the page receives. `target_label` is the window the operation names (ClosePanel,
// RequestClose). Only panel windows close themselves, hand their close requests to the
// page, or are closed by another page; a simulated press of the close control is for
// automation runs alone.
std::expected<void, std::string> check_window_operation(WindowOp op, std::string_view window_label,
                                                        std::string_view target_label, bool automation);

}  // namespace qv
