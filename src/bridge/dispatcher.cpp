#include "bridge/dispatcher.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <system_error>
#include <thread>

namespace qv {

namespace {

constexpr const char* kNoThreadText =
    "The program could not start a worker thread for this call: the system refused a new thread";

bool start_std_thread(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace

TaskRunner::TaskRunner(std::size_t max_workers) : TaskRunner(Options{.max_workers = max_workers}) {}

TaskRunner::TaskRunner(Options options) : state_(std::make_shared<State>()) {
    if (options.max_workers == 0) options.max_workers = 1;
    if (!options.start_thread) options.start_thread = start_std_thread;
    state_->options = std::move(options);
}

TaskRunner::~TaskRunner() {
    // Idle workers leave at once; busy ones finish their task and then leave. They are
    // detached so that a slow network call never keeps the program from quitting.
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->tasks.clear();
    state_->wake.notify_all();
}

std::expected<void, std::string> TaskRunner::submit(std::function<void()> run) {
    auto task = std::make_shared<Task>(Task{std::move(run)});
    bool start_worker = false;
    {
        std::lock_guard lock(state_->mutex);
        state_->tasks.push_back(task);
        // Every queued task needs a waiting worker of its own; a worker that was woken for
        // an earlier task still counts as idle until it has taken that task, so comparing
        // with the queue's length never hands two tasks to one worker.
        if (state_->idle >= state_->tasks.size()) {
            state_->wake.notify_one();
        } else if (state_->workers < state_->options.max_workers) {
            ++state_->workers;
            start_worker = true;
        }
    }
    if (!start_worker) return {};
    // The thread is made outside the lock, so a slow start never holds up other callers.
    if (state_->options.start_thread([state = state_] { work(state); })) return {};

    std::lock_guard lock(state_->mutex);
    --state_->workers;
    auto& tasks = state_->tasks;
    auto it = std::find(tasks.begin(), tasks.end(), task);
    if (it == tasks.end()) return {};  // another worker has taken it meanwhile
    tasks.erase(it);
    return std::unexpected(std::string(kNoThreadText));
}

void TaskRunner::work(const std::shared_ptr<State>& state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        if (state->tasks.empty()) {
            ++state->idle;
            state->wake.wait_for(lock, std::chrono::seconds(state->options.idle_seconds),
                                 [&] { return state->stopping || !state->tasks.empty(); });
            --state->idle;
            if (state->tasks.empty()) {
                --state->workers;
                return;
            }
        }
        auto task = std::move(state->tasks.front());
        state->tasks.pop_front();
        lock.unlock();
        task->run();
        task.reset();
        lock.lock();
    }
}

void PostingEmitter::emit(std::string_view name, json payload) {
    loop_.post([deliver = deliver_, name = std::string(name), payload = std::move(payload)] {
        deliver(name, payload);
    });
}

void Dispatcher::dispatch(std::string_view name, const json& args, Reply reply) {
    const Command* command = table_.find(name);
    if (command == nullptr) {
        reply(std::unexpected(unknown_command_text(name)));
        return;
    }
    auto decoded = decode_arguments(*command, args);
    if (!decoded) {
        reply(std::unexpected(decoded.error()));
        return;
    }
    if (command->mode == Mode::Sync) {
        CallContext context{events_};
        reply(run_guarded(*command, *decoded, context));
        return;
    }
    // The reply stays here, on the main thread; the worker posts only its result. A reply
    // holds the page's reply object, which must not be let go on another thread, and a
    // worker that held a copy could drop the last reference after the main loop had run.
    const std::uint64_t reply_id = next_reply_id_++;
    pending_.emplace(reply_id, std::move(reply));
    if (command->mode == Mode::Ordered) {
        // A worker of the pool waits for the answer with the command's limit, while the job
        // joins the ordered queue here, on the main thread, so calls keep the order the page
        // made them in. When the limit runs out first the job is given up: it never starts
        // if it had not, and a running one reports its outcome through the command's
        // late_outcome instead of the reply.
        auto ticket = std::make_shared<SerialWorker::Ticket<Result>>();
        auto waiting = runner_.submit([this, command, ticket, reply_id] {
            auto answer = ticket->wait(command->limit);
            post_answer(reply_id, answer ? std::move(*answer) : Result(std::unexpected(command->limit_text)));
        });
        if (!waiting) {
            answer(reply_id, std::unexpected(waiting.error()));
            return;
        }
        auto shared_args = std::make_shared<const json>(std::move(*decoded));
        SerialWorker::LateOutcome<Result> late;
        if (command->late_outcome) {
            late = [this, command, shared_args](Result result) {
                command->late_outcome(*shared_args, result, events_);
            };
        }
        const bool queued = ordered_.submit<Result>(
            ticket,
            [this, command, shared_args](std::stop_token stop) {
                CallContext context{events_, std::move(stop)};
                return run_guarded(*command, *shared_args, context);
            },
            std::move(late));
        if (!queued) ticket->fulfil(std::unexpected(std::string(kNoThreadText)));
        return;
    }
    auto submitted = runner_.submit([this, command, args = std::move(*decoded), reply_id]() mutable {
        CallContext context{events_};
        post_answer(reply_id, run_guarded(*command, args, context));
    });
    if (!submitted) answer(reply_id, std::unexpected(submitted.error()));
}

void Dispatcher::post_answer(std::uint64_t reply_id, Result result) {
    auto shared = std::make_shared<Result>(std::move(result));
    loop_.post([this, reply_id, shared] { answer(reply_id, std::move(*shared)); });
}

void Dispatcher::answer(std::uint64_t reply_id, Result result) {
    auto node = pending_.extract(reply_id);
    if (node.empty()) return;
    Reply reply = std::move(node.mapped());
    reply(std::move(result));
}

}  // namespace qv
