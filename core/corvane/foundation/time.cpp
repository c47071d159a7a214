/*
 * Serves time from an installed clock or, failing that, from a default one that adds monotonic
 * progress to a single wall-clock reading.
 */
#include "core/corvane/foundation/time.hpp"

#include <ctime>

namespace corvane {

namespace {

std::chrono::microseconds read_clock(clockid_t id)
{
    timespec ts{};
    if (::clock_gettime(id, &ts) != 0)
        throw get_time_error();
    return std::chrono::seconds(ts.tv_sec) + std::chrono::microseconds(ts.tv_nsec / 1000);
}

std::atomic<const Clock*> installed_clock{nullptr};

}  // namespace

MonotonicClock::MonotonicClock()
    : wall_anchor_(read_clock(CLOCK_REALTIME)), mono_anchor_(read_clock(CLOCK_MONOTONIC))
{
}

std::chrono::microseconds MonotonicClock::now_since_epoch() const
{
    // With anchors of 1000 s wall and 50 s monotonic, a monotonic reading of 53 s gives 1003 s.
    return wall_anchor_ + (read_clock(CLOCK_MONOTONIC) - mono_anchor_);
}

const Clock& Clock::global()
{
    if (const Clock* c = installed_clock.load(std::memory_order_acquire))
        return *c;
    // Built on first use, so its anchors date from then; if construction throws, the next call
    // tries again.
    static const MonotonicClock default_clock;
    return default_clock;
}

bool Clock::replaced() noexcept
{
    return installed_clock.load(std::memory_order_acquire) != nullptr;
}

const Clock* Clock::install(const Clock* clock) noexcept
{
    return installed_clock.exchange(clock, std::memory_order_acq_rel);
}

}  // namespace corvane
