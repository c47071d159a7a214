#include "core/corvane/foundation/time.hpp"

#include <gtest/gtest.h>

#include "tests/support/manual_clock.hpp"

using namespace corvane;
using namespace std::chrono_literals;

namespace {
constexpr auto inf = Time::inf_value;
}

TEST(Time, DurationConversions)
{
    struct Case {
        Time got;
        Time::base_type ticks;
    } cases[] = {
        {Time::milliseconds(1500), 1535},
        {Time::milliseconds(1000), 1023},
        {Time::milliseconds(127), 129},  // 127 + floor(381 / 128)
        {Time::milliseconds(0), 0},
        {Time::seconds(1), 1024},
        {Time::seconds(3600), 3600 * 1024},
        // Values whose ticks do not fit saturate instead of wrapping.
        {Time::seconds(inf >> 10), (inf >> 10) << 10},
        {Time::seconds((inf >> 10) + 1), inf},
        {Time::milliseconds(inf - 1), inf},
        // 3 x ms would overflow here; the conversion must not.
        {Time::milliseconds(inf / 2), (inf / 2) + (inf / 2 / 128) * 3 + (inf / 2 % 128) * 3 / 128},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ticks);
        EXPECT_EQ(c.got.raw(), c.ticks);
    }
}

TEST(Time, InfiniteAndSaturatingArithmetic)
{
    const Time t = Time::from_raw(5000);
    EXPECT_TRUE((Time::infinite() + Time::seconds(1)).is_infinite());
    EXPECT_TRUE((t + Time::infinite()).is_infinite());
    EXPECT_TRUE((Time::infinite() + Time()).is_infinite());
    EXPECT_TRUE((Time::from_raw(inf - 10) + Time::from_raw(11)).is_infinite());
    EXPECT_EQ((t + Time::seconds(1)).raw(), 6024u);

    EXPECT_EQ((t - Time::from_raw(6000)).raw(), 0u);  // earlier minus later
    EXPECT_EQ((t - t).raw(), 0u);
    EXPECT_EQ((t - Time::from_raw(1000)).raw(), 4000u);
    EXPECT_TRUE((Time::infinite() - t).is_infinite());
    EXPECT_EQ((Time::infinite() - Time::infinite()).raw(), 0u);
    EXPECT_LT(t, Time::infinite());
}

TEST(Time, NowCountsTicksSinceTheBaseFromTheInstalledClock)
{
    test::ManualClock clock(1'700'000'000s + 250ms);
    Time::reset_base();
    EXPECT_EQ(Time::base(), 1'700'000'000u);
    EXPECT_EQ(Time::now().raw(), 256u);  // 250000 us x 1024 / 1000000

    clock.advance(2s + 999'999us);  // 3.249999 s: fraction truncated
    EXPECT_EQ(Time::now().raw(), 3u * 1024 + 255);
    EXPECT_EQ(Time::now().seconds_since_epoch(), 1'700'000'003u);

    // A clock reading before the base gives 0 instead of a wrapped value.
    clock.set(1'699'999'000s);
    EXPECT_EQ(Time::now().raw(), 0u);
    clock.set(-1s);
    EXPECT_THROW(Time::now(), get_time_error);
}

TEST(Time, DefaultClockIsMonotonicAndNearTheWallClock)
{
    const Clock* before = Clock::install(nullptr);
    const auto a = Clock::global().now_since_epoch();
    const auto b = Clock::global().now_since_epoch();
    Clock::install(before);
    EXPECT_LE(a, b);
    const auto wall = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // The default clock is anchored to the wall clock once; the test process has not run for a day.
    EXPECT_LT(std::chrono::abs(wall - a), std::chrono::microseconds(24h));
}
