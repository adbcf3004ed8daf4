// One program window: a GTK toplevel holding one web view, the events waiting for its page,
// and what the window remembers between signals (the last button press, a close request
// handed to the page). The window list hands windows out by id, so a signal that arrives
// after its window has closed finds nothing and does nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "bridge/command_table.h"
#include "bridge/event_outbox.h"
#include "bridge/page_message.h"

namespace qv::host {

struct AppWindow {
    int id = 0;
    std::string label;
    GtkWidget* window = nullptr;  // owned by GTK; destroyed with the window
    WebKitWebView* view = nullptr;
    EventOutbox outbox;  // events waiting for the page's bridge
    // The last button press on the page, for dragging the window from the title bar.
    bool has_press = false;
    guint button = 0;
    gint x_root = 0, y_root = 0;
    guint32 press_time = 0;
    // Pop-out panels: whether the page asked to hear close requests, and when the first
    // one it has not acted on was handed to it.
    bool intercept_close = false;
    std::optional<std::chrono::steady_clock::time_point> close_asked_at;
};

// The open windows, on the main thread.
class WindowList {
public:
    struct Hooks {
        // The close control was pressed; answers whether the window stays open.
        std::function<bool(AppWindow&)> close_requested;
        // A window's document was committed; answers whether it is one of the program's pages.
        std::function<bool(const char* uri)> trusted_page;
    };

    explicit WindowList(Hooks hooks) : hooks_(std::move(hooks)) {}
    WindowList(const WindowList&) = delete;
    WindowList& operator=(const WindowList&) = delete;

    AppWindow* find(int id);
    AppWindow* find_label(std::string_view label);
    AppWindow* main_window();

    // Whether the main window is open; commands on workers read it, so it is a flag of its
    // own rather than a look at the list.
    bool main_open() const { return main_open_.load(); }

    // Adds a window without a toplevel yet, so its web view can be made knowing its id.
    AppWindow& add(std::string label);
    // Puts the window's view into a new toplevel of this size and wires the signals.
    void build_toplevel(AppWindow& window, const std::string& title, int width, int height);
    int next_id() const { return next_id_; }

    // Closes a window for good once the current signal handler has returned, so the answer
    // to the page's call goes out before its window is gone.
    void destroy_later(int window_id);

    template <typename F>
    void for_each(F&& f) {
        for (auto& [id, window] : windows_) f(*window);
    }

private:
    Hooks hooks_;
    std::map<int, std::unique_ptr<AppWindow>> windows_;
    int next_id_ = 1;
    std::atomic<bool> main_open_{false};
};

// The operations a page may do on the window that shows it: title, dragging, sizes,
// positions, maximizing, scale.
Result window_geometry_operation(AppWindow& window, const WindowMessage& message);

// Brings a window to the front for a start that handed over. The start's launch notice goes
// to the display first, as GtkApplication does it, so the request to raise the window
// carries the user's launch; ending the notice stops the launcher's busy cursor.
void present_window(AppWindow& window, const char* startup_id, const char* activation_token);

}  // namespace qv::host
