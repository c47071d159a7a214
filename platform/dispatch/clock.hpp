#pragma once
// Time for the platform, the extension and the agent. Every delay, deadline and timestamp they use is
// read from one process-wide Clock: the system clock in programs, a manual clock in tests. The clock
// also carries out what depends on time: it fires the alarms behind `after` and timers and it ends
// timed waits, so a test that installs its own clock controls all of them at once.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace platform::dispatch {

// A monotonic instant: what `Clock::now()` returns and what deadlines are made of.
using Time = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;
// A calendar instant, for timestamps that people read.
using WallTime = std::chrono::system_clock::time_point;

// The deadline that never comes: a wait on it lasts until it is satisfied.
inline constexpr Time kForever = Time::max();

// A duration given in seconds as a floating-point number, the way the callers count time. Negative
// values and NaN count as 0; values too large for a Duration saturate.
Duration seconds(double s);

class Activity;

// A pending call of a clock alarm; see `Clock::setAlarm`.
class Alarm {
public:
    virtual ~Alarm() = default;
    // The alarm does not call its function once this returns (unless it was already calling it).
    virtual void cancel() = 0;
};

class Clock {
public:
    virtual ~Clock() = default;

    // Monotonic now. Callable on any thread.
    virtual Time now() const = 0;
    // Calendar now. Callable on any thread.
    virtual WallTime wallNow() const = 0;
    // True for a clock that moves only when a test moves it.
    virtual bool isManual() const = 0;

    // The two services the dispatch layer builds its timers and waits on; other code uses `after`,
    // `Timer` and `Semaphore` instead.
    //
    // Calls `fire` once when the clock reaches `deadline`, on a thread of the clock's own; `fire` only
    // hands work to a queue. Under a manual clock it receives the activity that this work must join so
    // that the clock can wait for it; otherwise null. Returns null without ever calling `fire` when the
    // deadline has already come: the caller then does the work at once.
    using AlarmFunction = std::function<void(const std::shared_ptr<Activity>&)>;
    virtual std::shared_ptr<Alarm> setAlarm(Time deadline, AlarmFunction fire) = 0;

    // Waits on `cv`, with `lock` held by the caller, until `ready()` holds or the deadline comes.
    // Anyone who makes `ready()` true notifies `cv`. Returns `ready()`. The waiting thread counts as
    // parked (detail::ParkScope) while it waits.
    virtual bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Time deadline,
                           const std::function<bool()>& ready) = 0;
};

// The real clock: std::chrono's steady and system clocks; alarms run on the "platform.io" loop.
class SystemClock : public Clock {
public:
    Time now() const override;
    WallTime wallNow() const override;
    bool isManual() const override { return false; }
    std::shared_ptr<Alarm> setAlarm(Time deadline, AlarmFunction fire) override;
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Time deadline,
                   const std::function<bool()>& ready) override;
};

// The process-wide clock: the one installed last, else a SystemClock. Callable on any thread; the
// returned pointer keeps the clock alive while the caller uses it.
std::shared_ptr<Clock> clock();
// Installs `clock` (null restores the system clock) and returns the clock that was installed before.
std::shared_ptr<Clock> installClock(std::shared_ptr<Clock> clock);

// Shorthands for the installed clock.
Time now();
WallTime wallNow();

// `base` moved by `d`: kForever stays kForever, and a sum beyond the range saturates to kForever.
Time time(Time base, Duration d);
// The installed clock's now moved by `d`.
Time time(Duration d);

}  // namespace platform::dispatch
