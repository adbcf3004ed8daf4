#include "host/web_view.h"

#include <cstdlib>
#include <optional>

#include "assets/asset_table.h"
#include "bridge/navigation.h"
#include "bridge/page_script.h"
#include "config.h"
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

WebKitSettings* make_settings(Drawing drawing) {
    WebKitSettings* settings = webkit_settings_new();
    // Page scripts never read the clipboard, and write it only on a click (the web
    // view's own rule when this is off); pasting is the user's own key or menu.
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, std::getenv("QUENVIK_DEVTOOLS") != nullptr);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, std::getenv("QUENVIK_CONSOLE") != nullptr);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // Without a graphics device, accelerated compositing runs on a software renderer
    // and a streaming reply is drawn a few times a second; plain drawing keeps up.
    if (drawing == Drawing::Plain) {
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    return settings;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* raw_reply,
                           gpointer data) {
    auto reply = std::make_shared<MessageReply>(raw_reply, jsc_value_get_context(value));
    if (!jsc_value_is_string(value)) return TRUE;
    g_autofree char* text = jsc_value_to_string(value);
    (*static_cast<MessageSink*>(data))(text, std::move(reply));
    return TRUE;
}

WebKitUserContentManager* make_content_manager(const WebViewOptions& options, Drawing drawing, MessageSink sink) {
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    const std::string bridge = page_bridge_script(options.label, drawing);
    // Both scripts go only into the program's own pages: a document of any other origin
    // that ever reached the window would find neither the bridge nor the transport.
    const std::string own_pages = std::string(config::kAppOrigin) + "/*";
    const std::string dev_pages = std::string(config::kDevServerOrigin) + "/*";
    const gchar* allow_list[] = {own_pages.c_str(), options.allow_dev_server ? dev_pages.c_str() : nullptr,
                                 nullptr};
    g_autoptr(WebKitUserScript) transport = webkit_user_script_new_for_world(
        kTransportScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        kTransportWorld, allow_list, nullptr);
    g_autoptr(WebKitUserScript) page = webkit_user_script_new(
        bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        allow_list, nullptr);
    webkit_user_content_manager_add_script(manager, transport);
    webkit_user_content_manager_add_script(manager, page);
    g_signal_connect_data(manager, "script-message-with-reply-received::qvhost", G_CALLBACK(&on_script_message),
                          new MessageSink(std::move(sink)),
                          +[](gpointer data, GClosure*) { delete static_cast<MessageSink*>(data); },
                          GConnectFlags(0));
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName, kTransportWorld);
    return manager;
}

}  // namespace

MessageReply::MessageReply(WebKitScriptMessageReply* reply, JSCContext* context)
    : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}

MessageReply::~MessageReply() {
    if (!answered_) send("");
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
}

void MessageReply::send(const std::string& text) {
    if (answered_) return;
    answered_ = true;
    g_autoptr(JSCValue) value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
}

WebContext::WebContext(const AppContext& context, std::function<WebKitWebView*()> automation_view)
    : app_(context), automation_view_(std::move(automation_view)) {
    // The instance lock lives in the same folder (os::program_data_dir), so a second
    // program on this storage is refused before it opens it.
    const std::string data_dir = os::program_data_dir().string();
    g_autofree char* cache_dir = g_build_filename(g_get_user_cache_dir(), config::kProgramName, nullptr);
    g_autoptr(WebKitWebsiteDataManager) data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir, nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    webkit_web_context_register_uri_scheme(context_, config::kScheme, &WebContext::serve_asset, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, config::kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, config::kScheme);

    if (!app_.automation) return;
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started",
                     reinterpret_cast<GCallback>(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                         WebKitApplicationInfo* info = webkit_application_info_new();
                         webkit_application_info_set_name(info, config::kProgramName);
                         webkit_application_info_set_version(info, QUENVIK_VERSION_MAJOR, QUENVIK_VERSION_MINOR,
                                                             QUENVIK_VERSION_PATCH);
                         webkit_automation_session_set_application_info(session, info);
                         webkit_application_info_unref(info);
                         // WebDriver asks for a browsing context: the shell decides which view.
                         g_signal_connect(session, "create-web-view",
                                          G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                                              return static_cast<WebContext*>(self)->automation_view_();
                                          }),
                                          data);
                     }),
                     this);
}

void WebContext::serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<WebContext*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const assets::Asset* asset = uri != nullptr ? assets::find_for_uri(uri) : nullptr;
    std::optional<std::string> body;
    if (asset != nullptr) body = assets::decompress(*asset);

    g_autoptr(SoupMessageHeaders) headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", self->app_.content_security_policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", config::kAppOrigin);

    const bool found = body.has_value();
    std::string bytes = found ? std::move(*body) : std::string("Not Found");
    g_autoptr(GBytes) gbytes = g_bytes_new(bytes.data(), bytes.size());
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(gbytes);
    g_autoptr(WebKitURISchemeResponse) response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
    const std::string mime_type = found ? std::string(asset->mime_type) : "text/plain";
    // The headers replace what the response would say on its own, so they carry the
    // type too; without it the page refuses scripts and stylesheets (nosniff).
    soup_message_headers_set_content_type(headers, mime_type.c_str(), nullptr);
    webkit_uri_scheme_response_set_status(response, found ? 200 : 404, found ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_http_headers(response,
                                                static_cast<SoupMessageHeaders*>(g_steal_pointer(&headers)));
    webkit_uri_scheme_response_set_content_type(response, mime_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
}

WebKitWebView* create_web_view(WebKitWebContext* context, WebKitWebView* related, const WebViewOptions& options,
                               MessageSink sink) {
    // One look at the graphics devices decides both how the view draws and what the page is
    // told about it.
    const Drawing drawing = os::has_render_node() ? Drawing::Accelerated : Drawing::Plain;
    g_autoptr(WebKitUserContentManager) manager = make_content_manager(options, drawing, std::move(sink));
    g_autoptr(WebKitSettings) settings = make_settings(drawing);
    if (related != nullptr) {
        return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                            manager, "settings", settings, "is-controlled-by-automation",
                                            options.automation, nullptr));
    }
    return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager,
                                        "settings", settings, "is-controlled-by-automation", options.automation,
                                        nullptr));
}

void deliver_events(WebKitWebView* view, const std::string& batch_json) {
    const std::string script = "window.qvDeliverEvents&&window.qvDeliverEvents(" + batch_json + ");";
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, kTransportWorld, nullptr, nullptr, nullptr,
                                        nullptr);
}

void open_external(const std::string& opener, const std::string& uri) {
    if (!opener.empty()) {
        const char* argv[] = {opener.c_str(), uri.c_str(), nullptr};
        g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                      nullptr);
        return;
    }
    g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr);
}

void Navigator::attach(WebKitWebView* view) {
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Navigator::on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(&Navigator::on_create), this);
}

gboolean Navigator::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
    auto* self = static_cast<Navigator*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const NavigationRequest request{
        .uri = uri != nullptr ? uri : "",
        .kind = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? NavigationKind::NewWindow
                                                                       : NavigationKind::Navigate,
        .user_gesture = webkit_navigation_action_is_user_gesture(action) != FALSE,
        .allow_dev_server = self->allow_dev_server_,
    };
    switch (decide_navigation(request)) {
        case NavigationDecision::Allow:
            return FALSE;
        case NavigationDecision::OpenExternally:
            open_external(self->opener_, std::string(request.uri));
            break;
        case NavigationDecision::Refuse:
            break;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// A page of the program opens a window (a pop-out panel): a second program window on the
// same origin, with the bridge.
GtkWidget* Navigator::on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<Navigator*>(data);
    // window.open comes here without a policy decision first, so the same rules apply:
    // a program window only for the program's own pages, the system browser for an
    // outside address opened by a user gesture, nothing otherwise.
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const NavigationRequest request{
        .uri = uri != nullptr ? uri : "",
        .kind = NavigationKind::NewWindow,
        .user_gesture = webkit_navigation_action_is_user_gesture(action) != FALSE,
        .allow_dev_server = self->allow_dev_server_,
    };
    switch (decide_navigation(request)) {
        case NavigationDecision::Allow:
            break;
        case NavigationDecision::OpenExternally:
            open_external(self->opener_, std::string(request.uri));
            return nullptr;
        case NavigationDecision::Refuse:
            return nullptr;
    }
    WebKitWebView* popup = self->open_popout_(view);
    g_signal_connect(popup, "ready-to-show", reinterpret_cast<GCallback>(+[](WebKitWebView* shown, gpointer) {
                         WebKitWindowProperties* props = webkit_web_view_get_window_properties(shown);
                         GdkRectangle geometry{};
                         webkit_window_properties_get_geometry(props, &geometry);
                         GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(shown));
                         if (geometry.width > 0 && geometry.height > 0) {
                             gtk_window_set_default_size(GTK_WINDOW(toplevel), geometry.width, geometry.height);
                         }
                         gtk_widget_show_all(toplevel);
                     }),
                     nullptr);
    return GTK_WIDGET(popup);
}

}  // namespace qv::host
