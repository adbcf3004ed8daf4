// Runs commands by name: synchronous ones on the calling (main) thread, asynchronous ones
// on worker threads, and hands every answer back to the main loop.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "bridge/command_table.h"

namespace qv {

// The main loop's work queue. Work posted from one thread runs in the order it was posted.
class MainLoop {
public:
    virtual ~MainLoop() = default;
    virtual void post(std::function<void()> work) = 0;
};

// A pool of worker threads that grows when every worker is busy (a streamed answer can
// hold a worker for minutes) and lets idle workers end after a while.
class TaskRunner {
public:
    TaskRunner();
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;
    ~TaskRunner();

    void submit(std::function<void()> task);

private:
    // Shared with the workers, which are detached and may outlive the runner.
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> tasks;
        int idle = 0;
        bool stopping = false;
    };
    static void work(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
};

// Hands events to the main loop, where `deliver` passes them to the pages. Because events
// and replies share the main loop's queue, a task's events arrive before its reply.
class PostingEmitter final : public EventEmitter {
public:
    using Deliver = std::function<void(const std::string& name, const json& payload)>;
    PostingEmitter(MainLoop& loop, Deliver deliver) : loop_(loop), deliver_(std::move(deliver)) {}
    void emit(std::string_view name, json payload) override;

private:
    MainLoop& loop_;
    Deliver deliver_;
};

// The dispatcher must outlive the tasks it starts: the program keeps it until the process
// ends, tests until their calls have answered.
class Dispatcher {
public:
    using Reply = std::function<void(Result)>;

    Dispatcher(const CommandTable& table, MainLoop& loop, EventEmitter& events)
        : table_(table), loop_(loop), events_(events) {}

    // Called on the main thread. `reply` is called exactly once, on the main thread:
    // at once for unknown names, argument errors and synchronous commands, through the
    // main loop for asynchronous ones.
    void dispatch(std::string_view name, const json& args, Reply reply);

private:
    const CommandTable& table_;
    MainLoop& loop_;
    EventEmitter& events_;
    TaskRunner runner_;
};

}  // namespace qv
