// Minimal WebKitGTK program: one 1100 x 740 window showing <ui folder>/index.html from the
// custom scheme "bench", reading files from disk. With QUENVIK_EXIT_ON_LOAD=1 it quits at
// the page's first DOMContentLoaded, and with QUENVIK_ANNOUNCE_LOAD=1 it prints
// "page-loaded" then, like the program does.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

static std::string ui_root;

static void serve(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    g_autofree char* file = g_build_filename(ui_root.c_str(), path.c_str(), nullptr);
    gchar* contents = nullptr;
    gsize length = 0;
    g_autoptr(GError) error = nullptr;
    if (path.find("..") != std::string::npos || !g_file_get_contents(file, &contents, &length, &error)) {
        g_autoptr(GError) missing = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, missing);
        return;
    }
    // A plain suffix table: looking types up in the MIME database would cost the baseline
    // time the program does not spend.
    const char* mime = "application/octet-stream";
    if (g_str_has_suffix(file, ".html")) mime = "text/html";
    else if (g_str_has_suffix(file, ".css")) mime = "text/css";
    else if (g_str_has_suffix(file, ".js") || g_str_has_suffix(file, ".mjs")) mime = "text/javascript";
    else if (g_str_has_suffix(file, ".png")) mime = "image/png";
    else if (g_str_has_suffix(file, ".wasm")) mime = "application/wasm";
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_data(contents, length, g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(length), mime);
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    ui_root = argc > 1 ? argv[1] : "ui";
    const char* exit_env = std::getenv("QUENVIK_EXIT_ON_LOAD");
    const bool exit_on_load = exit_env && std::strcmp(exit_env, "1") == 0;
    const char* announce_env = std::getenv("QUENVIK_ANNOUNCE_LOAD");
    static bool announce_load = announce_env && std::strcmp(announce_env, "1") == 0;

    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "bench", serve, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          "bench");
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    g_autoptr(WebKitUserScript) script = webkit_user_script_new(
        "document.addEventListener('DOMContentLoaded', () => "
        "window.webkit.messageHandlers.ready.postMessage('ready'));",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    g_signal_connect(manager, "script-message-received::ready",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
                         if (announce_load) {
                             announce_load = false;
                             std::fputs("page-loaded\n", stdout);
                             std::fflush(stdout);
                         }
                         if (GPOINTER_TO_INT(data)) gtk_main_quit();
                     }),
                     GINT_TO_POINTER(exit_on_load));
    webkit_user_content_manager_register_script_message_handler(manager, "ready");

    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", manager, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1100, 740);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://app/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    // Leave the same way the program does, without tearing WebKit down.
    _exit(0);
}
