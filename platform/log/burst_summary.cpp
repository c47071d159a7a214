/*
 * Lets one event through per interval and counts those held back, handing each count out once.
 * With a 10-second interval, events at 0, 3, 7 and 12 seconds give due, held, held, then due with
 * 2.
 */
#include "platform/log/burst_summary.hpp"

#include <utility>

namespace platform::log {

BurstSummary::Due BurstSummary::count()
{
    const dispatch::Time now = dispatch::clock()->now();
    std::lock_guard lock(mutex_);
    if (lastWritten_ && now - *lastWritten_ < interval_) {
        ++held_;
        return {};
    }
    lastWritten_ = now;
    return {true, std::exchange(held_, 0)};
}

std::uint64_t BurstSummary::takeDue()
{
    const dispatch::Time now = dispatch::clock()->now();
    std::lock_guard lock(mutex_);
    if (held_ == 0 || (lastWritten_ && now - *lastWritten_ < interval_))
        return 0;
    lastWritten_ = now;
    return std::exchange(held_, 0);
}

std::uint64_t BurstSummary::takeHeld()
{
    // Leaves lastWritten_ alone, so the running interval still holds back later events.
    std::lock_guard lock(mutex_);
    return std::exchange(held_, 0);
}

dispatch::Time BurstSummary::intervalEnd() const
{
    std::lock_guard lock(mutex_);
    return lastWritten_ ? *lastWritten_ + interval_ : dispatch::Time{};
}

}  // namespace platform::log
