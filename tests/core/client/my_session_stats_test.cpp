/*
 * Checks that errors raised through the SessionStats base are counted by type in MySessionStats.
 */
#include "core/corvane/client/my_session_stats.hpp"

#include <gtest/gtest.h>

using namespace corvane;

TEST(MySessionStats, CountsEachErrorTypeBelowTheTableEnd)
{
    ClientAPI::MySessionStats::Ptr stats(new ClientAPI::MySessionStats);
    SessionStats& base = *stats;

    // Type t is raised t % 3 + 1 times, so type 4 twice; neighbours differ, which exposes a
    // shifted index.
    for (unsigned int t = 0; t < Error::N_ERRORS; ++t)
        for (unsigned int n = 0; n <= t % 3; ++n)
            base.error(static_cast<Error::Type>(t));
    base.error(static_cast<Error::Type>(83));  // beyond the table: ignored
    for (unsigned int t = 0; t < Error::N_ERRORS; ++t)
        EXPECT_EQ(stats->get_error_count(static_cast<Error::Type>(t)), t % 3 + 1u) << Error::name(t);
    EXPECT_EQ(stats->get_error_count(static_cast<Error::Type>(83)), 0u);
}
