#pragma once
// Delayed and repeating work on a queue, timed by the installed clock.
//
// `after` runs a block once at a time; `Timer` runs one at a first time and then, optionally, again
// every period. A repeat is due one period after the previous deadline (not after the block ran), so
// a timer keeps its rhythm; deadlines missed while the process lagged are merged into one run. Under
// a manual clock everything fires exactly at its deadline. Once `cancel()` returns no new run starts;
// a run already under way finishes.

#include <functional>
#include <memory>
#include <optional>

#include "platform/dispatch/clock.hpp"
#include "platform/dispatch/queue.hpp"

namespace platform::dispatch {

class Cancelable {
public:
    virtual ~Cancelable() = default;
    virtual void cancel() = 0;
    virtual bool isCancelled() const = 0;
};

// Runs `work` on `queue` once `when` has come. The work runs even when the result is dropped; keep it
// to cancel.
std::shared_ptr<Cancelable> after(Time when, std::shared_ptr<Queue> queue, std::function<void()> work);
std::shared_ptr<Cancelable> after(Duration delay, std::shared_ptr<Queue> queue, std::function<void()> work);

class Timer {
public:
    // Starts at once: the handler runs on `queue` at `first`, then every `period` when one is given
    // (a period that is not positive makes a one-shot).
    // `leeway` is how late a run may come; the clocks here are never late on purpose, so it only
    // documents the caller's tolerance.
    Timer(std::shared_ptr<Queue> queue, Time first, std::optional<Duration> period, Duration leeway,
          std::function<void()> handler);
    // Cancels.
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void cancel();
    bool isCancelled() const;

private:
    std::shared_ptr<Cancelable> core_;
};

}  // namespace platform::dispatch
