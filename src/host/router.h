// Message routing between the pages and the program: page messages go to the command
// dispatcher, to every page as an event, or to the window operations; answers and events
// go back to the pages, events batched per page and drained once per turn of the main loop.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "bridge/call_timings.h"
#include "bridge/dispatcher.h"
#include "host/app_window.h"
#include "host/panels.h"
#include "host/shell.h"
#include "host/web_view.h"

namespace qv::host {

// The main loop's queue. One idle callback drains everything posted so far, then calls
// `after_drain` (the pages' outboxes are flushed there), so a burst of events costs one
// script evaluation per page.
class GlibMainLoop final : public MainLoop {
public:
    explicit GlibMainLoop(std::function<void()> after_drain) : after_drain_(std::move(after_drain)) {}
    void post(std::function<void()> work) override;

private:
    static gboolean drain(gpointer data);

    std::function<void()> after_drain_;
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    bool scheduled_ = false;
};

// Sends the events waiting for a window's page, if its bridge can take them now.
void flush_events(AppWindow& window);

class Router {
public:
    Router(const AppContext& context, WindowList& windows, Panels& panels, CallTimings& timings)
        : context_(context), windows_(windows), panels_(panels), timings_(timings) {}
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    void set_dispatcher(Dispatcher* dispatcher) { dispatcher_ = dispatcher; }

    // A message from the transport of the window `window_id`. A malformed message, or one
    // from a document that is not the program's own, is dropped; its reply then answers an
    // empty text, which the transport ignores.
    void handle_message(int window_id, std::string_view text, std::shared_ptr<MessageReply> reply);

    // Queues an event for every page; it goes out at the next flush.
    void broadcast(const std::string& name, const json& payload);
    void flush_all();

private:
    // Answers a call. Events the page is still owed go first, so a task's events always
    // arrive before its answer.
    void answer(int window_id, MessageReply& reply, std::int64_t call_id, Result result);
    Result window_operation(AppWindow& window, const WindowMessage& message);

    const AppContext& context_;
    WindowList& windows_;
    Panels& panels_;
    CallTimings& timings_;
    Dispatcher* dispatcher_ = nullptr;
    bool load_announced_ = false;
};

}  // namespace qv::host
