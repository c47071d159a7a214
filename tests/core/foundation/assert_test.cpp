/*
 * Checks that a failed check aborts with file, line and condition, and that the assert form
 * evaluates its condition only when debug checks are on.
 */
#include "core/corvane/foundation/assert.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Assert, CheckPassesOrAbortsNamingFileLineAndCondition)
{
    int evaluated = 0;
    CRVN_CHECK(++evaluated == 1);
    EXPECT_EQ(evaluated, 1);
    // Must stay directly above EXPECT_DEATH: the expected message names the line that follows this
    // one.
    const int line = __LINE__ + 1;
    EXPECT_DEATH(CRVN_CHECK(evaluated == 2),
                 "assert_test\\.cpp:" + std::to_string(line) + ": check failed: evaluated == 2");
}

TEST(Assert, AssertFollowsTheDebugChecksSetting)
{
    int evaluated = 0;
    CRVN_ASSERT(++evaluated == 1);
    EXPECT_EQ(evaluated, CRVN_DEBUG_CHECKS);
#if CRVN_DEBUG_CHECKS
    EXPECT_DEATH(CRVN_ASSERT(evaluated == 0), "check failed: evaluated == 0");
#endif
}

}  // namespace
}  // namespace corvane
