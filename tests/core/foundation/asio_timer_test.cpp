#include "core/corvane/foundation/asio_timer.hpp"

#include <gtest/gtest.h>

#include <asio/error.hpp>

#include <chrono>
#include <optional>
#include <system_error>

#include "tests/support/manual_clock.hpp"

using namespace corvane;
using namespace std::chrono_literals;

namespace {

struct Fired {
    std::optional<std::error_code> error;
    auto handler()
    {
        return [this](const std::error_code& ec) { error = ec; };
    }
};

}  // namespace

// A timer 30 s out does not fire while the manual clock stands still; once the clock moves past the
// expiry a loop that is already waiting fires it within a few real milliseconds.
TEST(AsioTimer, ManualClockDrivesARunningLoop)
{
    test::ManualClock clock(1'700'000'000s);
    Time::reset_base();
    asio::io_context io;
    AsioTimer timer(io);
    Fired fired;
    timer.expires_after(Time::seconds(30));
    timer.async_wait(fired.handler());

    io.run_for(20ms);
    EXPECT_FALSE(fired.error);
    clock.advance(29s);
    io.run_for(20ms);
    EXPECT_FALSE(fired.error);

    clock.advance(1s);
    const auto before = std::chrono::steady_clock::now();
    io.run_for(5s);  // returns as soon as the loop runs out of work, well before the 5 s
    EXPECT_LT(std::chrono::steady_clock::now() - before, 4s);
    ASSERT_TRUE(fired.error);
    EXPECT_FALSE(*fired.error);
}

// Absolute expiries in core time: one in the past fires at once, an infinite one never does (and its
// far expiry does not overflow asio's own conversion to microseconds under UBSan), and moving the
// expiry cancels the pending wait.
TEST(AsioTimer, AbsoluteExpiriesAndCancellation)
{
    test::ManualClock clock(1'700'000'000s);
    Time::reset_base();
    clock.advance(10s);
    asio::io_context io;

    AsioTimer past(io);
    Fired past_fired;
    past.expires_at(Time::seconds(3));
    past.async_wait(past_fired.handler());

    AsioTimer never(io);
    Fired never_fired;
    never.expires_at(Time::infinite());
    never.async_wait(never_fired.handler());
    EXPECT_EQ(never.expiry(), AsioTimeClock::time_point::max());

    io.run_for(20ms);
    ASSERT_TRUE(past_fired.error);
    EXPECT_FALSE(*past_fired.error);
    EXPECT_FALSE(never_fired.error);

    EXPECT_EQ(never.expires_at(Time::now() + Time::seconds(1)), 1u);  // cancels the infinite wait
    io.run_for(20ms);
    ASSERT_TRUE(never_fired.error);
    EXPECT_EQ(*never_fired.error, asio::error::operation_aborted);
}

// The wait traits: nothing negative, a short wait unchanged, and the poll limit of the installed clock.
TEST(AsioTimer, WaitTraitsCapTheRealWait)
{
    using D = AsioTimeClock::duration;
    EXPECT_EQ(AsioTimeWaitTraits::to_wait_duration(D(-5)), D(0));
    EXPECT_EQ(AsioTimeWaitTraits::to_wait_duration(D(100)), D(100));
    EXPECT_EQ(AsioTimeWaitTraits::to_wait_duration(D::max()), AsioTimeWaitTraits::default_clock_poll);
    {
        test::ManualClock clock(1'700'000'000s);
        EXPECT_EQ(AsioTimeWaitTraits::to_wait_duration(D(100)), AsioTimeWaitTraits::replaced_clock_poll);
        EXPECT_EQ(AsioTimeWaitTraits::to_wait_duration(D(1)), D(1));
    }
    EXPECT_FALSE(Clock::replaced());
}

// With the default clock the timer waits in real time.
TEST(AsioTimer, DefaultClockWaitsInRealTime)
{
    Time::reset_base();
    asio::io_context io;
    AsioTimer timer(io);
    Fired fired;
    const auto before = std::chrono::steady_clock::now();
    timer.expires_after(Time::milliseconds(20));
    timer.async_wait(fired.handler());
    io.run_for(5s);
    const auto waited = std::chrono::steady_clock::now() - before;
    ASSERT_TRUE(fired.error);
    EXPECT_FALSE(*fired.error);
    EXPECT_GE(waited, 15ms);  // the tick conversion rounds 20 ms down a little
    EXPECT_LT(waited, 2s);
}
