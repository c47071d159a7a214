#pragma once
// The core's waitable timer: an asio timer on the core's own time, so that session, driver and client
// timers expire by the same clock that their protocol deadlines are computed with (Clock::global(), in
// ticks of 1/1024 s since the process time base).
//
// asio asks the timer's wait traits how long to sleep in the kernel before it looks at the clock again.
// With the default clock that is the time left (at most five minutes, which asio caps anyway). While a
// test has installed a clock of its own, time moves when the test moves it, which the kernel cannot see;
// each real wait is then cut to a few milliseconds, so a loop that is running notices ManualClock::advance
// and fires what has become due without the test sleeping through the simulated time.
//
// Like every asio timer, an AsioTimer belongs to one event loop and is used on its thread only.

#include <asio/basic_waitable_timer.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ratio>

#include "core/corvane/foundation/time.hpp"

namespace corvane {

// Clock::global() seen as a std::chrono clock counting Time ticks.
struct AsioTimeClock {
    using rep = std::int64_t;
    using period = std::ratio<1, Time::prec>;
    using duration = std::chrono::duration<rep, period>;
    using time_point = std::chrono::time_point<AsioTimeClock>;
    static constexpr bool is_steady = false;

    // Time::now() as a time point. A clock that cannot be read gives the latest time point, so that what
    // is waiting runs (and meets the failure itself) instead of hanging; asio calls this where nothing
    // may throw.
    static time_point now() noexcept;

    // The time point of a Time; an infinite Time, or one beyond the time point's range, is the latest.
    static constexpr time_point from_time(Time t) noexcept
    {
        constexpr auto max_ticks = static_cast<Time::base_type>(duration::max().count());
        return t.raw() >= max_ticks ? time_point::max() : time_point(duration(static_cast<rep>(t.raw())));
    }
};

struct AsioTimeWaitTraits {
    // Longest real wait while a clock other than the default is installed.
    static constexpr AsioTimeClock::duration replaced_clock_poll =
        std::chrono::duration_cast<AsioTimeClock::duration>(std::chrono::milliseconds(2));
    // Longest real wait otherwise: asio itself re-checks its timers at least this often. The cap also
    // keeps asio's conversion of a far (or infinite) expiry to microseconds from overflowing.
    static constexpr AsioTimeClock::duration default_clock_poll = std::chrono::minutes(5);
    static_assert(replaced_clock_poll.count() > 0);

    // The real time to wait for `d` of clock time: never negative, at most the poll limit above.
    static AsioTimeClock::duration to_wait_duration(const AsioTimeClock::duration& d) noexcept
    {
        const AsioTimeClock::duration cap = Clock::replaced() ? replaced_clock_poll : default_clock_poll;
        if (d.count() <= 0)
            return AsioTimeClock::duration::zero();
        return d < cap ? d : cap;
    }
    static AsioTimeClock::duration to_wait_duration(const AsioTimeClock::time_point& t) noexcept
    {
        const AsioTimeClock::time_point now = AsioTimeClock::now();
        return to_wait_duration(t <= now ? AsioTimeClock::duration::zero() : t - now);
    }
};

class AsioTimer : public asio::basic_waitable_timer<AsioTimeClock, AsioTimeWaitTraits> {
    using Base = asio::basic_waitable_timer<AsioTimeClock, AsioTimeWaitTraits>;

public:
    explicit AsioTimer(asio::io_context& io_context) : Base(io_context) {}

    using Base::expires_after;
    using Base::expires_at;

    // Sets the expiry to the absolute core time `t` (an infinite one never expires) and cancels the
    // pending wait, whose handler then sees operation_aborted. Returns the number of waits cancelled.
    std::size_t expires_at(Time t) { return Base::expires_at(AsioTimeClock::from_time(t)); }
    // Sets the expiry to now plus `d` (saturating at infinite), cancelling as expires_at does. Throws
    // get_time_error when the clock cannot be read.
    std::size_t expires_after(Time d) { return expires_at(Time::now() + d); }
};

}  // namespace corvane
