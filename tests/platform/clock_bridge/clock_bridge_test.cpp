/*
 * Checks that core time follows the sandbox's clock while a PlatformClockBridge exists, and that
 * the earlier global clock is back once it is destroyed.
 */
#include "tests/support/platform_clock_bridge.hpp"

#include <gtest/gtest.h>

#include "platform/testing/sandbox.hpp"

namespace corvane::test {
namespace {

TEST(PlatformClockBridge, CoreTimeFollowsTheSandboxClock)
{
    platform::testing::Sandbox sandbox;
    const Clock* before = &Clock::global();
    {
        PlatformClockBridge bridge;
        EXPECT_EQ(Clock::global().now_since_epoch(), std::chrono::seconds(1'735'689'600));
        Time::reset_base();
        const Time start = Time::now();
        sandbox.clock().advance(std::chrono::milliseconds(5500));
        // The raw unit is 1/1024 second, so 5.5 s is 5632.
        EXPECT_EQ((Time::now() - start).raw(), 5 * 1024 + 512u);
        EXPECT_EQ(Time::now().seconds_since_epoch(), 1'735'689'605u);
    }
    EXPECT_EQ(&Clock::global(), before);
}

}  // namespace
}  // namespace corvane::test
