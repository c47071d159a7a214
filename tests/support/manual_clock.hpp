#pragma once
// A clock that moves only when the test moves it. It becomes the core's process-wide clock while it
// lives, so time-driven code can be tested without sleeping; the previous clock comes back afterwards.

#include <atomic>
#include <chrono>

#include "core/corvane/foundation/time.hpp"

namespace corvane::test {

class ManualClock : public Clock {
public:
    explicit ManualClock(std::chrono::microseconds since_epoch) : now_(since_epoch.count())
    {
        previous_ = Clock::install(this);
    }
    ~ManualClock() override { Clock::install(previous_); }
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    std::chrono::microseconds now_since_epoch() const override
    {
        return std::chrono::microseconds(now_.load(std::memory_order_relaxed));
    }

    void set(std::chrono::microseconds since_epoch) { now_.store(since_epoch.count(), std::memory_order_relaxed); }
    void advance(std::chrono::microseconds by) { now_.fetch_add(by.count(), std::memory_order_relaxed); }

private:
    std::atomic<std::chrono::microseconds::rep> now_;
    const Clock* previous_ = nullptr;
};

}  // namespace corvane::test
