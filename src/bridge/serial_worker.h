// One dedicated thread that runs jobs one after another, in the order they were handed in,
// with a limit on how long a caller waits for its job's answer.
//
// The desktop keyring is reached this way: its calls can wait on an unlock prompt (another
// process on Linux) or on a Secret Service that never answers. They must neither block the
// main loop nor overtake each other (a value that was set must be seen by the next read),
// and a caller must get an answer after the limit even when the store never returns. A
// caller that got "no answer" has rolled back already, so a job it gave up must not act
// behind its back: it never starts if it had not, and it leaves out what it had not begun.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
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

    // The answer of one job, to be waited for with a limit. A caller that stops waiting
    // gives the job up: a job not yet started then never starts, and one already running
    // is asked to stop before any step it has not begun and hands its outcome elsewhere.
    template <typename T>
    class Ticket {
    public:
        // Waits at most `limit` for the job's answer; nullopt when it has not come, and the
        // job is given up from then on.
        std::optional<T> wait(std::chrono::milliseconds limit) {
            std::unique_lock lock(mutex_);
            if (done_.wait_for(lock, limit, [&] { return value_.has_value(); })) return std::move(value_);
            given_up_ = true;
            stop_.request_stop();
            return std::nullopt;
        }

        // The job's side: whether it may start. False once its caller has given up.
        bool begin() {
            std::lock_guard lock(mutex_);
            return !given_up_;
        }

        // The job's side: gives the answer and tells whether the caller took it. When the
        // caller had given up, `value` is left as it was, for the job to report late.
        bool fulfil(T& value) {
            std::lock_guard lock(mutex_);
            if (given_up_ || value_.has_value()) return false;
            value_.emplace(std::move(value));
            done_.notify_all();
            return true;
        }
        bool fulfil(T&& value) { return fulfil(value); }

        // Asks a running job to leave out its remaining steps once the caller has given up.
        std::stop_token stop_token() const { return stop_.get_token(); }

    private:
        std::mutex mutex_;
        std::condition_variable done_;
        std::optional<T> value_;
        bool given_up_ = false;
        std::stop_source stop_;
    };

    // What becomes of an answer that came after its caller had given up.
    template <typename T>
    using LateOutcome = std::function<void(T)>;

    // Queues `job` behind every job handed in before it and returns at once; its answer
    // goes to `ticket`. A job whose ticket was given up before its turn is dropped without
    // running; one whose ticket is given up while it runs hands its answer to `late`.
    // Fails only when the worker's thread cannot be started.
    template <typename T>
    bool submit(std::shared_ptr<Ticket<T>> ticket, std::function<T(std::stop_token)> job,
                LateOutcome<T> late = {}) {
        return enqueue([ticket = std::move(ticket), job = std::move(job), late = std::move(late)] {
            if (!ticket->begin()) return;
            T value = job(ticket->stop_token());
            if (!ticket->fulfil(value) && late) late(std::move(value));
        });
    }

    // Runs `job` after the jobs before it and waits at most `limit` for its answer.
    template <typename T>
    std::expected<T, Failure> call(std::function<T(std::stop_token)> job, std::chrono::milliseconds limit,
                                   LateOutcome<T> late = {}) {
        auto ticket = std::make_shared<Ticket<T>>();
        if (!submit<T>(ticket, std::move(job), std::move(late))) return std::unexpected(Failure::NoThread);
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
