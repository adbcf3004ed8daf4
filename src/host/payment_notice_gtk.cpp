#include "host/payment_notice.h"

#include <gtk/gtk.h>

#include <string>

#include "config.h"
#include "node/payment_events.h"

namespace qv::host {
namespace {

bool any_window_active() {
    GList* windows = gtk_window_list_toplevels();
    bool active = false;
    for (GList* item = windows; item != nullptr && !active; item = item->next) {
        active = gtk_window_is_active(GTK_WINDOW(item->data)) != FALSE;
    }
    g_list_free(windows);
    return active;
}

// The application the notice is sent for. The running instance registered one on the bus;
// a program without one (under automation) registers its own without taking the name, so
// it never stands in for a program a person started.
GApplication* notifying_application() {
    if (GApplication* running = g_application_get_default()) return running;
    static GApplication* own = [] {
        GApplication* app = g_application_new(config::kBundleIdentifier, G_APPLICATION_NON_UNIQUE);
        g_autoptr(GError) error = nullptr;
        if (!g_application_register(app, nullptr, &error)) {
            g_object_unref(app);
            return static_cast<GApplication*>(nullptr);
        }
        return app;
    }();
    return own;
}

void show(const json& payment) {
    if (any_window_active()) return;
    GApplication* application = notifying_application();
    if (application == nullptr) return;
    const node::PaymentNotice notice = node::payment_notice(payment);
    g_autoptr(GNotification) notification = g_notification_new(notice.title.c_str());
    g_notification_set_body(notification, notice.body.c_str());
    // One notice per payment: a repeated event replaces its notice instead of adding one.
    const std::string id = "payment-" + payment.value("paymentHash", std::string());
    g_application_send_notification(application, id.c_str(), notification);
}

}  // namespace

void notify_payment_received(const json& payment) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, +[](gpointer data) -> gboolean {
        try {
            show(*static_cast<json*>(data));
        } catch (...) {
            // A malformed payment record shows no notice; it must not unwind through GLib.
        }
        return G_SOURCE_REMOVE;
    }, new json(payment), +[](gpointer data) { delete static_cast<json*>(data); });
}

}  // namespace qv::host
