#include "host/panels.h"

#include "assets/asset_table.h"
#include "bridge/panel_window.h"
#include "host/router.h"

namespace qv::host {

namespace {

// What the page hears when the close control of its window is pressed. It is not an event:
// events can be sent by any page, and a close request must come from the program alone.
constexpr const char* kCloseRequestMessage = R"({"k":"c"})";

}  // namespace

// A page asks for a pop-out panel window: a second program window with the bridge, on one
// of the program's own pages. An open window of the same label is brought forward.
Result Panels::open(AppWindow& opener, const PanelWindowSpec& requested) {
    auto checked = check_panel_window(requested, context_.allow_dev_server, [](std::string_view uri) {
        return assets::find_for_uri(uri) != nullptr;
    });
    if (!checked) return std::unexpected(checked.error());
    const PanelWindowSpec& spec = *checked;
    if (AppWindow* existing = windows_.find_label(spec.label)) {
        gtk_window_present(GTK_WINDOW(existing->window));
        return json{{"label", spec.label}};
    }
    AppWindow* window = create_window_(spec.label, opener.view, spec.width, spec.height);
    gtk_window_set_title(GTK_WINDOW(window->window), spec.title.c_str());
    gtk_window_set_decorated(GTK_WINDOW(window->window), TRUE);
    GdkGeometry hints{};
    hints.min_width = spec.min_width;
    hints.min_height = spec.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_widget_set_size_request(GTK_WIDGET(window->view), spec.min_width, spec.min_height);
    webkit_web_view_load_uri(window->view, spec.url.c_str());
    gtk_widget_show_all(window->window);
    return json{{"label", spec.label}};
}

Result Panels::operation(AppWindow& window, const WindowMessage& message) {
    switch (message.op) {
        case WindowOp::OpenPanel:
            return open(window, message.panel);
        case WindowOp::ClosePanel:
            // A panel that is already gone needs nothing more.
            if (AppWindow* target = windows_.find_label(message.label)) windows_.destroy_later(target->id);
            return json(nullptr);
        case WindowOp::InterceptClose:
            window.intercept_close = true;
            window.close_asked_at.reset();
            return json(nullptr);
        case WindowOp::Destroy:
            windows_.destroy_later(window.id);
            return json(nullptr);
        case WindowOp::RequestClose: {
            AppWindow* target = windows_.find_label(message.label);
            if (target == nullptr) return std::unexpected("No window is labelled " + message.label);
            // The same path as the window manager's close button: GTK sends the window a
            // delete event, which reaches on_close_request.
            gtk_window_close(GTK_WINDOW(target->window));
            return json(nullptr);
        }
        default:
            return std::unexpected(std::string("unknown window operation"));
    }
}

bool Panels::on_close_request(AppWindow& window) {
    const auto now = std::chrono::steady_clock::now();
    const CloseRequestState state{
        .page_intercepts = window.intercept_close,
        .page_ready = window.outbox.is_ready(),
        .asked_at = window.close_asked_at,
    };
    if (decide_close_request(state, now) == CloseAction::Close) return false;
    if (!window.close_asked_at) window.close_asked_at = now;
    window.outbox.queue(kCloseRequestMessage);
    flush_events(window);
    return true;
}

}  // namespace qv::host
