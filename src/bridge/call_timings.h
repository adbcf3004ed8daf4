// When each page call arrived and how long the program itself spent on it, from the
// message's arrival to its answer, on a monotonic clock. Kept only in automation runs, for
// the bridge benchmark's per-call figures: with calls made back to back, the interval
// between two arrivals is one whole round trip.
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

    struct Stamp {
        double arrived_micros;  // since the clock's epoch
        double spent_micros;
    };

    void record(Clock::time_point arrived, Clock::time_point answered) {
        std::lock_guard lock(mutex_);
        if (stamps_.size() < kMaxKept) {
            stamps_.push_back({std::chrono::duration<double, std::micro>(arrived.time_since_epoch()).count(),
                               std::chrono::duration<double, std::micro>(answered - arrived).count()});
        }
    }

    // Everything recorded since the last call, oldest first.
    std::vector<Stamp> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(stamps_, {});
    }

private:
    std::mutex mutex_;
    std::vector<Stamp> stamps_;
};

}  // namespace qv
