// The statistics timer against a core client that has really talked to the loopback server, so that
// its transport counters are not zero: one event a second, each speed sample the byte difference since
// the previous tick, a minute of samples at most.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <vector>

#include "extension/provider/core_vpn_client.hpp"
#include "tests/extension/p_relay/relay_fixture.hpp"
#include "tests/support/fake_system_interface.hpp"

namespace relay_test {
namespace {

using namespace std::chrono_literals;

class Stats : public RelayFixture {
protected:
    ~Stats() override
    {
        if (connecting.valid()) {
            client->requestStop();
            connecting.wait_for(20s);
        }
    }

    // A client that has completed its handshake with the loopback server, installed as the provider's.
    void connectClient()
    {
        client = std::make_shared<CoreVpnClient>(system);
        corvane::ClientAPI::Config config;
        config.content = startPeer();
        const auto eval = client->evaluate_config(config);
        ASSERT_FALSE(eval.error) << eval.message;
        connecting = std::async(std::launch::async, [this] { return connectCore(*client); });
        ASSERT_TRUE(provider_test::eventually([&] { return !system.calls_of("onEvent GET_CONFIG ").empty(); }));
        provider->setCore(client);
    }

    // The statistics events the application got since the mark, once `count` have arrived.
    std::vector<std::shared_ptr<CRVNStats>> statsEvents(std::size_t count)
    {
        std::vector<std::shared_ptr<CRVNStats>> out;
        EXPECT_TRUE(provider_test::eventually([&] {
            out.clear();
            const auto events = app->events();
            for (std::size_t i = appMark; i < events.size(); ++i)
                if (events[i]->eventType == CRVNEventTypeStats)
                    out.push_back(events[i]->stats);
            return out.size() >= count;
        }));
        return out;
    }

    corvane::test::FakeSystemInterface system;
    std::shared_ptr<CoreVpnClient> client;
    std::future<corvane::ClientAPI::Status> connecting;
};

std::int64_t last(const std::optional<platform::foundation::Array>& ring)
{
    return ring && !ring->empty() ? ring->back().int64Value() : -1;
}

TEST_F(Stats, SixtyOneTicksKeepSixtySamplesOfTheByteDifferences)
{
    connectClient();
    connectApp();
    relay({{"CONNECTED"}});
    // From zero, the first samples are the whole counters, which the handshake made positive.
    onMain([&] { Access::setPreviousBytes(*provider, 0, 0); });
    markApp();

    sandbox.clock().advance(61s);
    const auto stats = statsEvents(61);
    ASSERT_EQ(stats.size(), 61u);
    EXPECT_GT(last(stats[0]->speedDownload), 0);
    EXPECT_GT(last(stats[0]->speedUpload), 0);
    for (std::size_t k = 0; k < stats.size(); ++k) {
        SCOPED_TRACE(k);
        const std::int64_t prevIn = k ? stats[k - 1]->bytesIn : 0;
        const std::int64_t prevOut = k ? stats[k - 1]->bytesOut : 0;
        EXPECT_EQ(last(stats[k]->speedDownload), std::max<std::int64_t>(0, stats[k]->bytesIn - prevIn));
        EXPECT_EQ(last(stats[k]->speedUpload), std::max<std::int64_t>(0, stats[k]->bytesOut - prevOut));
        EXPECT_DOUBLE_EQ(stats[k]->duration, static_cast<double>(k + 1));
        EXPECT_EQ(stats[k]->speedDownload->size(), std::min<std::size_t>(k + 1, 60));
    }
    // The oldest sample went: the ring now starts with the second tick's.
    EXPECT_EQ(stats[60]->speedDownload->front().int64Value(), last(stats[1]->speedDownload));

    // A counter that went down (a new transport) gives 0, not a negative speed.
    onMain([&] { Access::setPreviousBytes(*provider, std::numeric_limits<std::int64_t>::max() / 2, 0); });
    markApp();
    sandbox.clock().advance(1s);
    const auto after = statsEvents(1);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(last(after[0]->speedDownload), 0);
    EXPECT_EQ(after[0]->speedDownload->size(), 60u);

    // The snapshot an application asks for carries the latest statistics; stopping ends the ticks.
    onMain([&] { provider->stopStatsTimer(); });
    markApp();
    provider->pushCurrentStateAndStatsTo(*service);
    const auto snapshot = statsEvents(1);
    ASSERT_EQ(snapshot.size(), 1u);
    EXPECT_EQ(snapshot[0]->bytesIn, after[0]->bytesIn);
    markApp();
    sandbox.clock().advance(3s);
    drainMainQueue();
    EXPECT_EQ(app->events().size(), appMark);
    provider->setCore(nullptr);
}

TEST_F(Stats, ASnapshotBeforeAnyTickHasEmptyStatistics)
{
    connectApp();
    relay({{"WAIT"}});
    markApp();
    provider->pushCurrentStateAndStatsTo(*service);
    const auto events = appEvents(2);
    ASSERT_EQ(events, (std::vector<std::string>{"state 5", "stats"}));
    const auto stats = app->events().back()->stats;
    EXPECT_EQ(stats->bytesIn, 0);
    ASSERT_TRUE(stats->speedDownload && stats->speedUpload);
    EXPECT_TRUE(stats->speedDownload->empty() && stats->speedUpload->empty());
}

}  // namespace
}  // namespace relay_test
