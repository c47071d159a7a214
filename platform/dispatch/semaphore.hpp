#pragma once
// A counting semaphore whose timed waits follow the installed clock: under a manual clock a wait ends
// exactly when the test moves the clock to its deadline, and a waiting block does not hold the test up.
// A signal that wakes a waiter counts as work under way until the waiter has taken its unit, and a
// signal sent by work a manual clock waits for hands that participation to the waiter; so a clock
// event that answers a waiting block includes the block's continuation, and `settle` does not return
// between the signal and the wake-up.
// Shared between a waiter and late signallers through a shared_ptr, so a reply that comes after the
// waiter gave up signals harmlessly.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/dispatch/clock.hpp"

namespace platform::dispatch {

class Activity;

class Semaphore {
public:
    explicit Semaphore(long value = 0) : value_(value) {}
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Adds one unit and wakes a waiter. Returns true when a thread was waiting.
    bool signal();
    // Takes one unit, waiting until `deadline` (kForever: without limit). False when the deadline came
    // first; the count is then unchanged.
    bool wait(Time deadline = kForever);

private:
    void takeLocked();

    std::mutex mutex_;
    std::condition_variable cv_;
    long value_;
    long waiters_ = 0;
    // One per signal that found a waiter and whose unit nobody has taken yet: the participation it
    // hands over (may be null).
    std::deque<std::shared_ptr<Activity>> wakeups_;
};

}  // namespace platform::dispatch
