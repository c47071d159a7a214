/*
 * Keeps the unit count in step with the clock's busy count. A signal that finds a waiter adds one
 * busy unit and queues its activity; the taker removes that unit and adopts the activity.
 */
#include "platform/dispatch/semaphore.hpp"

#include "platform/dispatch/activity.hpp"

namespace platform::dispatch {

Semaphore::~Semaphore()
{
    // Wake-ups nobody took still hold a busy unit and perhaps a joined activity.
    for (auto& a : wakeups_) {
        detail::addBusy(-1);
        if (a)
            a->leave();
    }
}

bool Semaphore::signal()
{
    std::lock_guard lock(mutex_);
    ++value_;
    if (waiters_ == 0)
        return false;
    detail::addBusy(1);
    auto& activity = detail::currentActivity();
    if (activity)
        activity->join();
    wakeups_.push_back(activity);
    cv_.notify_one();
    return true;
}

void Semaphore::takeLocked()
{
    --value_;
    if (wakeups_.empty())
        return;
    // The oldest wake-up goes to whichever caller takes a unit first.
    auto activity = std::move(wakeups_.front());
    wakeups_.pop_front();
    detail::adoptActivity(std::move(activity));
    detail::addBusy(-1);
}

bool Semaphore::wait(Time deadline)
{
    std::unique_lock lock(mutex_);
    if (value_ > 0) {
        takeLocked();
        return true;
    }
    ++waiters_;
    const bool acquired = clock()->waitUntil(lock, cv_, deadline, [this] { return value_ > 0; });
    --waiters_;
    if (acquired)
        takeLocked();
    return acquired;
}

}  // namespace platform::dispatch
