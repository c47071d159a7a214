#include "platform/log/repeat_summary.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/testing/sandbox.hpp"

namespace platform::log {
namespace {

using namespace std::chrono_literals;

// The lines of a tunnel that retries every 2 s: each text is written once per interval, with how many
// times it came since; another text has lines of its own.
TEST(RepeatSummary, OneLinePerTextAndIntervalToldWithTheCountSinceTheLast)
{
    testing::Sandbox sandbox;
    RepeatSummary summary(10min);
    EXPECT_EQ(summary.count("EVENT: RESOLVE"), 1u) << "a text's first line is written at once";
    EXPECT_EQ(summary.count("Transport Error: DNS resolve error"), 1u);
    for (int i = 0; i < 299; ++i) {
        sandbox.clock().advance(2s);
        EXPECT_EQ(summary.count("EVENT: RESOLVE"), 0u);
    }
    sandbox.clock().advance(2s);
    EXPECT_EQ(summary.count("EVENT: RESOLVE"), 300u) << "the 299 held back and this one";
    EXPECT_EQ(summary.count("EVENT: RESOLVE"), 0u);
    EXPECT_EQ(summary.count("Transport Error: DNS resolve error"), 1u) << "an interval after its last line, at once";
}

// However many texts there are, a few dozen are followed; the others are written each time, never lost.
TEST(RepeatSummary, TextsBeyondThoseFollowedAreWrittenEachTime)
{
    testing::Sandbox sandbox;
    RepeatSummary summary;
    for (std::size_t i = 0; i < RepeatSummary::kMaxTexts; ++i)
        EXPECT_EQ(summary.count("line " + std::to_string(i)), 1u);
    EXPECT_EQ(summary.count("line 0"), 0u);
    EXPECT_EQ(summary.count("one more"), 1u);
    EXPECT_EQ(summary.count("one more"), 1u);
}

}  // namespace
}  // namespace platform::log
