// One dedicated thread that runs jobs one after another, in the order they were handed in,
// with a limit on how long a caller waits for its job's answer.
//
// The desktop keyring is reached this way: its calls can wait on an unlock prompt (another
// process on Linux) or on a Secret Service that never answers. They must neither block the
// main loop nor overtake each other (a value that was set must be seen by the next read),
// and a caller must get an answer after the limit even when the store never returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qv {

class SerialWorker {
public:
    // Why a call got no answer from its job.
    enum class Failure { TimedOut, NoThread };

    SerialWorker() : state_(std::make_shared<State>()) {}
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;
    ~SerialWorker();

    // The answer of one job, to be waited for with a limit.
    template <typename T>
    class Ticket {
    public:
        // Waits at most `limit` for the job's answer; nullopt when it has not come. A job
        // that overruns its limit still runs to its end later (the store may finish the
        // write), but its answer is dropped.
        std::optional<T> wait(std::chrono::milliseconds limit) {
            std::unique_lock lock(mutex_);
            if (!done_.wait_for(lock, limit, [&] { return value_.has_value(); })) return std::nullopt;
            return std::move(value_);
        }

        // Gives the answer; the first one given counts.
        void fulfil(T value) {
            std::lock_guard lock(mutex_);
            if (value_.has_value()) return;
            value_.emplace(std::move(value));
            done_.notify_all();
        }

    private:
        std::mutex mutex_;
        std::condition_variable done_;
        std::optional<T> value_;
    };

    // Queues `job` behind every job handed in before it and returns at once; its answer
    // goes to `ticket`. Fails only when the worker's thread cannot be started.
    template <typename T>
    bool submit(std::shared_ptr<Ticket<T>> ticket, std::function<T()> job) {
        return enqueue([ticket = std::move(ticket), job = std::move(job)] { ticket->fulfil(job()); });
    }

    // Runs `job` after the jobs before it and waits at most `limit` for its answer.
    template <typename T>
    std::expected<T, Failure> call(std::function<T()> job, std::chrono::milliseconds limit) {
        auto ticket = std::make_shared<Ticket<T>>();
        if (!submit<T>(ticket, std::move(job))) return std::unexpected(Failure::NoThread);
        auto value = ticket->wait(limit);
        if (!value) return std::unexpected(Failure::TimedOut);
        return std::move(*value);
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> jobs;
        bool started = false;
        bool stopping = false;
    };
    // Starts the thread at the first job; false when the system refuses a thread.
    bool enqueue(std::function<void()> job);
    static void run(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
};

}  // namespace qv
