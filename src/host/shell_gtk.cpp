// The Linux shell: GTK 3 windows holding WebKitGTK web views.
#include <atomic>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <deque>
#include <optional>
#include <map>
#include <mutex>
#include <pthread.h>
#include <string_view>
#include <unistd.h>

#include "assets/asset_table.h"
#include "assets/policy.h"
#include "bridge/dispatcher.h"
#include "bridge/event_outbox.h"
#include "bridge/navigation.h"
#include "bridge/page_message.h"
#include "bridge/page_script.h"
#include "bridge/panel_window.h"
#include "config.h"
#include "host/shell.h"
#include "os/files.h"
#include "os/graphics.h"

namespace qv::host {

namespace {

// The private script world where the transport lives: page scripts cannot reach its
// message handler. The transport is injected only into the top frame of the program's own
// pages, so no other document can post to the program, and every message carries the
// address of the document that sent it, read where the page cannot change it.
constexpr const char* kTransportWorld = "quenvik-transport";
constexpr const char* kHandlerName = "qvhost";

// A command's answer comes back as the reply to its message, which spares the page from
// compiling a script per answer; events arrive through `qvDeliverEvents`, which the shell
// calls in this world, so a document without the transport never receives one. A
// document's origin never changes, so its address is read once, as the document starts.
constexpr const char* kTransportScript = R"JS((() => {
  const sender = location.href + '\n';
  const deliver = (text) => document.dispatchEvent(new CustomEvent('qvhost:answer', { detail: text }));
  document.addEventListener('qvhost:post', (event) => {
    if (typeof event.detail !== 'string') return;
    window.webkit.messageHandlers.qvhost.postMessage(sender + event.detail).then((answer) => {
      if (typeof answer === 'string' && answer) deliver(answer);
    }, () => {});
  }, true);
  window.qvDeliverEvents = deliver;
})();
)JS";

// Answers one page message exactly once. Holds the reply and its script context until then.
class MessageReply {
public:
    MessageReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    MessageReply(const MessageReply&) = delete;
    MessageReply& operator=(const MessageReply&) = delete;
    ~MessageReply() {
        if (!answered_) send("");
        webkit_script_message_reply_unref(reply_);
        g_object_unref(context_);
    }
    void send(const std::string& text) {
        if (answered_) return;
        answered_ = true;
        g_autoptr(JSCValue) value = jsc_value_new_string(context_, text.c_str());
        webkit_script_message_reply_return_value(reply_, value);
    }

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    bool answered_ = false;
};

// The main loop's queue. One idle callback drains everything posted so far, then the
// pages' outboxes are flushed, so a burst of events costs one script evaluation per page.
class GlibMainLoop final : public MainLoop {
public:
    explicit GlibMainLoop(std::function<void()> after_drain) : after_drain_(std::move(after_drain)) {}

    void post(std::function<void()> work) override {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
        if (scheduled_) return;
        scheduled_ = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, &GlibMainLoop::drain, this, nullptr);
    }

private:
    static gboolean drain(gpointer data) {
        auto* self = static_cast<GlibMainLoop*>(data);
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(self->mutex_);
            batch.swap(self->queue_);
            self->scheduled_ = false;
        }
        for (auto& work : batch) work();
        self->after_drain_();
        return G_SOURCE_REMOVE;
    }

    std::function<void()> after_drain_;
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    bool scheduled_ = false;
};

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

// What the page hears when the close control of its window is pressed. It is not an event:
// events can be sent by any page, and a close request must come from the program alone.
constexpr const char* kCloseRequestMessage = R"({"k":"c"})";

void open_external(const std::string& opener, const std::string& uri) {
    if (!opener.empty()) {
        const char* argv[] = {opener.c_str(), uri.c_str(), nullptr};
        g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr,
                      nullptr, nullptr, nullptr);
        return;
    }
    g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr);
}



// Connects a signal whose handler needs the shell and the id of the window it belongs to.
// Handlers look the window up by id, so a late signal after the window closed does nothing.
template <typename Instance>
void connect_for_window(Instance* instance, const char* signal, GCallback callback,
                        Shell::Impl* shell, int window_id) {
    g_signal_connect_data(instance, signal, callback, new std::pair<Shell::Impl*, int>(shell, window_id),
                          +[](gpointer data, GClosure*) { delete static_cast<std::pair<Shell::Impl*, int>*>(data); },
                          GConnectFlags(0));
}

// The application object that carries the program's id on the session bus. It differs
// from a plain GApplication in one thing: a start that hands over to the running instance
// sends along the launcher's startup notice (X11) or activation token (Wayland), because a
// window manager that guards against focus stealing raises the running window only for a
// request that carries the user's launch.
struct QvApplication {
    GApplication parent_instance;
};
struct QvApplicationClass {
    GApplicationClass parent_class;
};
G_DEFINE_TYPE(QvApplication, qv_application, G_TYPE_APPLICATION)

void add_launch_notice(GVariantBuilder* builder, const char* variable, const char* key) {
    const char* value = g_getenv(variable);
    if (value != nullptr && *value != '\0' && g_utf8_validate(value, -1, nullptr)) {
        g_variant_builder_add(builder, "{sv}", key, g_variant_new_string(value));
    }
}

void qv_application_add_platform_data(GApplication* application, GVariantBuilder* builder) {
    G_APPLICATION_CLASS(qv_application_parent_class)->add_platform_data(application, builder);
    add_launch_notice(builder, "DESKTOP_STARTUP_ID", "desktop-startup-id");
    add_launch_notice(builder, "XDG_ACTIVATION_TOKEN", "activation-token");
}

void qv_application_init(QvApplication*) {}

void qv_application_class_init(QvApplicationClass* klass) {
    G_APPLICATION_CLASS(klass)->add_platform_data = qv_application_add_platform_data;
}

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

}  // namespace

struct Shell::Impl {
    AppContext context;
    std::function<void()> setup_hook;
    std::function<void(std::vector<std::string>)> arguments_hook;
    // The registered application, in the running instance only (never under automation).
    std::unique_ptr<GApplication, ObjectUnref> application;
    std::string opener;  // empty: the desktop's default handler
    GlibMainLoop loop{[this] { flush_all(); }};
    // Commands on workers ask whether the main window is open; the window list itself
    // belongs to the main thread, so they read this flag instead.
    std::atomic<bool> main_open{false};
    PostingEmitter emitter{loop,
                           [this](const std::string& name, const json& payload) { broadcast(name, payload); },
                           [this](std::string_view label) {
                               return label != config::kMainWindowLabel || main_open.load();
                           }};
    std::unique_ptr<Dispatcher> dispatcher;
    CallTimings timings;
    WebKitWebContext* web_context = nullptr;
    std::map<int, std::unique_ptr<AppWindow>> windows;
    int next_window_id = 1;
    int next_popout = 1;
    bool main_given_to_automation = false;

    explicit Impl(AppContext c) : context(std::move(c)) {}

    AppWindow* find(int id) {
        auto it = windows.find(id);
        return it == windows.end() ? nullptr : it->second.get();
    }

    AppWindow* find_label(std::string_view label) {
        for (auto& [id, window] : windows) {
            if (window->label == label) return window.get();
        }
        return nullptr;
    }

    AppWindow* main_window() { return find_label(config::kMainWindowLabel); }

    // Closes a window for good once the current signal handler has returned, so the
    // answer to the page's call goes out before its window is gone.
    void destroy_later(int window_id) {
        auto* job = new std::pair<Impl*, int>(this, window_id);
        g_idle_add_full(G_PRIORITY_DEFAULT, +[](gpointer data) -> gboolean {
            auto* pair = static_cast<std::pair<Impl*, int>*>(data);
            if (AppWindow* w = pair->first->find(pair->second)) gtk_widget_destroy(w->window);
            return G_SOURCE_REMOVE;
        }, job, +[](gpointer data) { delete static_cast<std::pair<Impl*, int>*>(data); });
    }

    // Brings the main window to the front for a start that handed over. The start's launch
    // notice goes to the display first, as GtkApplication does it, so the request to raise
    // the window carries the user's launch; ending the notice stops the launcher's busy
    // cursor.
    void present_main(const char* startup_id, const char* activation_token) {
        AppWindow* main = main_window();
        if (main == nullptr) return;
        GdkDisplay* display = gtk_widget_get_display(main->window);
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
        gtk_window_present(GTK_WINDOW(main->window));
        if (notice != nullptr) gdk_display_notify_startup_complete(display, notice);
    }

    void hand_arguments(std::vector<std::string> arguments) {
        if (arguments.empty() || !arguments_hook) return;
        // A fault in the hook must not unwind through GLib's callback.
        try {
            arguments_hook(std::move(arguments));
        } catch (const std::exception& error) {
            std::fprintf(stderr, "Quenvik could not take the arguments of a start: %s\n", error.what());
        }
    }

    // A later start in this session handed over its command line. Its answer is that
    // start's exit status, which the reply carries once the command line object is gone.
    static int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        gint argc = 0;
        g_auto(GStrv) argv = g_application_command_line_get_arguments(command_line, &argc);
        std::vector<std::string> arguments;
        for (gint i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
        g_autoptr(GVariant) platform = g_application_command_line_get_platform_data(command_line);
        const char* startup_id = nullptr;
        const char* activation_token = nullptr;
        if (platform != nullptr) {
            g_variant_lookup(platform, "desktop-startup-id", "&s", &startup_id);
            g_variant_lookup(platform, "activation-token", "&s", &activation_token);
        }
        self->present_main(startup_id, activation_token);
        self->hand_arguments(std::move(arguments));
        return 0;
    }

    // A page asks for a pop-out panel window: a second program window with the bridge, on
    // one of the program's own pages. An open window of the same label is brought forward.
    Result open_panel(AppWindow& opener, const PanelWindowSpec& requested) {
        auto checked = check_panel_window(requested, context.allow_dev_server, [](std::string_view uri) {
            return assets::find_for_uri(uri) != nullptr;
        });
        if (!checked) return std::unexpected(checked.error());
        const PanelWindowSpec& spec = *checked;
        if (AppWindow* existing = find_label(spec.label)) {
            gtk_window_present(GTK_WINDOW(existing->window));
            return json{{"label", spec.label}};
        }
        AppWindow* window = create_window(spec.label, opener.view, spec.width, spec.height);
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

    // The close control of a window was pressed (or a close request synthesised for it).
    // Answers whether the window stays open because its page was asked instead.
    bool on_close_request(AppWindow& window) {
        const auto now = std::chrono::steady_clock::now();
        const CloseRequestState state{
            .page_intercepts = window.intercept_close,
            .page_ready = window.outbox.is_ready(),
            .asked_at = window.close_asked_at,
        };
        if (decide_close_request(state, now) == CloseAction::Close) return false;
        if (!window.close_asked_at) window.close_asked_at = now;
        queue(window, kCloseRequestMessage);
        flush(window);
        return true;
    }

    void queue(AppWindow& window, const std::string& message) { window.outbox.queue(message); }

    void flush(AppWindow& window) {
        auto batch = window.outbox.take_batch();
        if (!batch) return;
        // The batch travels as one JSON text; the transport hands it to the page's bridge.
        const std::string script =
            "window.qvDeliverEvents&&window.qvDeliverEvents(" + json(*batch).dump() + ");";
        webkit_web_view_evaluate_javascript(window.view, script.c_str(), -1, kTransportWorld, nullptr,
                                            nullptr, nullptr, nullptr);
    }

    void flush_all() {
        for (auto& [id, window] : windows) flush(*window);
    }

    void broadcast(const std::string& name, const json& payload) {
        const json message = {{"k", "e"}, {"event", name}, {"payload", payload}};
        const std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
        for (auto& [id, window] : windows) queue(*window, text);
    }

    // Answers a call. Events the page is still owed go first, so a task's events always
    // arrive before its answer.
    void answer(int window_id, MessageReply& reply, std::int64_t call_id, Result result) {
        if (AppWindow* window = find(window_id)) flush(*window);
        json message = {{"k", "r"}, {"id", call_id}, {"ok", result.has_value()}};
        message["v"] = result ? std::move(*result) : json(result.error());
        reply.send("[" + message.dump(-1, ' ', false, json::error_handler_t::replace) + "]");
    }

    static json size_json(int width, int height) { return json{{"width", width}, {"height", height}}; }
    static json position_json(int x, int y) { return json{{"x", x}, {"y", y}}; }

    Result window_operation(AppWindow& window, const WindowMessage& message) {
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
            case WindowOp::OpenPanel:
                return open_panel(window, message.panel);
            case WindowOp::ClosePanel: {
                if (!is_panel_label(message.label)) {
                    return std::unexpected("Only panel windows can be closed this way, not " + message.label);
                }
                // A panel that is already gone needs nothing more.
                if (AppWindow* target = find_label(message.label)) destroy_later(target->id);
                return json(nullptr);
            }
            case WindowOp::InterceptClose:
                if (!is_panel_label(window.label)) {
                    return std::unexpected(std::string("Only panel windows hand their close requests to the page"));
                }
                window.intercept_close = true;
                window.close_asked_at.reset();
                return json(nullptr);
            case WindowOp::Destroy:
                if (!is_panel_label(window.label)) {
                    return std::unexpected(std::string("Only panel windows can destroy themselves"));
                }
                destroy_later(window.id);
                return json(nullptr);
            case WindowOp::RequestClose: {
                if (!context.automation) {
                    return std::unexpected(std::string("Close requests can be simulated only under automation"));
                }
                AppWindow* target = find_label(message.label);
                if (target == nullptr) return std::unexpected("No window is labelled " + message.label);
                // The same path as the window manager's close button: GTK sends the window a
                // delete event, which reaches on_close_request.
                gtk_window_close(GTK_WINDOW(target->window));
                return json(nullptr);
            }
        }
        return std::unexpected(std::string("unknown window operation"));
    }

    // A malformed message, or one from a document that is not the program's own, is
    // dropped; its reply then answers an empty text, which the transport ignores.
    void handle_message(AppWindow& window, std::string_view text, std::shared_ptr<MessageReply> reply) {
        const bool timed = context.automation;
        const auto arrived = timed ? CallTimings::Clock::now() : CallTimings::Clock::time_point{};
        auto parsed = parse_bridge_message(text);
        if (!parsed || !is_trusted_page(parsed->sender, context.allow_dev_server)) return;
        const int window_id = window.id;
        if (auto* invoke = std::get_if<InvokeMessage>(&parsed->message)) {
            const std::int64_t call_id = invoke->id;
            // Only the automation commands are stamped: they are the benchmark's own calls,
            // and the page's start-up calls that happen meanwhile must not mix in.
            const bool stamped = timed && invoke->command.starts_with("automation_");
            dispatcher->dispatch(invoke->command, invoke->args,
                                 [this, window_id, call_id, reply, stamped, arrived](Result result) {
                                     answer(window_id, *reply, call_id, std::move(result));
                                     if (stamped) timings.record(CallTimings::Clock::now() - arrived);
                                 });
        } else if (auto* emit = std::get_if<EmitMessage>(&parsed->message)) {
            broadcast(emit->event, emit->payload);
            flush_all();
        } else if (auto* operation = std::get_if<WindowMessage>(&parsed->message)) {
            answer(window_id, *reply, operation->id, window_operation(window, *operation));
        } else if (std::holds_alternative<ReadyMessage>(parsed->message)) {
            window.outbox.ready();
            flush(window);
            if (context.exit_on_load && window.label == config::kMainWindowLabel) gtk_main_quit();
        }
    }

    WebKitUserContentManager* make_content_manager(AppWindow& window) {
        WebKitUserContentManager* manager = webkit_user_content_manager_new();
        const std::string bridge = page_bridge_script(window.label);
        // Both scripts go only into the program's own pages: a document of any other origin
        // that ever reached the window would find neither the bridge nor the transport.
        const std::string own_pages = std::string(config::kAppOrigin) + "/*";
        const std::string dev_pages = std::string(config::kDevServerOrigin) + "/*";
        const gchar* allow_list[] = {own_pages.c_str(),
                                     context.allow_dev_server ? dev_pages.c_str() : nullptr, nullptr};
        g_autoptr(WebKitUserScript) transport = webkit_user_script_new_for_world(
            kTransportScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kTransportWorld, allow_list, nullptr);
        g_autoptr(WebKitUserScript) page = webkit_user_script_new(
            bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
        webkit_user_content_manager_add_script(manager, transport);
        webkit_user_content_manager_add_script(manager, page);
        connect_for_window(manager, "script-message-with-reply-received::qvhost",
                           reinterpret_cast<GCallback>(+[](WebKitUserContentManager*, JSCValue* value,
                                                           WebKitScriptMessageReply* raw_reply,
                                                           gpointer data) -> gboolean {
                               auto reply = std::make_shared<MessageReply>(raw_reply, jsc_value_get_context(value));
                               auto* pair = static_cast<std::pair<Impl*, int>*>(data);
                               AppWindow* target = pair->first->find(pair->second);
                               if (target == nullptr || !jsc_value_is_string(value)) return TRUE;
                               g_autofree char* text = jsc_value_to_string(value);
                               pair->first->handle_message(*target, text, std::move(reply));
                               return TRUE;
                           }),
                           this, window.id);
        webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName,
                                                                               kTransportWorld);
        return manager;
    }

    WebKitSettings* make_settings() {
        WebKitSettings* settings = webkit_settings_new();
        // Page scripts never read the clipboard, and write it only on a click (the web
        // view's own rule when this is off); pasting is the user's own key or menu.
        webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
        webkit_settings_set_enable_developer_extras(settings, std::getenv("QUENVIK_DEVTOOLS") != nullptr);
        webkit_settings_set_enable_write_console_messages_to_stdout(
            settings, std::getenv("QUENVIK_CONSOLE") != nullptr);
        webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
        // Without a graphics device, accelerated compositing runs on a software renderer
        // and a streaming reply is drawn a few times a second; plain drawing keeps up.
        if (!os::has_render_node()) {
            webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        }
        return settings;
    }

    // Creates a window with its web view. `related` is the opener's view for pop-outs.
    AppWindow* create_window(const std::string& label, WebKitWebView* related, int width, int height) {
        auto owned = std::make_unique<AppWindow>();
        AppWindow& window = *owned;
        window.id = next_window_id++;
        window.label = label;
        windows.emplace(window.id, std::move(owned));

        g_autoptr(WebKitUserContentManager) manager = make_content_manager(window);
        g_autoptr(WebKitSettings) settings = make_settings();
        if (related != nullptr) {
            window.view = WEBKIT_WEB_VIEW(g_object_new(
                WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", manager,
                "settings", settings, "is-controlled-by-automation", context.automation, nullptr));
        } else {
            window.view = WEBKIT_WEB_VIEW(g_object_new(
                WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", manager,
                "settings", settings, "is-controlled-by-automation", context.automation, nullptr));
        }

        window.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window.window), context.product_name.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window.window), width, height);
        gtk_window_set_resizable(GTK_WINDOW(window.window), TRUE);
        GdkGeometry hints{};
        hints.min_width = config::kMinWidth;
        hints.min_height = config::kMinHeight;
        if (label == config::kMainWindowLabel) {
            main_open = true;
            gtk_window_set_geometry_hints(GTK_WINDOW(window.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
            gtk_widget_set_size_request(GTK_WIDGET(window.view), config::kMinWidth, config::kMinHeight);
        }
        gtk_container_add(GTK_CONTAINER(window.window), GTK_WIDGET(window.view));

        const int id = window.id;
        connect_for_window(window.view, "button-press-event",
                         reinterpret_cast<GCallback>(+[](GtkWidget*, GdkEventButton* event, gpointer data) -> gboolean {
                             auto* pair = static_cast<std::pair<Impl*, int>*>(data);
                             if (AppWindow* w = pair->first->find(pair->second)) {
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
                           reinterpret_cast<GCallback>(+[](WebKitWebView* view, WebKitLoadEvent event,
                                                           gpointer data) {
                               auto* pair = static_cast<std::pair<Impl*, int>*>(data);
                               AppWindow* w = pair->first->find(pair->second);
                               if (w == nullptr) return;
                               if (event == WEBKIT_LOAD_STARTED) {
                                   w->outbox.load_started();
                                   // A new document has not asked to hear close requests.
                                   w->intercept_close = false;
                                   w->close_asked_at.reset();
                               } else if (event == WEBKIT_LOAD_COMMITTED) {
                                   const char* uri = webkit_web_view_get_uri(view);
                                   w->outbox.committed(uri != nullptr &&
                                                       is_trusted_page(uri, pair->first->context.allow_dev_server));
                               }
                           }),
                           this, id);
        g_signal_connect(window.view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
        g_signal_connect(window.view, "create", G_CALLBACK(&Impl::on_create), this);
        g_signal_connect(window.view, "close",
                         reinterpret_cast<GCallback>(+[](WebKitWebView* view, gpointer) {
                             gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(view)));
                         }),
                         nullptr);
        connect_for_window(window.window, "delete-event",
                           reinterpret_cast<GCallback>(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                               auto* pair = static_cast<std::pair<Impl*, int>*>(data);
                               AppWindow* w = pair->first->find(pair->second);
                               return w != nullptr && pair->first->on_close_request(*w);
                           }),
                           this, id);
        connect_for_window(window.window, "destroy",
                         reinterpret_cast<GCallback>(+[](GtkWidget*, gpointer data) {
                             auto* pair = static_cast<std::pair<Impl*, int>*>(data);
                             if (AppWindow* closing = pair->first->find(pair->second);
                                 closing != nullptr && closing->label == config::kMainWindowLabel) {
                                 pair->first->main_open = false;
                                 // A panel shows a card of the main window; without it the
                                 // card has nowhere to go back to, so its panel closes too.
                                 for (auto& [other_id, other] : pair->first->windows) {
                                     if (is_panel_label(other->label)) pair->first->destroy_later(other_id);
                                 }
                             }
                             pair->first->windows.erase(pair->second);
                             if (pair->first->windows.empty()) gtk_main_quit();
                         }),
                         this, id);
        return &window;
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            return FALSE;
        }
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const NavigationRequest request{
            .uri = uri != nullptr ? uri : "",
            .kind = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? NavigationKind::NewWindow
                                                                           : NavigationKind::Navigate,
            .user_gesture = webkit_navigation_action_is_user_gesture(action) != FALSE,
            .allow_dev_server = self->context.allow_dev_server,
        };
        switch (decide_navigation(request)) {
            case NavigationDecision::Allow:
                return FALSE;
            case NavigationDecision::OpenExternally:
                open_external(self->opener, std::string(request.uri));
                break;
            case NavigationDecision::Refuse:
                break;
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    // A page of the program opens a window (a pop-out panel): a second program window on
    // the same origin, with the bridge.
    static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // window.open comes here without a policy decision first, so the same rules apply:
        // a program window only for the program's own pages, the system browser for an
        // outside address opened by a user gesture, nothing otherwise.
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const NavigationRequest request{
            .uri = uri != nullptr ? uri : "",
            .kind = NavigationKind::NewWindow,
            .user_gesture = webkit_navigation_action_is_user_gesture(action) != FALSE,
            .allow_dev_server = self->context.allow_dev_server,
        };
        switch (decide_navigation(request)) {
            case NavigationDecision::Allow:
                break;
            case NavigationDecision::OpenExternally:
                open_external(self->opener, std::string(request.uri));
                return nullptr;
            case NavigationDecision::Refuse:
                return nullptr;
        }
        AppWindow* window = self->create_window("popout-" + std::to_string(self->next_popout++), view,
                                                420, 640);
        g_signal_connect(window->view, "ready-to-show",
                         reinterpret_cast<GCallback>(+[](WebKitWebView* popup, gpointer) {
                             WebKitWindowProperties* props = webkit_web_view_get_window_properties(popup);
                             GdkRectangle geometry{};
                             webkit_window_properties_get_geometry(props, &geometry);
                             GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(popup));
                             if (geometry.width > 0 && geometry.height > 0) {
                                 gtk_window_set_default_size(GTK_WINDOW(toplevel), geometry.width,
                                                             geometry.height);
                             }
                             gtk_widget_show_all(toplevel);
                         }),
                         nullptr);
        return GTK_WIDGET(window->view);
    }

    static void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        const assets::Asset* asset = uri != nullptr ? assets::find_for_uri(uri) : nullptr;
        std::optional<std::string> body;
        if (asset != nullptr) body = assets::decompress(*asset);

        g_autoptr(SoupMessageHeaders) headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    self->context.content_security_policy.c_str());
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", config::kAppOrigin);

        const bool found = body.has_value();
        std::string bytes = found ? std::move(*body) : std::string("Not Found");
        g_autoptr(GBytes) gbytes = g_bytes_new(bytes.data(), bytes.size());
        g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(gbytes);
        g_autoptr(WebKitURISchemeResponse) response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
        const std::string mime_type = found ? std::string(asset->mime_type) : "text/plain";
        // The headers replace what the response would say on its own, so they carry the
        // type too; without it the page refuses scripts and stylesheets (nosniff).
        soup_message_headers_set_content_type(headers, mime_type.c_str(), nullptr);
        webkit_uri_scheme_response_set_status(response, found ? 200 : 404, found ? "OK" : "Not Found");
        webkit_uri_scheme_response_set_http_headers(response, static_cast<SoupMessageHeaders*>(
                                                                  g_steal_pointer(&headers)));
        webkit_uri_scheme_response_set_content_type(response, mime_type.c_str());
        webkit_uri_scheme_request_finish_with_response(request, response);
    }

    void setup_web_context() {
        // The instance lock lives in the same folder (os::program_data_dir), so a second
        // program on this storage is refused before it opens it.
        const std::string data_dir = os::program_data_dir().string();
        g_autofree char* cache_dir = g_build_filename(g_get_user_cache_dir(), config::kProgramName, nullptr);
        g_autoptr(WebKitWebsiteDataManager) data = webkit_website_data_manager_new(
            "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir, nullptr);
        web_context = webkit_web_context_new_with_website_data_manager(data);
        webkit_web_context_register_uri_scheme(web_context, config::kScheme, &Impl::serve_asset, this,
                                               nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
        webkit_security_manager_register_uri_scheme_as_secure(security, config::kScheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, config::kScheme);

        if (context.automation) {
            webkit_web_context_set_automation_allowed(web_context, TRUE);
            g_signal_connect(web_context, "automation-started",
                             reinterpret_cast<GCallback>(+[](WebKitWebContext*, WebKitAutomationSession* session,
                                            gpointer data) {
                                 auto* self = static_cast<Impl*>(data);
                                 WebKitApplicationInfo* info = webkit_application_info_new();
                                 webkit_application_info_set_name(info, config::kProgramName);
                                 webkit_application_info_set_version(info, QUENVIK_VERSION_MAJOR,
                                                                     QUENVIK_VERSION_MINOR,
                                                                     QUENVIK_VERSION_PATCH);
                                 webkit_automation_session_set_application_info(session, info);
                                 webkit_application_info_unref(info);
                                 g_signal_connect(session, "create-web-view",
                                                  G_CALLBACK(&Impl::on_automation_view), self);
                             }),
                             this);
        }
    }

    // WebDriver asks for a browsing context: the first is the main window; later ones are
    // further program windows.
    static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        AppWindow* main = self->main_window();
        if (main != nullptr && !self->main_given_to_automation) {
            self->main_given_to_automation = true;
            return main->view;
        }
        AppWindow* window = self->create_window("automation-" + std::to_string(self->next_window_id),
                                                nullptr, config::kMainWidth, config::kMainHeight);
        gtk_widget_show_all(window->window);
        return window->view;
    }
};

namespace {

struct ContextJob {
    int argc;
    char** argv;
    AppContext context;
    std::string error;
};

void* build_context_job(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    try {
        AppContext& c = job->context;
        c.product_name = config::kProductName;
        c.version = config::kVersion;
#ifdef QUENVIK_DEV_SERVER
        c.allow_dev_server = true;
        c.start_url = config::kDevServerUrl;
#else
        c.start_url = std::string(config::kAppOrigin) + "/index.html";
#endif
        for (int i = 1; i < job->argc; ++i) {
            if (std::strcmp(job->argv[i], "--automation") == 0) {
                c.automation = true;
            } else {
                c.arguments.emplace_back(job->argv[i]);
            }
        }
#ifdef QUENVIK_TEST_HOOKS
        // The start-up benchmark's stop; a build for users never reads it.
        const char* exit_on_load = std::getenv("QUENVIK_EXIT_ON_LOAD");
        c.exit_on_load = exit_on_load != nullptr && std::strcmp(exit_on_load, "1") == 0;
#endif
        c.content_security_policy = assets::content_security_policy();
        if (assets::find("/index.html") == nullptr) throw std::runtime_error("index.html is not embedded");
    } catch (const std::exception& error) {
        job->error = error.what();
    }
    return nullptr;
}

// Every window of the program shows the application icon, taken from the embedded logo so
// it is there even when the program runs from the build folder; the icon theme's
// "quenvik" (installed with the launcher entry) names the same picture.
void set_default_window_icon() {
    gtk_window_set_default_icon_name(config::kProgramName);
    const assets::Asset* logo = assets::find("/qv-logo-256.png");
    if (logo == nullptr) return;
    auto bytes = assets::decompress(*logo);
    if (!bytes) return;
    g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) return;
    const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()),
                                                 bytes->size(), nullptr);
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    if (!written || !closed) return;
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(icon);
}

}  // namespace

AppContext build_context(int argc, char** argv) {
    ContextJob job{argc, argv, {}, {}};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
    pthread_t thread;
    const int created = pthread_create(&thread, &attributes, &build_context_job, &job);
    pthread_attr_destroy(&attributes);
    if (created != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
        std::exit(1);
    }
    pthread_join(thread, nullptr);
    if (!job.error.empty()) {
        std::fprintf(stderr, "the generated application context failed during creation: %s\n",
                     job.error.c_str());
        std::exit(1);
    }
    return std::move(job.context);
}

Shell::Shell(AppContext context) : impl_(std::make_unique<Impl>(std::move(context))) {}

Shell::~Shell() = default;

void Shell::install_plugins() {
#ifdef QUENVIK_TEST_HOOKS
    // Tests record the addresses handed to the system browser; a build for users always
    // hands them to the desktop's own handler.
    if (const char* opener = std::getenv("QUENVIK_OPENER"); opener && *opener) impl_->opener = opener;
#endif
}

void Shell::on_setup(std::function<void()> hook) { impl_->setup_hook = std::move(hook); }

void Shell::on_arguments(std::function<void(std::vector<std::string>)> hook) {
    impl_->arguments_hook = std::move(hook);
}

void Shell::wait_until_instance_gone(std::chrono::milliseconds limit) {
    if (impl_->context.automation) return;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", config::kBundleIdentifier), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
            1000, nullptr, nullptr);
        if (reply == nullptr) return;
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        if (!owned) return;
        g_usleep(50 * 1000);
    }
}

std::optional<int> Shell::claim_instance() {
    // Automated programs run many at once in one session, each on folders of its own: none
    // may hand over to another, nor take the id from a program a person started. A test
    // build may be told to, so a test can drive a running program that later starts reach.
#if defined(QUENVIK_TEST_HOOKS) && QUENVIK_TEST_HOOKS
    const bool claim_under_test = std::getenv("QUENVIK_TEST_CLAIM_INSTANCE") != nullptr;
#else
    const bool claim_under_test = false;
#endif
    if (impl_->context.automation && !claim_under_test) return std::nullopt;
    auto* application = G_APPLICATION(g_object_new(qv_application_get_type(), "application-id",
                                                   config::kBundleIdentifier, "flags",
                                                   G_APPLICATION_HANDLES_COMMAND_LINE, nullptr));
    impl_->application.reset(application);
    g_signal_connect(application, "command-line", G_CALLBACK(&Impl::on_command_line), impl_.get());
    // The desktop may activate the application over the bus without a command line.
    g_signal_connect(application, "activate",
                     G_CALLBACK(+[](GApplication*, gpointer data) {
                         static_cast<Impl*>(data)->present_main(nullptr, nullptr);
                     }),
                     impl_.get());
    // Without a session bus this succeeds as a program on its own.
    g_autoptr(GError) error = nullptr;
    if (!g_application_register(application, nullptr, &error)) {
        std::fprintf(stderr, "Quenvik could not register on the session bus (%s); it starts on its own.\n",
                     error->message);
        impl_->application.reset();
        return std::nullopt;
    }
    if (!g_application_get_is_remote(application)) {
        // The running instance: desktop notifications are sent in its name.
        g_application_set_default(application);
        return std::nullopt;
    }

    // An instance runs already: it gets this start's command line and answers with the
    // status to end with once it has taken it.
    std::vector<std::string> command_line{config::kProgramName};
    command_line.insert(command_line.end(), impl_->context.arguments.begin(), impl_->context.arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : command_line) argv.push_back(argument.data());
    argv.push_back(nullptr);
    return g_application_run(application, static_cast<int>(command_line.size()), argv.data());
}

EventEmitter& Shell::events() { return impl_->emitter; }

bool Shell::automation() const { return impl_->context.automation; }

CallTimings& Shell::call_timings() { return impl_->timings; }

void Shell::quit() {
    g_main_context_invoke(nullptr, +[](gpointer) -> gboolean {
        if (gtk_main_level() > 0) gtk_main_quit();
        return G_SOURCE_REMOVE;
    }, nullptr);
}

int Shell::run(const CommandTable& commands) {
    int argc = 0;
    if (!gtk_init_check(&argc, nullptr)) {
        std::fprintf(stderr,
                     "error while running Quenvik: cannot open a display (no graphical session; "
                     "set DISPLAY or run under Xvfb)\n");
        return 1;
    }
    g_set_prgname(config::kProgramName);
    g_set_application_name(impl_->context.product_name.c_str());
    set_default_window_icon();
    impl_->dispatcher = std::make_unique<Dispatcher>(commands, impl_->loop, impl_->emitter);
    impl_->setup_web_context();

    AppWindow* main = impl_->create_window(config::kMainWindowLabel, nullptr, config::kMainWidth,
                                           config::kMainHeight);
    webkit_web_view_load_uri(main->view, impl_->context.start_url.c_str());
    gtk_widget_show_all(main->window);
    if (impl_->setup_hook) impl_->setup_hook();
    impl_->hand_arguments(impl_->context.arguments);
    gtk_main();
    return 0;
}

}  // namespace qv::host
