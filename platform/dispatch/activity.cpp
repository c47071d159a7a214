/*
 * Keeps, per thread, the activity its current block reports to, the queue's park hook and the
 * block depth, plus one busy count for the whole process. An activity held in the thread state
 * stands for one join that still needs its leave. runBlock sets that state around a block, and
 * ParkScope and adoptActivity may change it before the block ends.
 */
#include "platform/dispatch/activity.hpp"

#include <atomic>

namespace platform::dispatch {

void Activity::join()
{
    std::lock_guard lock(mutex_);
    ++open_;
}

void Activity::leave()
{
    std::lock_guard lock(mutex_);
    if (--open_ == 0)
        cv_.notify_all();
}

void Activity::wait()
{
    std::unique_lock lock(mutex_);
    // Returns at once if nobody has joined, so participants must join before the wait starts.
    cv_.wait(lock, [this] { return open_ <= 0; });
}

namespace detail {

namespace {

struct ThreadState {
    std::shared_ptr<Activity> activity;
    ParkHook* hook = nullptr;
    int blockDepth = 0;
};

ThreadState& threadState()
{
    thread_local ThreadState state;
    return state;
}

std::atomic<long> busyCount{0};

}  // namespace

std::shared_ptr<Activity>& currentActivity()
{
    return threadState().activity;
}

bool inBlock()
{
    return threadState().blockDepth > 0;
}

void runBlock(ParkHook* hook, std::shared_ptr<Activity> activity, const std::function<void()>& work)
{
    ThreadState& state = threadState();
    // Blocks do not nest today, but keeping the outer state costs nothing and stays right if they do.
    std::shared_ptr<Activity> outerActivity = std::move(state.activity);
    ParkHook* outerHook = state.hook;
    state.activity = std::move(activity);
    state.hook = hook;
    ++state.blockDepth;
    // A destructor does this so that it also happens when the block throws. It leaves the activity
    // found in the state at that moment: none after a park, or another one after adoptActivity.
    struct Restore {
        ThreadState& state;
        std::shared_ptr<Activity> outerActivity;
        ParkHook* outerHook;
        ~Restore()
        {
            if (state.activity)
                state.activity->leave();
            state.activity = std::move(outerActivity);
            state.hook = outerHook;
            --state.blockDepth;
        }
    } restore{state, std::move(outerActivity), outerHook};
    work();
}

ParkScope::ParkScope() : hook_(threadState().hook)
{
    auto& activity = threadState().activity;
    if (activity) {
        activity->leave();
        // Cleared so that the block's end does not leave a second time; the destructor does not
        // join again.
        activity.reset();
    }
    if (hook_)
        hook_->park();
}

ParkScope::~ParkScope()
{
    if (hook_)
        hook_->unpark();
}

void adoptActivity(std::shared_ptr<Activity> activity)
{
    if (!activity)
        return;
    ThreadState& state = threadState();
    if (state.blockDepth == 0) {
        // Outside a block nothing would leave later, so the join is given back here.
        activity->leave();
        return;
    }
    if (state.activity)
        state.activity->leave();
    state.activity = std::move(activity);
}

void addBusy(long delta)
{
    if (busyCount.fetch_add(delta, std::memory_order_acq_rel) + delta == 0)
        busyCount.notify_all();
}

void waitUntilIdle()
{
    // A wake-up only means the count differs from v, so it is read again.
    for (long v = busyCount.load(std::memory_order_acquire); v != 0; v = busyCount.load(std::memory_order_acquire))
        busyCount.wait(v, std::memory_order_acquire);
}

}  // namespace detail
}  // namespace platform::dispatch
