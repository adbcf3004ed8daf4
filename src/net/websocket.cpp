#include "net/websocket.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <mutex>

#include "os/crypto.h"

namespace qv::net {

std::chrono::milliseconds Backoff::delay(int failures) const {
    auto wait = first;
    for (int i = 1; i < failures && wait < most; ++i) wait *= 2;
    return std::min(wait, most);
}

// Everything that lives on the socket's thread. Only that thread touches the GLib and
// libsoup objects; other threads reach it through its main context.
struct KeptWebSocket::Loop {
    Hooks hooks;
    Backoff backoff;
    std::atomic<bool>* connected = nullptr;
    GMainContext* context = nullptr;
    GMainLoop* main_loop = nullptr;
    SoupSession* session = nullptr;
    SoupWebsocketConnection* connection = nullptr;
    GCancellable* cancellable = nullptr;
    GSource* timer = nullptr;
    int failures = 0;
    gint64 opened_at = 0;
    bool stopping = false;

    // A connection that stayed open this long counts as a success: the next loss starts
    // the back-off anew.
    static constexpr gint64 kSteadyUs = 10 * G_USEC_PER_SEC;
    // An attempt that has not connected by then is given up and tried again later.
    static constexpr guint kConnectLimitMs = 15000;

    void schedule(std::chrono::milliseconds wait) {
        if (stopping) return;
        clear_timer();
        timer = g_timeout_source_new(static_cast<guint>(wait.count()));
        g_source_set_callback(timer, +[](gpointer data) -> gboolean {
            auto* self = static_cast<Loop*>(data);
            g_source_unref(self->timer);
            self->timer = nullptr;
            self->attempt();
            return G_SOURCE_REMOVE;
        }, this, nullptr);
        g_source_attach(timer, context);
    }

    void clear_timer() {
        if (timer == nullptr) return;
        g_source_destroy(timer);
        g_source_unref(timer);
        timer = nullptr;
    }

    void retry_later() { schedule(backoff.delay(++failures)); }

    void attempt() {
        if (stopping) return;
        std::expected<WebSocketRequest, std::string> request = std::unexpected("no request");
        try {
            request = hooks.prepare();
        } catch (...) {
            request = std::unexpected("the request could not be prepared");
        }
        if (!request) return retry_later();
        SoupMessage* message = soup_message_new("GET", request->url.c_str());
        if (message == nullptr) return retry_later();
        SoupMessageHeaders* headers = soup_message_get_request_headers(message);
        for (const auto& [name, value] : request->headers) {
            soup_message_headers_replace(headers, name.c_str(), value.c_str());
        }
        if (request->basic_auth) {
            const auto& [user, password] = *request->basic_auth;
            const std::string value = "Basic " + os::base64(os::bytes_of(user + ":" + password));
            soup_message_headers_replace(headers, "Authorization", value.c_str());
        }
        std::vector<char*> protocols;
        for (auto& protocol : request->protocols) protocols.push_back(protocol.data());
        protocols.push_back(nullptr);

        cancellable = g_cancellable_new();
        // The attempt's own time limit: the session has none, so a kept connection is never
        // cut for being quiet.
        GSource* limit = g_timeout_source_new(kConnectLimitMs);
        g_source_set_callback(limit, +[](gpointer data) -> gboolean {
            g_cancellable_cancel(static_cast<GCancellable*>(data));
            return G_SOURCE_REMOVE;
        }, g_object_ref(cancellable), g_object_unref);
        g_source_attach(limit, context);
        soup_session_websocket_connect_async(
            session, message, nullptr, request->protocols.empty() ? nullptr : protocols.data(),
            G_PRIORITY_DEFAULT, cancellable,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                auto* self = static_cast<Loop*>(data);
                GError* error = nullptr;
                SoupWebsocketConnection* opened =
                    soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &error);
                self->connected_or_failed(opened, error);
                if (error != nullptr) g_error_free(error);
            },
            this);
        g_object_unref(message);
        // The limit ends with the attempt either way; a late cancel does no harm.
        g_source_unref(limit);
    }

    void connected_or_failed(SoupWebsocketConnection* opened, GError* error) {
        g_clear_object(&cancellable);
        if (opened == nullptr) {
            const std::string why = error != nullptr ? error->message : "the connection failed";
            if (hooks.on_state) hooks.on_state(false, why);
            if (!stopping) retry_later();
            return;
        }
        if (stopping) {
            soup_websocket_connection_close(opened, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
            g_object_unref(opened);
            return;
        }
        connection = opened;
        opened_at = g_get_monotonic_time();
        g_signal_connect(connection, "message", G_CALLBACK(+[](SoupWebsocketConnection*, gint type,
                                                                 GBytes* bytes, gpointer data) {
            if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
            auto* self = static_cast<Loop*>(data);
            gsize size = 0;
            const auto* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
            try {
                self->hooks.on_text(std::string(text == nullptr ? "" : text, size));
            } catch (...) {
                // A fault in the reader must not unwind through GLib.
            }
        }), this);
        g_signal_connect(connection, "closed", G_CALLBACK(+[](SoupWebsocketConnection*, gpointer data) {
            static_cast<Loop*>(data)->lost("the connection closed");
        }), this);
        connected->store(true);
        if (hooks.on_state) hooks.on_state(true, "");
    }

    void lost(const std::string& why) {
        if (connection == nullptr) return;
        const bool steady = g_get_monotonic_time() - opened_at >= kSteadyUs;
        g_signal_handlers_disconnect_by_data(connection, this);
        // Let go of the connection once its "closed" signal has returned.
        GSource* release = g_idle_source_new();
        g_source_set_callback(release, +[](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, connection,
                              g_object_unref);
        g_source_attach(release, context);
        g_source_unref(release);
        connection = nullptr;
        connected->store(false);
        if (hooks.on_state) hooks.on_state(false, why);
        if (steady) failures = 0;
        if (!stopping) retry_later();
    }

    void run() {
        g_main_context_push_thread_default(context);
        // No time limit of the session's own: the connect attempt has one, and an open
        // connection may stay quiet between the peer's pings.
        session = soup_session_new_with_options("timeout", 0u, "idle-timeout", 0u, nullptr);
        attempt();
        g_main_loop_run(main_loop);
        stopping = true;
        clear_timer();
        if (cancellable != nullptr) g_cancellable_cancel(cancellable);
        if (connection != nullptr) {
            g_signal_handlers_disconnect_by_data(connection, this);
            soup_websocket_connection_close(connection, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
            g_clear_object(&connection);
        }
        // Let a cancelled attempt finish on this context before the session goes.
        while (cancellable != nullptr) g_main_context_iteration(context, TRUE);
        g_clear_object(&session);
        connected->store(false);
        g_main_context_pop_thread_default(context);
    }
};

KeptWebSocket::KeptWebSocket(Hooks hooks, Backoff backoff) : loop_(std::make_shared<Loop>()) {
    loop_->hooks = std::move(hooks);
    loop_->backoff = backoff;
    loop_->connected = &connected_;
    loop_->context = g_main_context_new();
    loop_->main_loop = g_main_loop_new(loop_->context, FALSE);
}

KeptWebSocket::~KeptWebSocket() {
    if (thread_.joinable()) {
        g_main_context_invoke(loop_->context, +[](gpointer data) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
        }, loop_->main_loop);
        thread_.join();
    }
    g_main_loop_unref(loop_->main_loop);
    g_main_context_unref(loop_->context);
}

void KeptWebSocket::start() {
    if (thread_.joinable()) return;
    thread_ = std::thread([loop = loop_] { loop->run(); });
}

bool KeptWebSocket::send_text(std::string text) {
    if (!connected_.load()) return false;
    struct Job {
        std::shared_ptr<Loop> loop;
        std::string text;
    };
    g_main_context_invoke_full(loop_->context, G_PRIORITY_DEFAULT, +[](gpointer data) -> gboolean {
        auto* job = static_cast<Job*>(data);
        if (job->loop->connection != nullptr &&
            soup_websocket_connection_get_state(job->loop->connection) == SOUP_WEBSOCKET_STATE_OPEN) {
            soup_websocket_connection_send_text(job->loop->connection, job->text.c_str());
        }
        return G_SOURCE_REMOVE;
    }, new Job{loop_, std::move(text)}, +[](gpointer data) { delete static_cast<Job*>(data); });
    return true;
}

}  // namespace qv::net
