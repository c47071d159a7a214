// The provider's network settings as the core thread drives them: applying ends reasserting, a transient
// clear reasserts first, a final clear after the cancel leaves the settings to the system, and a clear
// never waits more than 5 s; the system's sleep, wake and provider messages without a power coordinator.

#include <gtest/gtest.h>

#include <future>

#include "idle_provider_fixture.hpp"

namespace {

using namespace p_flow_test;
using provider_test::eventually;

using FlowTest = IdleProviderFixture;

ne::PacketTunnelNetworkSettings settings()
{
    ne::PacketTunnelNetworkSettings s("203.0.113.5");
    s.ipv4Settings.emplace(std::vector<std::string>{"10.8.0.2"}, std::vector<std::string>{"255.255.255.0"});
    return s;
}

TEST_F(FlowTest, ClearingFollowsWhetherSettingsAreAppliedAndWhyTheyGo)
{
    // Nothing applied yet: no call, no reasserting.
    provider->clearNetworkSettingsTransient(true);
    provider->beginReasserting();
    EXPECT_TRUE(settingsCalls().empty());
    EXPECT_TRUE(reassertingChanges().empty());

    // A reconnect: reasserting first, then the settings go; the next application ends reasserting.
    ASSERT_FALSE(provider->applyNetworkSettingsSync(settings()));
    EXPECT_TRUE(provider->network_settings_applied());
    provider->clearNetworkSettingsTransient(true);
    EXPECT_FALSE(provider->network_settings_applied());
    EXPECT_TRUE(logged("tun deconfigured — traffic falls back to the physical interface"));
    ASSERT_FALSE(provider->applyNetworkSettingsSync(settings()));
    EXPECT_EQ(settingsCalls(), (std::vector<std::string>{"apply", "clear", "apply"}));
    EXPECT_EQ(reassertingChanges(), (std::vector<bool>{true, false}));
    EXPECT_FALSE(provider->reasserting());

    // A persistent tunnel reasserts while it keeps its settings.
    provider->beginReasserting();
    EXPECT_TRUE(provider->reasserting());
    ASSERT_FALSE(provider->applyNetworkSettingsSync(settings()));
    EXPECT_FALSE(provider->reasserting());

    // The final clear after the cancel: the system drops the settings with the session.
    provider->cancelTunnelOnce(std::nullopt);
    provider->clearNetworkSettingsTransient(false);
    EXPECT_FALSE(provider->network_settings_applied());
    EXPECT_TRUE(logged("skipping tun deconfigure — tunnel already cancelled, NE drops the settings with the session"));
    EXPECT_EQ(settingsCalls(), (std::vector<std::string>{"apply", "clear", "apply", "apply"}));
}

TEST_F(FlowTest, AClearGivesUpAfterFiveSecondsAndAFailedOneIsLogged)
{
    ASSERT_FALSE(provider->applyNetworkSettingsSync(settings()));
    sandbox.host().scriptSettings({std::chrono::seconds(10), std::nullopt});
    auto clearing = std::async(std::launch::async, [this] { provider->clearNetworkSettingsTransient(false); });
    ASSERT_TRUE(eventually([this] { return sandbox.clock().timedWaits() >= 1; }));
    sandbox.clock().advance(std::chrono::seconds(5));
    ASSERT_EQ(clearing.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(logged("clearNetworkSettings timed out waiting for the OS (transient=0)"));
    EXPECT_FALSE(provider->network_settings_applied());
    sandbox.clock().advance(std::chrono::seconds(5));  // the late answer finds nobody waiting

    ASSERT_FALSE(provider->applyNetworkSettingsSync(settings()));
    sandbox.host().scriptSettings({{}, fd::Error{"NETunnelProviderErrorDomain", 3, "device busy"}});
    provider->clearNetworkSettingsTransient(true);
    EXPECT_TRUE(logged("clearNetworkSettings failed: device busy"));
    EXPECT_FALSE(provider->network_settings_applied());
}

TEST_F(FlowTest, SleepWakeAndProviderMessagesWithoutAPowerCoordinator)
{
    bool slept = false;
    provider->sleepWithCompletionHandler([&] { slept = true; });
    EXPECT_TRUE(slept);
    EXPECT_TRUE(logged("SystemTunnelProvider sleepWithCompletionHandler"));
    provider->wake();
    EXPECT_TRUE(logged("SystemTunnelProvider wake"));

    // A provider message is answered at once, with no data, so its sender does not wait for ever.
    std::optional<std::optional<fd::Data>> answer;
    provider->handleAppMessage(fd::Data::fromString("ping"), [&](std::optional<fd::Data> data) { answer = data; });
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->has_value());
}

TEST_F(FlowTest, PostureRequestsNeedACoreClient)
{
    const auto router = provider->dpcRouter();
    ASSERT_TRUE(router);
    EXPECT_EQ(provider->dpcRouter(), router);
    provider->sendAppControlProtocol(*router, "dpc1", "{}");
    EXPECT_TRUE(logged("[DPC] sendAppControl skipped — no core client"));
    provider->dpcRouterStartEpkiCertCheck(*router);
    EXPECT_TRUE(logged("[DPC] startEpkiCertCheck skipped — no core client"));
}

}  // namespace
