// The Linux shell: the application on the session bus, start-up, and the object that ties
// the windows (app_window), their web views (web_view), pop-out panels (panels) and the
// message routing between pages and commands (router) together.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <memory>
#include <pthread.h>
#include <string_view>
#include <unistd.h>

#include "assets/asset_table.h"
#include "assets/policy.h"
#include "bridge/dispatcher.h"
#include "bridge/page_script.h"
#include "config.h"
#include "host/app_window.h"
#include "host/panels.h"
#include "host/router.h"
#include "host/shell.h"
#include "host/web_view.h"

namespace qv::host {

namespace {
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
    WindowList windows{{
        .close_requested = [this](AppWindow& window) { return panels.on_close_request(window); },
        .trusted_page = [this](const char* uri) { return is_trusted_page(uri, context.allow_dev_server); },
    }};
    Panels panels{context, windows, [this](const std::string& label, WebKitWebView* related, int width, int height) {
                      return create_window(label, related, width, height);
                  }};
    CallTimings timings;
    Router router{context, windows, panels, timings};
    GlibMainLoop loop{[this] { router.flush_all(); }};
    PostingEmitter emitter{loop,
                           [this](const std::string& name, const json& payload) { router.broadcast(name, payload); },
                           [this](std::string_view label) {
                               return label != config::kMainWindowLabel || windows.main_open();
                           }};
    std::unique_ptr<Dispatcher> dispatcher;
    Navigator navigator{context.allow_dev_server, [this](WebKitWebView* opener) {
                            return create_window("popout-" + std::to_string(next_popout++), opener, 420, 640)->view;
                        }};
    std::unique_ptr<WebContext> web_context;
    int next_popout = 1;
    bool main_given_to_automation = false;

    explicit Impl(AppContext c) : context(std::move(c)) {}

    // Creates a window with its web view. `related` is the opener's view for pop-outs.
    AppWindow* create_window(const std::string& label, WebKitWebView* related, int width, int height) {
        AppWindow& window = windows.add(label);
        const int id = window.id;
        window.view = create_web_view(web_context->get(), related,
                                      {.label = label,
                                       .allow_dev_server = context.allow_dev_server,
                                       .automation = context.automation},
                                      [this, id](std::string_view text, std::shared_ptr<MessageReply> reply) {
                                          router.handle_message(id, text, std::move(reply));
                                      });
        windows.build_toplevel(window, context.product_name, width, height);
        navigator.attach(window.view);
        return &window;
    }

    // WebDriver asks for a browsing context: the first is the main window; later ones are
    // further program windows.
    WebKitWebView* automation_view() {
        AppWindow* main = windows.main_window();
        if (main != nullptr && !main_given_to_automation) {
            main_given_to_automation = true;
            return main->view;
        }
        AppWindow* window = create_window("automation-" + std::to_string(windows.next_id()), nullptr,
                                          config::kMainWidth, config::kMainHeight);
        gtk_widget_show_all(window->window);
        return window->view;
    }

    void present_main(const char* startup_id, const char* activation_token) {
        if (AppWindow* main = windows.main_window()) present_window(*main, startup_id, activation_token);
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
        // The start-up benchmark's stop and signal; a build for users never reads them.
        const char* exit_on_load = std::getenv("QUENVIK_EXIT_ON_LOAD");
        c.exit_on_load = exit_on_load != nullptr && std::strcmp(exit_on_load, "1") == 0;
        // The memory benchmark samples the program once its page has loaded.
        const char* announce_load = std::getenv("QUENVIK_ANNOUNCE_LOAD");
        c.announce_load = announce_load != nullptr && std::strcmp(announce_load, "1") == 0;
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
    if (const char* opener = std::getenv("QUENVIK_OPENER"); opener && *opener) impl_->navigator.set_opener(opener);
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
    impl_->router.set_dispatcher(impl_->dispatcher.get());
    impl_->web_context = std::make_unique<WebContext>(impl_->context, [impl = impl_.get()] {
        return impl->automation_view();
    });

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
