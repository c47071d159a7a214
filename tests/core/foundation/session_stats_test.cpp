#include "core/corvane/foundation/session_stats.hpp"

#include <gtest/gtest.h>

using namespace corvane;

TEST(SessionStats, CountersByIndexIgnoreIndicesOutsideTheTable)
{
    const char* names[] = {"BYTES_IN", "BYTES_OUT", "PACKETS_IN", "PACKETS_OUT",
                           "TUN_BYTES_IN", "TUN_BYTES_OUT", "TUN_PACKETS_IN", "TUN_PACKETS_OUT"};
    SessionStats::Ptr stats(new SessionStats);
    for (std::size_t i = 0; i < SessionStats::N_STATS; ++i) {
        EXPECT_STREQ(SessionStats::stat_name(i), names[i]);
        stats->inc_stat(i, i + 1);
        stats->inc_stat(i, 100);
    }
    stats->inc_stat(8, 5);
    stats->inc_stat(~std::size_t{0}, 5);
    for (std::size_t i = 0; i < SessionStats::N_STATS; ++i)
        EXPECT_EQ(stats->get_stat(i), i + 101);
    EXPECT_EQ(stats->get_stat(8), 0u);
    EXPECT_STREQ(SessionStats::stat_name(8), "");

    stats->error(Error::DECRYPT_ERROR);  // the base counts no errors
    EXPECT_EQ(stats->get_stat(SessionStats::BYTES_IN), 101u);
}

TEST(SessionStats, LastPacketTime)
{
    SessionStats stats;
    EXPECT_EQ(stats.last_packet_received().raw(), 0u);  // never
    stats.update_last_packet_received(Time::from_raw(4096));
    EXPECT_EQ(stats.last_packet_received().raw(), 4096u);
}
