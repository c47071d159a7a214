// The system interface adapter over a provider whose read loop and settings reach the sandbox's memory
// flow and host: packet batches to the current handler, uncopied and one call per batch; writes; the
// settings with the IPv6 filter; what a gone provider answers; application-control messages; and the
// agent-backed key requests against the real XPC service.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>

#include "core/corvane/foundation/exception.hpp"
#include "idle_provider_fixture.hpp"
#include "tests/support/tunnel_log_capture.hpp"

namespace {

using namespace p_flow_test;
using provider_test::eventually;

// Keeps every batch a handler receives (and so its packets alive), answering `readOn`; `onBatch` runs
// with each before the answer.
class Batches {
public:
    ISystemInterface::PacketHandler handler()
    {
        return [this](ISystemInterface::PacketList list) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                batches_.push_back(std::move(list));
            }
            if (onBatch)
                onBatch();
            return readOn.load();
        };
    }
    std::vector<ISystemInterface::PacketList> get() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return batches_;
    }
    std::size_t count() const { return get().size(); }

    std::atomic<bool> readOn{true};
    std::function<void()> onBatch;

private:
    mutable std::mutex mutex_;
    std::vector<ISystemInterface::PacketList> batches_;
};

using AdapterTest = IdleProviderFixture;

TEST_F(AdapterTest, EachBatchReachesTheHandlerOnceWithThePacketsUncopied)
{
    Batches seen;
    adapter->startReceivingPackets(seen.handler());
    ASSERT_TRUE(eventually([&] { return flow->pendingReads() == 1; }));
    EXPECT_TRUE(provider->read_loop_started());

    const std::vector<fd::Data> batch = {packet(4, 60, 1), packet(6, 80, 2), packet(4, 1400, 3)};
    flow->inject(batch, {ne::kProtocolIPv4, ne::kProtocolIPv6, ne::kProtocolIPv4});
    ASSERT_TRUE(eventually([&] { return seen.count() == 1; }));
    const auto got = seen.get()[0];
    ASSERT_EQ(got.size(), batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
        // The wrapper shows the flow's own bytes, in order.
        EXPECT_EQ(got[i]->data(), batch[i].bytes());
        EXPECT_EQ(got[i]->size(), static_cast<std::int32_t>(batch[i].size()));
    }
    // The loop asks for the next batch at once, and only one read is ever outstanding.
    EXPECT_TRUE(eventually([&] { return flow->pendingReads() == 1; }));
}

// A handler that answers "wait" holds the read loop: what follows stays in the flow until the adapter
// resumes it, which may also come before the answer (from another thread, in the handler's call here).
TEST_F(AdapterTest, AHandlerThatSaysWaitHoldsTheReadLoopUntilResumed)
{
    Batches seen;
    seen.readOn = false;
    adapter->startReceivingPackets(seen.handler());
    ASSERT_TRUE(eventually([&] { return flow->pendingReads() == 1; }));
    flow->inject({packet(4, 40, 1)}, {ne::kProtocolIPv4});
    flow->inject({packet(4, 40, 2)}, {ne::kProtocolIPv4});
    ASSERT_TRUE(eventually([&] { return seen.count() == 1; }));
    sandbox.clock().settle();
    EXPECT_EQ(flow->pendingReads(), 0u);
    EXPECT_EQ(seen.count(), 1u);

    // Resumed before its answer: the loop reads on at once.
    seen.onBatch = [&] { adapter->resumeReceivingPackets(); };
    adapter->resumeReceivingPackets();
    ASSERT_TRUE(eventually([&] { return seen.count() == 2 && flow->pendingReads() == 1; }));
    EXPECT_EQ(seen.get()[1][0]->data()[1], 2);
    seen.onBatch = nullptr;
    flow->inject({packet(4, 40, 3)}, {ne::kProtocolIPv4});
    ASSERT_TRUE(eventually([&] { return seen.count() == 3; }));
    sandbox.clock().settle();
    EXPECT_EQ(flow->pendingReads(), 0u);
    seen.readOn = true;
    adapter->resumeReceivingPackets();
    EXPECT_TRUE(eventually([&] { return flow->pendingReads() == 1; }));
}

TEST_F(AdapterTest, ALaterStartOnlySwapsTheHandlerAndBatchesWithoutOneAreDropped)
{
    Batches first, second, third;
    adapter->startReceivingPackets(first.handler());
    adapter->startReceivingPackets(second.handler());
    EXPECT_TRUE(logged("packet read loop already running — not re-arming"));
    ASSERT_TRUE(eventually([&] { return flow->pendingReads() == 1; }));

    flow->inject({packet(4)}, {ne::kProtocolIPv4});
    ASSERT_TRUE(eventually([&] { return second.count() == 1; }));
    EXPECT_EQ(first.count(), 0u);

    adapter->stopReceivingPackets();
    flow->inject({packet(4)}, {ne::kProtocolIPv4});
    flow->inject({packet(4)}, {ne::kProtocolIPv4});
    // Both batches are read (the loop keeps going) and go nowhere.
    ASSERT_TRUE(eventually([&] { return flow->pendingReads() == 1; }));

    adapter->startReceivingPackets(third.handler());
    flow->inject({packet(4, 40, 9)}, {ne::kProtocolIPv4});
    ASSERT_TRUE(eventually([&] { return third.count() == 1; }));
    EXPECT_EQ(third.get()[0][0]->data()[1], 9);
    EXPECT_EQ(second.count(), 1u);
    EXPECT_TRUE(eventually([&] { return flow->pendingReads() == 1; }));
}

TEST_F(AdapterTest, TheIPv6FilterFollowsTheAppliedConfigurationAndAnEmptiedBatchStillCallsTheHandler)
{
    Batches seen;
    adapter->startReceivingPackets(seen.handler());
    ASSERT_TRUE(adapter->applyNetworkConfig(pendingConfig(true), "203.0.113.5"));
    EXPECT_TRUE(provider->blockIPv6());
    EXPECT_TRUE(provider->network_settings_applied());
    ASSERT_EQ(settingsCalls(), std::vector<std::string>{"apply"});
    EXPECT_EQ(sandbox.host().settings()[0].settings->tunnelRemoteAddress, "203.0.113.5");

    flow->inject({packet(6), packet(6)}, {ne::kProtocolIPv6, ne::kProtocolIPv6});
    ASSERT_TRUE(eventually([&] { return seen.count() == 1; }));
    EXPECT_TRUE(seen.get()[0].empty());
    const std::vector<fd::Data> mixed = {packet(6), packet(4, 40, 1), packet(6), packet(4, 40, 2)};
    flow->inject(mixed, {ne::kProtocolIPv6, ne::kProtocolIPv4, ne::kProtocolIPv6, ne::kProtocolIPv4});
    ASSERT_TRUE(eventually([&] { return seen.count() == 2; }));
    const auto kept = seen.get()[1];
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0]->data(), mixed[1].bytes());
    EXPECT_EQ(kept[1]->data(), mixed[3].bytes());

    ASSERT_TRUE(adapter->applyNetworkConfig(pendingConfig(false), "203.0.113.5"));
    EXPECT_FALSE(provider->blockIPv6());
    flow->inject({packet(6)}, {ne::kProtocolIPv6});
    ASSERT_TRUE(eventually([&] { return seen.count() == 3; }));
    EXPECT_EQ(seen.get()[2].size(), 1u);
}

// A refusal is logged and changes no flag. Settings refused as invalid would be refused again: they
// end the session with the reason (TUN_SETUP_FAILED, fatal); any other refusal answers false, for a
// retry.
TEST_F(AdapterTest, ARefusedConfigurationIsLoggedAndLeavesTheFlagsAsTheyWere)
{
    struct Case {
        std::int64_t code;
        const char* thrown;  // the ErrorCode's text, or null: false
    };
    for (const Case c : {Case{1, "network settings refused: bad route"}, Case{3, nullptr}}) {
        SCOPED_TRACE(c.code);
        corvane::test::TunnelLogCapture log;
        sandbox.host().scriptSettings({{}, fd::Error{"NETunnelProviderErrorDomain", c.code, "bad route"}});
        if (c.thrown) {
            try {
                adapter->applyNetworkConfig(pendingConfig(false), "203.0.113.5");
                ADD_FAILURE() << "no exception";
            } catch (const corvane::ErrorCode& e) {
                EXPECT_EQ(e.code(), corvane::Error::TUN_SETUP_FAILED);
                EXPECT_TRUE(e.fatal());
                EXPECT_STREQ(e.what(), c.thrown);
            }
        } else {
            EXPECT_FALSE(adapter->applyNetworkConfig(pendingConfig(false), "203.0.113.5"));
        }
        EXPECT_FALSE(provider->network_settings_applied());
        EXPECT_TRUE(reassertingChanges().empty());
        const auto entries = log.tunnel();
        EXPECT_NE(std::find(entries.begin(), entries.end(),
                            corvane::test::TunnelLogCapture::Entry{TunnelLogLevel::Default, "applyConfig failed: bad route"}),
                  entries.end());
    }
}

TEST_F(AdapterTest, PacketsAreWrittenWithTheirFamilyAndOtherVersionsAreDropped)
{
    const fd::Data v4 = packet(4, 60, 4), v6 = packet(6, 80, 6), other = packet(5, 40);
    EXPECT_TRUE(adapter->sendPacket(v4.bytes(), static_cast<std::int32_t>(v4.size()), 4));
    EXPECT_TRUE(adapter->sendPacket(v6.bytes(), static_cast<std::int32_t>(v6.size()), 6));
    EXPECT_FALSE(adapter->sendPacket(other.bytes(), static_cast<std::int32_t>(other.size()), 5));
    EXPECT_TRUE(logged("Unexpected protocol type for packet passed to TUN interface"));
    const auto writes = flow->writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].packet, v4);
    EXPECT_EQ(writes[0].protocol, ne::kProtocolIPv4);
    EXPECT_EQ(writes[1].packet, v6);
    EXPECT_EQ(writes[1].protocol, ne::kProtocolIPv6);
}

TEST_F(AdapterTest, AGoneProviderIsNeitherReachedNorKeptAlive)
{
    SystemTunnelAdapter orphan{std::weak_ptr<SystemTunnelProvider>()};
    const fd::Data v4 = packet(4);
    EXPECT_FALSE(orphan.sendPacket(v4.bytes(), static_cast<std::int32_t>(v4.size()), 4));
    EXPECT_FALSE(orphan.applyNetworkConfig(pendingConfig(false), "203.0.113.5"));
    std::string cert, chain, error;
    EXPECT_FALSE(orphan.dpcEpkiCert(cert, chain, error));
    EXPECT_EQ(error, "dpc epki cert: provider deallocated");
    EXPECT_EQ(orphan.dpcEpkiSign("AA==", "RSA_PKCS1_PADDING", "SHA256", "", error), "");
    EXPECT_EQ(error, "dpc epki sign: provider deallocated");
    orphan.onEvent({"CONNECTED", "", false, false});
    orphan.onAppControlMessage("internal:supported_protocols", "x");
    orphan.clearNetworkConfig(false);
    Batches seen;
    orphan.startReceivingPackets(seen.handler());
    drainMainQueue();
    EXPECT_TRUE(flow->writes().empty());
    EXPECT_TRUE(settingsCalls().empty());
    EXPECT_FALSE(provider->read_loop_started());
}

TEST_F(AdapterTest, ApplicationControlMessagesGoToTheApplicationExceptPostureMessages)
{
    dialApp();
    // A posture message goes to the router, which answers the malformed one through the provider:
    // with no core client to carry the answer, it is only logged.
    adapter->onAppControlMessage("dpc1", "not json");
    ASSERT_TRUE(sandbox.log().waitFor("[DPC] sendAppControl skipped — no core client", std::chrono::seconds(20)));

    adapter->onAppControlMessage("internal:supported_protocols", "acme1:dpc1");
    // The application may also hear the provider's state; only info events matter here.
    const auto infoEvents = [&] {
        std::vector<std::shared_ptr<CRVNEvent>> infos;
        for (const auto& event : app->events())
            if (event->eventType == CRVNEventTypeInfo)
                infos.push_back(event);
        return infos;
    };
    ASSERT_TRUE(eventually([&] { return !infoEvents().empty(); }));
    const auto infos = infoEvents();
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0]->profileId, "p1");
    ASSERT_TRUE(infos[0]->infoEvent);
    EXPECT_EQ(infos[0]->infoEvent->protocol, "internal:supported_protocols");
    EXPECT_EQ(infos[0]->infoEvent->payload, "acme1:dpc1");
}

TEST_F(AdapterTest, AKeyRequestWithoutAnyAgentReportsTheMissingConnectionAfterTheReplacementWait)
{
    auto request = std::async(std::launch::async, [this] {
        std::string error;
        const std::string cert = adapter->keychainCert("0a1b2c", error);
        return std::make_pair(cert, error);
    });
    ASSERT_TRUE(eventually([this] { return sandbox.clock().timedWaits() >= 1; }));
    sandbox.clock().advance(std::chrono::seconds(6));
    const auto [cert, error] = request.get();
    EXPECT_EQ(cert, "");
    EXPECT_EQ(error, "no agent connection");
}

}  // namespace
