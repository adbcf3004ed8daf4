// Pop-out panel windows: a page opens a second program window showing one card, closes it,
// or asks to hear its close requests. The rules are bridge/panel_window's and
// bridge/window_operation's; this wires them to GTK.
#pragma once

#include <functional>
#include <string>

#include "bridge/command_table.h"
#include "bridge/page_message.h"
#include "host/app_window.h"
#include "host/shell.h"

namespace qv::host {

class Panels {
public:
    // Makes a program window with its web view; `related` is the opener's view.
    using CreateWindow = std::function<AppWindow*(const std::string& label, WebKitWebView* related, int width,
                                                  int height)>;

    Panels(const AppContext& context, WindowList& windows, CreateWindow create_window)
        : context_(context), windows_(windows), create_window_(std::move(create_window)) {}

    // OpenPanel, ClosePanel, InterceptClose, Destroy and RequestClose, once
    // check_window_operation has let them through.
    Result operation(AppWindow& window, const WindowMessage& message);

    // The close control of a window was pressed (or a close request synthesised for it).
    // Answers whether the window stays open because its page was asked instead.
    bool on_close_request(AppWindow& window);

private:
    Result open(AppWindow& opener, const PanelWindowSpec& requested);

    const AppContext& context_;
    WindowList& windows_;
    CreateWindow create_window_;
};

}  // namespace qv::host
