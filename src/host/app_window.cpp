#include "host/app_window.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <utility>

#include "bridge/panel_window.h"
#include "config.h"

namespace qv::host {

namespace {

using WindowRef = std::pair<WindowList*, int>;

// Connects a signal whose handler needs the window list and the id of the window it
// belongs to; the handler looks the window up, so a late signal does nothing.
template <typename Instance>
void connect_for_window(Instance* instance, const char* signal, GCallback callback, WindowList* list,
                        int window_id) {
    g_signal_connect_data(instance, signal, callback, new WindowRef(list, window_id),
                          +[](gpointer data, GClosure*) { delete static_cast<WindowRef*>(data); },
                          GConnectFlags(0));
}

AppWindow* lookup(gpointer data) {
    auto* ref = static_cast<WindowRef*>(data);
    return ref->first->find(ref->second);
}

json size_json(int width, int height) { return json{{"width", width}, {"height", height}}; }
json position_json(int x, int y) { return json{{"x", x}, {"y", y}}; }

}  // namespace

AppWindow* WindowList::find(int id) {
    auto it = windows_.find(id);
    return it == windows_.end() ? nullptr : it->second.get();
}

AppWindow* WindowList::find_label(std::string_view label) {
    for (auto& [id, window] : windows_) {
        if (window->label == label) return window.get();
    }
    return nullptr;
}

AppWindow* WindowList::main_window() { return find_label(config::kMainWindowLabel); }

AppWindow& WindowList::add(std::string label) {
    auto owned = std::make_unique<AppWindow>();
    AppWindow& window = *owned;
    window.id = next_id_++;
    window.label = std::move(label);
    windows_.emplace(window.id, std::move(owned));
    return window;
}

void WindowList::destroy_later(int window_id) {
    auto* job = new WindowRef(this, window_id);
    g_idle_add_full(G_PRIORITY_DEFAULT, +[](gpointer data) -> gboolean {
        if (AppWindow* w = lookup(data)) gtk_widget_destroy(w->window);
        return G_SOURCE_REMOVE;
    }, job, +[](gpointer data) { delete static_cast<WindowRef*>(data); });
}

void WindowList::build_toplevel(AppWindow& window, const std::string& title, int width, int height) {
    window.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window.window), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window.window), width, height);
    gtk_window_set_resizable(GTK_WINDOW(window.window), TRUE);
    GdkGeometry hints{};
    hints.min_width = config::kMinWidth;
    hints.min_height = config::kMinHeight;
    if (window.label == config::kMainWindowLabel) {
        main_open_ = true;
        gtk_window_set_geometry_hints(GTK_WINDOW(window.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
        gtk_widget_set_size_request(GTK_WIDGET(window.view), config::kMinWidth, config::kMinHeight);
    }
    gtk_container_add(GTK_CONTAINER(window.window), GTK_WIDGET(window.view));

    const int id = window.id;
    connect_for_window(window.view, "button-press-event",
                       reinterpret_cast<GCallback>(+[](GtkWidget*, GdkEventButton* event, gpointer data) -> gboolean {
                           if (AppWindow* w = lookup(data)) {
                               w->has_press = true;
                               w->button = event->button;
                               w->x_root = static_cast<gint>(event->x_root);
                               w->y_root = static_cast<gint>(event->y_root);
                               w->press_time = event->time;
                           }
                           return FALSE;
                       }),
                       this, id);
    // A load that starts makes events wait for the new page's bridge; once the new
    // document is committed, only one of the program's own pages keeps receiving them.
    connect_for_window(window.view, "load-changed",
                       reinterpret_cast<GCallback>(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                           AppWindow* w = lookup(data);
                           if (w == nullptr) return;
                           if (event == WEBKIT_LOAD_STARTED) {
                               w->outbox.load_started();
                               // A new document has not asked to hear close requests.
                               w->intercept_close = false;
                               w->close_asked_at.reset();
                           } else if (event == WEBKIT_LOAD_COMMITTED) {
                               const char* uri = webkit_web_view_get_uri(view);
                               auto* list = static_cast<WindowRef*>(data)->first;
                               w->outbox.committed(uri != nullptr && list->hooks_.trusted_page(uri));
                           }
                       }),
                       this, id);
    g_signal_connect(window.view, "close", reinterpret_cast<GCallback>(+[](WebKitWebView* view, gpointer) {
                         gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(view)));
                     }),
                     nullptr);
    connect_for_window(window.window, "delete-event",
                       reinterpret_cast<GCallback>(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                           AppWindow* w = lookup(data);
                           return w != nullptr && static_cast<WindowRef*>(data)->first->hooks_.close_requested(*w);
                       }),
                       this, id);
    connect_for_window(window.window, "destroy", reinterpret_cast<GCallback>(+[](GtkWidget*, gpointer data) {
                           auto [list, closing_id] = *static_cast<WindowRef*>(data);
                           if (AppWindow* closing = list->find(closing_id);
                               closing != nullptr && closing->label == config::kMainWindowLabel) {
                               list->main_open_ = false;
                               // A panel shows a card of the main window; without it the
                               // card has nowhere to go back to, so its panel closes too.
                               for (auto& [other_id, other] : list->windows_) {
                                   if (is_panel_label(other->label)) list->destroy_later(other_id);
                               }
                           }
                           list->windows_.erase(closing_id);
                           if (list->windows_.empty()) gtk_main_quit();
                       }),
                       this, id);
}

Result window_geometry_operation(AppWindow& window, const WindowMessage& message) {
    GtkWindow* gtk_window = GTK_WINDOW(window.window);
    GdkWindow* gdk_window = gtk_widget_get_window(window.window);
    switch (message.op) {
        case WindowOp::SetTitle:
            gtk_window_set_title(gtk_window, message.title.c_str());
            return json(nullptr);
        case WindowOp::StartDragging:
            if (window.has_press) {
                gtk_window_begin_move_drag(gtk_window, static_cast<gint>(window.button), window.x_root,
                                           window.y_root, window.press_time);
            }
            return json(nullptr);
        case WindowOp::InnerSize: {
            gint width = 0, height = 0;
            gtk_window_get_size(gtk_window, &width, &height);
            return size_json(width, height);
        }
        case WindowOp::OuterSize: {
            if (gdk_window == nullptr) return std::unexpected(std::string("The window is not shown"));
            GdkRectangle frame{};
            gdk_window_get_frame_extents(gdk_window, &frame);
            return size_json(frame.width, frame.height);
        }
        case WindowOp::InnerPosition: {
            if (gdk_window == nullptr) return std::unexpected(std::string("The window is not shown"));
            gint x = 0, y = 0;
            gdk_window_get_origin(gdk_window, &x, &y);
            return position_json(x, y);
        }
        case WindowOp::OuterPosition: {
            gint x = 0, y = 0;
            gtk_window_get_position(gtk_window, &x, &y);
            return position_json(x, y);
        }
        case WindowOp::IsMaximized:
            return json(static_cast<bool>(gtk_window_is_maximized(gtk_window)));
        case WindowOp::ToggleMaximize:
            if (gtk_window_is_maximized(gtk_window)) {
                gtk_window_unmaximize(gtk_window);
            } else {
                gtk_window_maximize(gtk_window);
            }
            return json(nullptr);
        case WindowOp::ScaleFactor:
            return json(gtk_widget_get_scale_factor(window.window));
        default:
            return std::unexpected(std::string("unknown window operation"));
    }
}

void present_window(AppWindow& window, const char* startup_id, const char* activation_token) {
    GdkDisplay* display = gtk_widget_get_display(window.window);
    const char* notice = startup_id;
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(display) && startup_id != nullptr) {
        gdk_x11_display_set_startup_notification_id(display, startup_id);
    }
#endif
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_DISPLAY(display)) {
        notice = activation_token != nullptr ? activation_token : startup_id;
        if (notice != nullptr) gdk_wayland_display_set_startup_notification_id(display, notice);
    }
#endif
    gtk_window_present(GTK_WINDOW(window.window));
    if (notice != nullptr) gdk_display_notify_startup_complete(display, notice);
}

}  // namespace qv::host
