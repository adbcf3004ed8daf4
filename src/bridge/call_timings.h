// How long the program itself spent on each page call, from the message's arrival to its
// answer, on a monotonic clock. Kept only in automation runs, for the bridge benchmark's
// per-call figures; the page's share of a call is measured there in bulk.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace qv {

class CallTimings {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kMaxKept = 200000;

    void record(Clock::duration spent) {
        std::lock_guard lock(mutex_);
        if (micros_.size() < kMaxKept) {
            micros_.push_back(std::chrono::duration<double, std::micro>(spent).count());
        }
    }

    // Everything recorded since the last call, in microseconds, oldest first.
    std::vector<double> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(micros_, {});
    }

private:
    std::mutex mutex_;
    std::vector<double> micros_;
};

}  // namespace qv
