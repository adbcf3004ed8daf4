#include "host/router.h"

#include <cstdio>

#include "bridge/page_message.h"
#include "bridge/page_script.h"
#include "bridge/window_operation.h"
#include "config.h"

namespace qv::host {

void GlibMainLoop::post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
    if (scheduled_) return;
    scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &GlibMainLoop::drain, this, nullptr);
}

gboolean GlibMainLoop::drain(gpointer data) {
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

void flush_events(AppWindow& window) {
    auto batch = window.outbox.take_batch();
    if (!batch) return;
    // The batch travels as one JSON text; the transport hands it to the page's bridge.
    deliver_events(window.view, json(*batch).dump());
}

void Router::flush_all() {
    windows_.for_each([](AppWindow& window) { flush_events(window); });
}

void Router::broadcast(const std::string& name, const json& payload) {
    const json message = {{"k", "e"}, {"event", name}, {"payload", payload}};
    const std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
    windows_.for_each([&](AppWindow& window) { window.outbox.queue(text); });
}

void Router::answer(int window_id, MessageReply& reply, std::int64_t call_id, Result result) {
    if (AppWindow* window = windows_.find(window_id)) flush_events(*window);
    json message = {{"k", "r"}, {"id", call_id}, {"ok", result.has_value()}};
    message["v"] = result ? std::move(*result) : json(result.error());
    reply.send("[" + message.dump(-1, ' ', false, json::error_handler_t::replace) + "]");
}

Result Router::window_operation(AppWindow& window, const WindowMessage& message) {
    if (auto allowed = check_window_operation(message.op, window.label, message.label, context_.automation);
        !allowed) {
        return std::unexpected(allowed.error());
    }
    switch (message.op) {
        case WindowOp::OpenPanel:
        case WindowOp::ClosePanel:
        case WindowOp::InterceptClose:
        case WindowOp::Destroy:
        case WindowOp::RequestClose:
            return panels_.operation(window, message);
        default:
            return window_geometry_operation(window, message);
    }
}

void Router::handle_message(int window_id, std::string_view text, std::shared_ptr<MessageReply> reply) {
    AppWindow* window = windows_.find(window_id);
    if (window == nullptr) return;
    const bool timed = context_.automation;
    const auto arrived = timed ? CallTimings::Clock::now() : CallTimings::Clock::time_point{};
    auto parsed = parse_bridge_message(text);
    if (!parsed || !is_trusted_page(parsed->sender, context_.allow_dev_server)) return;
    if (auto* invoke = std::get_if<InvokeMessage>(&parsed->message)) {
        const std::int64_t call_id = invoke->id;
        // Only the automation commands are stamped: they are the benchmark's own calls,
        // and the page's start-up calls that happen meanwhile must not mix in.
        const bool stamped = timed && invoke->command.starts_with("automation_");
        dispatcher_->dispatch(invoke->command, invoke->args,
                              [this, window_id, call_id, reply, stamped, arrived](Result result) {
                                  answer(window_id, *reply, call_id, std::move(result));
                                  if (stamped) timings_.record(arrived, CallTimings::Clock::now());
                              });
    } else if (auto* emit = std::get_if<EmitMessage>(&parsed->message)) {
        broadcast(emit->event, emit->payload);
        flush_all();
    } else if (auto* operation = std::get_if<WindowMessage>(&parsed->message)) {
        answer(window_id, *reply, operation->id, window_operation(*window, *operation));
    } else if (std::holds_alternative<ReadyMessage>(parsed->message)) {
        window->outbox.ready();
        flush_events(*window);
        if (window->label == config::kMainWindowLabel) {
            if (context_.announce_load && !load_announced_) {
                load_announced_ = true;
                std::fputs("page-loaded\n", stdout);
                std::fflush(stdout);
            }
            if (context_.exit_on_load) gtk_main_quit();
        }
    }
}

}  // namespace qv::host
