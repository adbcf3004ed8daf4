// Runs commands by name: synchronous ones on the calling (main) thread, asynchronous ones
// on worker threads, and hands every answer back to the main loop.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "bridge/command_table.h"
#include "bridge/serial_worker.h"

namespace qv {

// The main loop's work queue. Work posted from one thread runs in the order it was posted.
class MainLoop {
public:
    virtual ~MainLoop() = default;
    virtual void post(std::function<void()> work) = 0;
};

// A pool of worker threads in which a ready task never waits while another task runs: a
// task goes to an idle worker only when there is one idle worker for every queued task,
// otherwise a new worker is started (a streamed answer can hold a worker for minutes).
// Idle workers end after a while. Only at the cap do tasks wait for a worker to finish.
class TaskRunner {
public:
    static constexpr std::size_t kDefaultMaxWorkers = 64;

    explicit TaskRunner(std::size_t max_workers = kDefaultMaxWorkers);
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;
    ~TaskRunner();

    // Queues the task. Fails with a text, and drops the task, when no worker can take it
    // because a thread could not be started.
    std::expected<void, std::string> submit(std::function<void()> task);

    // For tests: how long an idle worker waits for work before it ends, and a stand-in for
    // starting a thread, to see what happens when the system refuses one.
    struct Options {
        std::size_t max_workers = kDefaultMaxWorkers;
        int idle_seconds = 30;
        std::function<bool(std::function<void()>)> start_thread = {};  // empty: std::thread
    };
    explicit TaskRunner(Options options);

private:
    struct Task {
        std::function<void()> run;
    };
    // Shared with the workers, which are detached and may outlive the runner.
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::shared_ptr<Task>> tasks;
        std::size_t idle = 0;     // workers waiting for work
        std::size_t workers = 0;  // workers alive, idle or busy
        bool stopping = false;
        Options options;
    };
    static void work(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
};

// Hands events to the main loop, where `deliver` passes them to the pages. Because events
// and replies share the main loop's queue, a task's events arrive before its reply.
class PostingEmitter final : public EventEmitter {
public:
    using Deliver = std::function<void(const std::string& name, const json& payload)>;
    using WindowOpen = std::function<bool(std::string_view label)>;
    PostingEmitter(MainLoop& loop, Deliver deliver, WindowOpen window_open = {})
        : loop_(loop), deliver_(std::move(deliver)), window_open_(std::move(window_open)) {}
    void emit(std::string_view name, json payload) override;
    bool window_open(std::string_view label) const override {
        return !window_open_ || window_open_(label);
    }

private:
    MainLoop& loop_;
    Deliver deliver_;
    WindowOpen window_open_;
};

// The dispatcher must outlive the tasks it starts: the program keeps it until the process
// ends, tests until their calls have answered.
class Dispatcher {
public:
    using Reply = std::function<void(Result)>;

    Dispatcher(const CommandTable& table, MainLoop& loop, EventEmitter& events,
               TaskRunner::Options options = {})
        : table_(table), loop_(loop), events_(events), runner_(std::move(options)) {}

    // Called on the main thread. `reply` is called exactly once, on the main thread:
    // at once for unknown names, argument errors, synchronous commands and a task that
    // could not be started, through the main loop for asynchronous and ordered ones. It
    // never leaves the main thread, so what it captures is released there too.
    void dispatch(std::string_view name, const json& args, Reply reply);

private:
    // Worker side: hands a task's result to the main loop.
    void post_answer(std::uint64_t reply_id, Result result);
    // Main thread: calls the waiting reply once and lets it go there.
    void answer(std::uint64_t reply_id, Result result);

    const CommandTable& table_;
    MainLoop& loop_;
    EventEmitter& events_;
    // Replies of calls still running, touched on the main thread only.
    std::uint64_t next_reply_id_ = 0;
    std::unordered_map<std::uint64_t, Reply> pending_;
    TaskRunner runner_;
    SerialWorker ordered_;
};

}  // namespace qv
