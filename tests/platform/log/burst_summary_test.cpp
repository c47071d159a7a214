#include "platform/log/burst_summary.hpp"

#include <gtest/gtest.h>

#include "platform/testing/sandbox.hpp"

namespace platform::log {
namespace {

using namespace std::chrono_literals;

// A server's updates every 10 ms: one is written per interval, with how many came since the last one
// written; the latest of a burst is due when its interval is over; one after a quiet time is written
// at once; a closing line takes what is left.
TEST(BurstSummary, OneRecordPerIntervalWithTheCountSinceTheLast)
{
    testing::Sandbox sandbox;
    BurstSummary summary(15s);
    EXPECT_TRUE(summary.count().write) << "the first, at once";
    for (int i = 0; i < 1499; ++i) {
        sandbox.clock().advance(10ms);
        EXPECT_FALSE(summary.count().write);
    }
    EXPECT_EQ(summary.takeDue(), 0u) << "not before the interval is over";
    sandbox.clock().advance(10ms);
    const auto due = summary.count();
    EXPECT_TRUE(due.write);
    EXPECT_EQ(due.held, 1499u);

    // The burst's last records, told once their interval is over.
    sandbox.clock().advance(10ms);
    EXPECT_FALSE(summary.count().write);
    EXPECT_FALSE(summary.count().write);
    EXPECT_EQ(summary.intervalEnd(), testing::ManualClock::kOrigin + 15s + 15s);
    sandbox.clock().advance(15s);
    EXPECT_EQ(summary.takeDue(), 2u);
    EXPECT_EQ(summary.takeDue(), 0u);

    // After a quiet interval, at once and alone.
    sandbox.clock().advance(20s);
    const auto quiet = summary.count();
    EXPECT_TRUE(quiet.write);
    EXPECT_EQ(quiet.held, 0u);
    sandbox.clock().advance(1s);
    EXPECT_FALSE(summary.count().write);
    EXPECT_EQ(summary.takeHeld(), 1u);
    EXPECT_EQ(summary.takeHeld(), 0u);
}

}  // namespace
}  // namespace platform::log
