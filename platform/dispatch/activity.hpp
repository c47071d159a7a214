#pragma once
// What a manual clock needs to know about the work that runs on queues. Two things:
//
// - An Activity is the work one clock event set off (a timer's block, or a timed wait that ended): the
//   clock waits until every participant has returned from its block or parked in a wait. Blocks
//   started by a clock alarm carry the activity; a thread that parks leaves it.
// - The busy count: how many queues are running a block that is not parked, or hold blocks that could
//   run. `waitUntilIdle` returns when it reaches zero; a test uses it to let the system settle.
//
// Under the system clock there are no activities; the busy count is kept all the same.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace platform::dispatch {

class Activity {
public:
    void join();
    void leave();
    // Blocks until every participant has left.
    void wait();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    long open_ = 0;
};

namespace detail {

// The activity the calling thread's work belongs to, or null. Set while a queue runs a block that a
// clock alarm started.
std::shared_ptr<Activity>& currentActivity();
// True while the calling thread runs a queue's block.
bool inBlock();

// Implemented by whoever runs blocks, so that a block that parks in a wait stops counting as busy.
class ParkHook {
public:
    virtual ~ParkHook() = default;
    virtual void park() = 0;
    virtual void unpark() = 0;
};

// Runs a block on the calling thread on behalf of `hook`'s queue: marks the thread as in a block,
// reporting to `activity` (may be null), and leaves whatever activity it reports to at the end.
void runBlock(ParkHook* hook, std::shared_ptr<Activity> activity, const std::function<void()>& work);

// A thread about to wait for something another thread provides: it leaves its activity (the clock
// need not wait for it any more) and its queue stops counting as busy until the scope ends.
class ParkScope {
public:
    ParkScope();
    ~ParkScope();
    ParkScope(const ParkScope&) = delete;
    ParkScope& operator=(const ParkScope&) = delete;

private:
    ParkHook* hook_;
};

// A thread woken from a timed wait by the manual clock takes part in `activity` until its block ends;
// outside a block it leaves at once.
void adoptActivity(std::shared_ptr<Activity> activity);

void addBusy(long delta);
void waitUntilIdle();

}  // namespace detail
}  // namespace platform::dispatch
