// The program's web views: the web context with the asset scheme, each view's settings,
// the scripts injected into the program's own pages, the transport that carries page
// messages through a private script world, and where a view may navigate or open windows.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "host/shell.h"

namespace qv::host {

// Answers one page message exactly once. Holds the reply and its script context until then;
// a reply dropped unanswered answers an empty text, which the transport ignores.
class MessageReply {
public:
    MessageReply(WebKitScriptMessageReply* reply, JSCContext* context);
    MessageReply(const MessageReply&) = delete;
    MessageReply& operator=(const MessageReply&) = delete;
    ~MessageReply();
    void send(const std::string& text);

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    bool answered_ = false;
};

// Hears the text a page's transport posted, with the reply that answers it.
using MessageSink = std::function<void(std::string_view text, std::shared_ptr<MessageReply> reply)>;

// The web context every window shares: the program's data folders, the asset scheme that
// serves the embedded pages under the content security policy, and, under automation,
// WebDriver's sessions. `automation_view` answers the view a new browsing context drives.
class WebContext {
public:
    WebContext(const AppContext& context, std::function<WebKitWebView*()> automation_view);
    WebContext(const WebContext&) = delete;
    WebContext& operator=(const WebContext&) = delete;
    WebKitWebContext* get() const { return context_; }

private:
    static void serve_asset(WebKitURISchemeRequest* request, gpointer data);

    const AppContext& app_;
    std::function<WebKitWebView*()> automation_view_;
    WebKitWebContext* context_ = nullptr;  // kept until the process ends
};

struct WebViewOptions {
    std::string label;  // the window's label, which the page's bridge reports
    bool allow_dev_server = false;
    bool automation = false;
};

// A web view with the program's settings and bridge. `related` is the opener's view for
// windows a page opens (they share its process); otherwise it joins `context`. Messages
// from the view's transport go to `sink`, which lives as long as the view's scripts do.
WebKitWebView* create_web_view(WebKitWebContext* context, WebKitWebView* related, const WebViewOptions& options,
                               MessageSink sink);

// Hands a batch of events (a JSON array text) to the page's bridge, through the transport.
void deliver_events(WebKitWebView* view, const std::string& batch_json);

// Hands an address to the system browser: the desktop's default handler, or `opener`
// (tests) with the address as its only argument and never via a shell.
void open_external(const std::string& opener, const std::string& uri);

// Where a view may go. Every navigation and every request for a new window is decided by
// decide_navigation; an allowed new window comes from `open_popout`, which answers the new
// window's view.
class Navigator {
public:
    Navigator(bool allow_dev_server, std::function<WebKitWebView*(WebKitWebView* opener)> open_popout)
        : allow_dev_server_(allow_dev_server), open_popout_(std::move(open_popout)) {}
    Navigator(const Navigator&) = delete;
    Navigator& operator=(const Navigator&) = delete;

    void set_opener(std::string opener) { opener_ = std::move(opener); }
    // Wires a view's navigation and new-window signals to this navigator.
    void attach(WebKitWebView* view);

private:
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data);
    static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data);

    bool allow_dev_server_;
    std::function<WebKitWebView*(WebKitWebView*)> open_popout_;
    std::string opener_;  // empty: the desktop's default handler
};

}  // namespace qv::host
