#pragma once
// A clock that moves only when the test moves it. It starts at 2025-01-01T00:00:00Z and has no timer
// thread: `advance` walks the due deadlines in order; at each one it sets the time, starts what is
// due (a timer's block, or the end of a timed wait) and waits until that work has returned or parked
// in a wait of its own, so whatever the work schedules inside the window fires in the same call.
// What the work takes part in: timers it sets that are already due, and waiters it wakes through a
// Semaphore (they run on until they return or park again). A block queued behind a parked block counts
// as parked. Work the event only queues with `async` is not waited for; `settle` waits for that.
// Call `advance`, `advanceTo` and `settle` from the test's thread, never from a queue, holding no lock
// that queued work may need.

#include <memory>
#include <mutex>

#include "platform/dispatch/clock.hpp"

namespace platform::testing {

class ManualClock : public dispatch::Clock {
public:
    // 2025-01-01T00:00:00Z.
    static constexpr dispatch::WallTime kStart{std::chrono::seconds(1'735'689'600)};
    // What `now()` reads at the start: far enough from zero that no deadline looks unset.
    static constexpr dispatch::Time kOrigin{std::chrono::hours(1000)};

    ManualClock();
    ~ManualClock() override;

    dispatch::Time now() const override;
    dispatch::WallTime wallNow() const override;
    bool isManual() const override { return true; }
    std::shared_ptr<dispatch::Alarm> setAlarm(dispatch::Time deadline, AlarmFunction fire) override;
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, dispatch::Time deadline,
                   const std::function<bool()>& ready) override;

    void advance(dispatch::Duration d);
    void advanceTo(dispatch::Time t);
    // Waits until every queue is idle or parked in a wait.
    void settle();
    // How many threads are parked in a timed wait on this clock: lets a test move the clock only once
    // the waiter it means to time out has set its deadline.
    std::size_t timedWaits() const;
    // Ends the clock's life as a clock: timed waits end now (as if their deadline had come), pending
    // alarms are dropped, and later waits and alarms are due at once. The sandbox calls it after
    // putting the previous clock back, so that no thread stays parked on a clock nobody moves.
    void retire();

private:
    struct State;
    class EntryAlarm;

    // Shared with the alarms, which may outlive the clock.
    const std::shared_ptr<State> state_;
};

}  // namespace platform::testing
