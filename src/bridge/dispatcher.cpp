#include "bridge/dispatcher.h"

#include <chrono>
#include <memory>
#include <thread>

namespace qv {

TaskRunner::TaskRunner() : state_(std::make_shared<State>()) {}

TaskRunner::~TaskRunner() {
    // Idle workers leave at once; busy ones finish their task and then leave. They are
    // detached so that a slow network call never keeps the program from quitting.
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->tasks.clear();
    state_->wake.notify_all();
}

void TaskRunner::submit(std::function<void()> task) {
    std::lock_guard lock(state_->mutex);
    state_->tasks.push_back(std::move(task));
    if (state_->idle > 0) {
        state_->wake.notify_one();
        return;
    }
    std::thread([state = state_] { work(state); }).detach();
}

void TaskRunner::work(const std::shared_ptr<State>& state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        if (state->tasks.empty()) {
            ++state->idle;
            state->wake.wait_for(lock, std::chrono::seconds(30),
                                 [&] { return state->stopping || !state->tasks.empty(); });
            --state->idle;
            if (state->tasks.empty()) return;
        }
        auto task = std::move(state->tasks.front());
        state->tasks.pop_front();
        lock.unlock();
        task();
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
    runner_.submit([this, command, args = std::move(*decoded), reply = std::move(reply)]() mutable {
        CallContext context{events_};
        auto result = std::make_shared<Result>(run_guarded(*command, args, context));
        loop_.post([reply = std::move(reply), result] { reply(std::move(*result)); });
    });
}

}  // namespace qv
