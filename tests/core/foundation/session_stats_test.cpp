#include "core/corvane/foundation/session_stats.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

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

// An observer hears every amount added to its own counter and nothing else; a replacement takes over,
// and once its owner drops it the statistics stop calling it.
TEST(SessionStats, ObserverHearsItsCounterWhileItsOwnerKeepsIt)
{
    SessionStats stats;
    std::vector<std::int64_t> heard;
    auto first = std::make_shared<const SessionStats::Observer>([&](std::int64_t n) { heard.push_back(n); });
    stats.set_observer(SessionStats::TUN_BYTES_IN, first);
    stats.inc_stat(SessionStats::TUN_BYTES_IN, 100);
    stats.inc_stat(SessionStats::TUN_BYTES_OUT, 7);  // another counter
    stats.inc_stat(SessionStats::TUN_BYTES_IN, 0x7fffffffffffffffull);
    EXPECT_EQ(heard, (std::vector<std::int64_t>{100, 0x7fffffffffffffffll}));

    std::vector<std::int64_t> second_heard;
    auto second = std::make_shared<const SessionStats::Observer>([&](std::int64_t n) { second_heard.push_back(n); });
    stats.set_observer(SessionStats::TUN_BYTES_IN, second);
    stats.inc_stat(SessionStats::TUN_BYTES_IN, 5);
    EXPECT_EQ(heard.size(), 2u);
    EXPECT_EQ(second_heard, (std::vector<std::int64_t>{5}));

    second.reset();
    stats.inc_stat(SessionStats::TUN_BYTES_IN, 9);
    EXPECT_EQ(second_heard.size(), 1u);
    EXPECT_EQ(stats.get_stat(SessionStats::TUN_BYTES_IN), 100u + 0x7fffffffffffffffull + 5 + 9);

    // Out-of-table indices are ignored; a throwing observer loses only its own notice.
    stats.set_observer(SessionStats::N_STATS, first);
    auto thrower = std::make_shared<const SessionStats::Observer>([](std::int64_t) { throw std::runtime_error("x"); });
    stats.set_observer(SessionStats::BYTES_IN, thrower);
    EXPECT_NO_THROW(stats.inc_stat(SessionStats::BYTES_IN, 1));
    EXPECT_EQ(stats.get_stat(SessionStats::BYTES_IN), 1u);
}

// Counters added on one thread while another registers and drops observers: every call lands in an
// observer that is still owned (ASan and a thread sanitizer run check the rest).
TEST(SessionStats, ObserversComeAndGoWhileAnotherThreadCounts)
{
    SessionStats stats;
    std::atomic<bool> done{false};
    std::atomic<std::int64_t> heard{0};
    std::thread counter([&] {
        while (!done.load())
            stats.inc_stat(SessionStats::TUN_BYTES_OUT, 1);
    });
    for (int i = 0; i < 2000; ++i) {
        auto holder = std::make_shared<const SessionStats::Observer>([&](std::int64_t n) { heard += n; });
        stats.set_observer(SessionStats::TUN_BYTES_OUT, holder);
    }
    const std::int64_t after_last_drop = heard.load();
    for (int i = 0; i < 1000; ++i)
        stats.inc_stat(SessionStats::TUN_PACKETS_OUT, 1);
    done = true;
    counter.join();
    // The last holder is gone: whatever the counter thread added afterwards reached nobody, except a
    // call that had already taken its reference.
    EXPECT_LE(heard.load() - after_last_drop, 1);
}

namespace {
struct ScriptedOffload : SessionStats::OffloadSource {
    SessionStats::OffloadIncrements next;
    int asked = 0;
    SessionStats::OffloadIncrements take_increments() override
    {
        ++asked;
        return std::exchange(next, {});
    }
};
}  // namespace

// The offload source's eight increments land on their own counters, observers included.
TEST(SessionStats, OffloadRefreshAddsItsIncrements)
{
    SessionStats stats;
    EXPECT_FALSE(stats.refresh_offload());
    auto source = std::make_shared<ScriptedOffload>();
    source->next = {1, 2, 3, 4, 5, 6, 7, 8};
    stats.set_offload_source(source);
    std::int64_t tun_in_heard = 0;
    auto observer = std::make_shared<const SessionStats::Observer>([&](std::int64_t n) { tun_in_heard += n; });
    stats.set_observer(SessionStats::TUN_BYTES_IN, observer);
    EXPECT_TRUE(stats.refresh_offload());
    EXPECT_EQ(source->asked, 1);
    const std::uint64_t expected[SessionStats::N_STATS] = {1, 2, 5, 6, 3, 4, 7, 8};
    for (std::size_t i = 0; i < SessionStats::N_STATS; ++i)
        EXPECT_EQ(stats.get_stat(i), expected[i]) << SessionStats::stat_name(i);
    EXPECT_EQ(tun_in_heard, 3);
    stats.set_offload_source(nullptr);
    EXPECT_FALSE(stats.refresh_offload());
}
