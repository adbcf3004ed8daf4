// A main loop that the test thread pumps by hand, so answers arrive on the test thread the
// way the program's main loop hands them to the page.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>
#include <utility>
#include <string>

#include "bridge/dispatcher.h"

namespace qv::testing {

class ManualLoop final : public MainLoop {
public:
    void post(std::function<void()> work) override {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
        ready_.notify_all();
    }
    // Runs posted work until `done` holds or `limit` passes.
    bool pump_until(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            std::unique_lock lock(mutex_);
            if (!ready_.wait_until(lock, deadline, [&] { return !queue_.empty(); })) return false;
            auto work = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            work();
        }
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
};

// Events a command emits, gathered for the test thread, which the loop wakes for each.
struct LoopRecordedEvents final : EventEmitter {
    explicit LoopRecordedEvents(MainLoop& loop) : loop(loop) {}
    void emit(std::string_view name, json payload) override {
        {
            std::lock_guard lock(mutex);
            events.emplace_back(std::string(name), std::move(payload));
        }
        loop.post([] {});
    }
    std::vector<std::pair<std::string, json>> taken() {
        std::lock_guard lock(mutex);
        return events;
    }
    MainLoop& loop;
    std::mutex mutex;
    std::vector<std::pair<std::string, json>> events;
};

}  // namespace qv::testing
