#include "bridge/serial_worker.h"

#include <system_error>
#include <thread>

namespace qv {

SerialWorker::~SerialWorker() {
    // The thread is detached: a job stuck in the store must not keep the program from
    // quitting. It leaves once its current job returns.
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->jobs.clear();
    state_->wake.notify_all();
}

bool SerialWorker::enqueue(std::function<void()> job) {
    bool start = false;
    {
        std::lock_guard lock(state_->mutex);
        state_->jobs.push_back(std::move(job));
        if (!state_->started) {
            state_->started = true;
            start = true;
        } else {
            state_->wake.notify_one();
        }
    }
    if (!start) return true;
    try {
        std::thread([state = state_] { run(state); }).detach();
        return true;
    } catch (const std::system_error&) {
        std::lock_guard lock(state_->mutex);
        state_->started = false;
        state_->jobs.clear();
        return false;
    }
}

void SerialWorker::run(const std::shared_ptr<State>& state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->wake.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
        if (state->stopping) return;
        auto job = std::move(state->jobs.front());
        state->jobs.pop_front();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
    }
}

}  // namespace qv
