#include "platform/log/per_user_summary.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/testing/sandbox.hpp"

namespace platform::log {
namespace {

using namespace std::chrono_literals;

TEST(PerUserSummary, OneLinePerUserAndMinuteToldWithTheCountSinceTheLast)
{
    testing::Sandbox sandbox;
    PerUserSummary summary;
    EXPECT_EQ(summary.count(1000).count, 1u) << "a user's first event is told at once";
    for (int i = 0; i < 99; ++i)
        EXPECT_EQ(summary.count(1000).count, 0u);
    EXPECT_EQ(summary.count(1001).count, 1u) << "another user has lines of its own";
    sandbox.clock().advance(59s);
    EXPECT_EQ(summary.count(1000).count, 0u);
    sandbox.clock().advance(1s);
    const auto due = summary.count(1000);
    EXPECT_EQ(due.count, 101u) << "the 99 held back, the one a second ago and this one";
    EXPECT_EQ(due.tally("events"), " (101 events of this user since its last such line)");
    EXPECT_EQ(summary.count(1000).count, 0u);
    EXPECT_EQ(summary.count(1001).count, 1u) << "a minute after its last line, a user's next event is told at once";
}

// However many users there are, a few dozen are followed; the others share one entry, whose count is
// told with the next event that falls on it once its minute is over.
TEST(PerUserSummary, UsersBeyondThoseFollowedShareOneEntry)
{
    testing::Sandbox sandbox;
    PerUserSummary summary;
    std::uint64_t lines = 0;
    for (uid_t uid = 0; uid < 1000; ++uid)
        lines += summary.count(uid) ? 1 : 0;
    EXPECT_EQ(lines, PerUserSummary::kMaxUsers);

    sandbox.clock().advance(1min);
    // The users told a minute ago with nothing held are forgotten, and new ones take their place; once
    // they are all taken again, the next falls on the shared entry, which tells what it held.
    for (uid_t uid = 5000; uid < 5000 + PerUserSummary::kMaxUsers - 1; ++uid)
        EXPECT_EQ(summary.count(uid).count, 1u);
    const auto shared = summary.count(6000);
    EXPECT_EQ(shared.count, 1000 - PerUserSummary::kMaxUsers + 1);
    EXPECT_TRUE(shared.shared);
    EXPECT_EQ(shared.tally("events"), " (" + std::to_string(shared.count) + " events of users beyond the " +
                                          std::to_string(PerUserSummary::kMaxUsers) + " followed since their last such line)")
        << "the count is the users' beyond those followed, not the one whose event it was";
}

}  // namespace
}  // namespace platform::log
