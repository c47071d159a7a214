/*
 * Lists the thread of each call in progress, so that close can first refuse new calls and then
 * wait for those on other threads.
 */
#include "platform/dispatch/delivery_gate.hpp"

#include <algorithm>

namespace platform::dispatch {

bool DeliveryGate::enter()
{
    std::lock_guard lock(mutex_);
    if (closed_)
        return false;
    running_.push_back(std::this_thread::get_id());
    return true;
}

void DeliveryGate::exit()
{
    std::lock_guard lock(mutex_);
    // Erases a single entry, since nested calls on one thread list its id once per call.
    running_.erase(std::find(running_.begin(), running_.end(), std::this_thread::get_id()));
    cv_.notify_all();
}

void DeliveryGate::close()
{
    const auto self = std::this_thread::get_id();
    std::unique_lock lock(mutex_);
    closed_ = true;
    cv_.wait(lock, [&] { return std::all_of(running_.begin(), running_.end(), [&](auto id) { return id == self; }); });
}

bool DeliveryGate::isClosed() const
{
    std::lock_guard lock(mutex_);
    return closed_;
}

}  // namespace platform::dispatch
