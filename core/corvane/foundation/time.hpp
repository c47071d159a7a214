#pragma once
// Core time. The core counts time in ticks of 1/1024 second since a process time base (whole seconds
// since the epoch, set by the process initialisation). Protocol timers, keepalives, retransmissions and
// the session statistics all use these ticks. Every reading of "now" goes through one process-wide
// Clock: by default a monotonic one, so a stepped wall clock never makes the ticks jump or wrap; tests
// install a manual clock instead.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

#include "core/corvane/foundation/exception.hpp"

namespace corvane {

// The clock could not be read.
CRVN_SIMPLE_EXCEPTION(get_time_error);

// The source of "now" for the whole core.
class Clock {
public:
    virtual ~Clock() = default;

    // Microseconds since the epoch as this clock sees them. Throws get_time_error when the system
    // clock cannot be read. Callable on any thread.
    virtual std::chrono::microseconds now_since_epoch() const = 0;

    // The process-wide clock: the one installed last, else the default monotonic clock.
    static const Clock& global();
    // Installs `clock` (not owned; it must outlive its installation) as the process-wide clock; null
    // restores the default. Returns the previously installed clock, or null for the default.
    static const Clock* install(const Clock* clock) noexcept;
    // True while a clock other than the default one is installed (a test's manual clock).
    static bool replaced() noexcept;
};

// A monotonic clock expressed in wall-clock terms: the wall time read at construction plus the
// monotonic time elapsed since. Later steps of the wall clock move neither the ticks nor this clock.
class MonotonicClock : public Clock {
public:
    // Throws get_time_error when either system clock cannot be read.
    MonotonicClock();
    std::chrono::microseconds now_since_epoch() const override;

private:
    std::chrono::microseconds wall_anchor_;
    std::chrono::microseconds mono_anchor_;
};

// A time or a duration in ticks of 1/1024 s; the all-ones value is infinite. Sums saturate at infinite
// instead of wrapping, and a difference never goes below 0.
template <typename T>
class TimeType {
public:
    using base_type = T;
    static constexpr T prec = 1024;
    static constexpr T inf_value = std::numeric_limits<T>::max();

    constexpr TimeType() noexcept = default;

    static constexpr TimeType from_raw(T ticks) noexcept { return TimeType(ticks); }
    static constexpr TimeType infinite() noexcept { return TimeType(inf_value); }

    // seconds x 1024; a count too large for the tick type is infinite.
    static constexpr TimeType seconds(T s) noexcept
    {
        if (s > (inf_value >> 10))
            return infinite();
        return TimeType(s << 10);
    }

    // ms + floor(3 * ms / 128), close to ms x 1.024 and slightly below it; saturates at infinite.
    static constexpr TimeType milliseconds(T ms) noexcept
    {
        // 3 * ms / 128 computed without overflowing 3 * ms.
        const T extra = (ms / 128) * 3 + (ms % 128) * 3 / 128;
        if (ms > inf_value - extra)
            return infinite();
        return TimeType(ms + extra);
    }

    // Ticks since the time base: (seconds - base) x 1024 + microseconds x 1024 / 1000000. A clock
    // reading before the base gives 0 rather than wrapping. Throws get_time_error from the clock.
    static TimeType now()
    {
        const std::int64_t us = Clock::global().now_since_epoch().count();
        if (us < 0)
            throw get_time_error();
        const T sec = static_cast<T>(us / 1000000);
        const T usec = static_cast<T>(us % 1000000);
        const T b = base();
        if (sec < b)
            return TimeType();
        return TimeType((sec - b) * prec + usec * prec / 1000000);
    }

    constexpr T raw() const noexcept { return time_; }
    constexpr bool is_infinite() const noexcept { return time_ == inf_value; }
    // Whole seconds of a duration (infinite stays the largest value).
    constexpr T to_seconds() const noexcept { return is_infinite() ? inf_value : time_ >> 10; }

    // Wall-clock seconds since the epoch of this time: the base plus the whole seconds elapsed.
    T seconds_since_epoch() const noexcept { return base() + to_seconds(); }

    // Infinite when either side is infinite or the sum does not fit, else the sum.
    friend constexpr TimeType operator+(TimeType a, TimeType b) noexcept
    {
        if (a.time_ > inf_value - b.time_)
            return infinite();
        return TimeType(a.time_ + b.time_);
    }
    constexpr TimeType& operator+=(TimeType d) noexcept { return *this = *this + d; }

    // later - earlier: 0 when later is not greater, infinite when later is infinite, else the difference.
    friend constexpr TimeType operator-(TimeType later, TimeType earlier) noexcept
    {
        if (later.time_ <= earlier.time_)
            return TimeType();
        if (later.is_infinite())
            return infinite();
        return TimeType(later.time_ - earlier.time_);
    }

    friend constexpr auto operator<=>(TimeType, TimeType) noexcept = default;

    // The process time base in whole seconds since the epoch; 0 until set.
    static T base() noexcept { return base_.load(std::memory_order_relaxed); }
    // Sets the time base to the current whole second of the process-wide clock, so that ticks and
    // wall-clock conversions come from the same clock. Throws get_time_error from the clock.
    static void reset_base()
    {
        const std::int64_t us = Clock::global().now_since_epoch().count();
        if (us < 0)
            throw get_time_error();
        base_.store(static_cast<T>(us / 1000000), std::memory_order_relaxed);
    }

private:
    constexpr explicit TimeType(T ticks) noexcept : time_(ticks) {}

    // Written by the process initialisation, read by every clock reading (possibly on other threads).
    static inline std::atomic<T> base_{0};

    T time_ = 0;
};

using Time = TimeType<unsigned long>;

}  // namespace corvane
