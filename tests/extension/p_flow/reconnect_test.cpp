// A connected tunnel whose server restarts the session, end to end in process: the provider started
// through the host, its profile from the scripted agent, the core against the loopback server over UDP.
// While the client reconnects the system shows the tunnel as reasserting, with the settings removed, or
// kept when the tunnel persists; the next application of the settings ends reasserting. Real time: the
// core waits its 5 s restart delay.

#include <gtest/gtest.h>

#include "idle_provider_fixture.hpp"
#include "tests/support/tunnel_log_capture.hpp"

namespace {

using provider_test::eventually;
namespace fd = platform::foundation;

class ReconnectTest : public provider_test::ProviderFixture, public ::testing::WithParamInterface<bool> {
protected:
    // Everything logged, for a failure's message.
    std::string logged(const corvane::test::TunnelLogCapture& log)
    {
        std::string all = log.core_text();
        for (const auto& record : sandbox.log().records())
            all += record.message + "\n";
        return all;
    }
    std::vector<std::string> systemCalls(const SystemTunnelProvider& provider)
    {
        return p_flow_test::settingsCallsOf(sandbox.host(), provider);
    }
    std::vector<bool> reasserting(const SystemTunnelProvider& provider)
    {
        return p_flow_test::reassertingOf(sandbox.host(), provider);
    }

    // A member, not a local of the test: the core thread logs into it until the fixture's tear-down has
    // stopped the providers.
    corvane::test::TunnelLogCapture log;
};

TEST_P(ReconnectTest, TheTunnelReassertsWhileTheClientReconnects)
{
    const bool persist = GetParam();
    dialAgent();
    dialApp();
    agent->profileBody = startPeer();
    fd::Dictionary prefs;
    prefs.set("tunPersist", persist);
    const auto provider = start(configuration("p1", {}, prefs));
    ASSERT_TRUE(completes(*provider)) << logged(log);
    ASSERT_FALSE(completion(*provider)->error);
    ASSERT_EQ(systemCalls(*provider), std::vector<std::string>{"apply"});
    EXPECT_TRUE(provider->network_settings_applied());
    EXPECT_TRUE(provider->read_loop_started());

    peer->send_control("RESTART");
    // Reasserting comes on as the session ends, and goes off with the new session's settings.
    ASSERT_TRUE(eventually([&] { return reasserting(*provider) == std::vector<bool>{true}; })) << logged(log);
    EXPECT_TRUE(provider->reasserting());
    const auto reconnected = [&] { return reasserting(*provider) == std::vector<bool>{true, false}; };
    ASSERT_TRUE(eventually(reconnected)) << logged(log);
    EXPECT_FALSE(provider->reasserting());
    EXPECT_NE(log.core_text().find("EVENT: RECONNECTING"), std::string::npos);
    // Without persist the settings went while the client was away; with it they stayed.
    const std::vector<std::string> expected =
        persist ? std::vector<std::string>{"apply", "apply"} : std::vector<std::string>{"apply", "clear", "apply"};
    EXPECT_EQ(systemCalls(*provider), expected);
    EXPECT_TRUE(provider->network_settings_applied());
    EXPECT_EQ(peer->record().sessions, 2u);
    std::vector<std::int64_t> states;
    for (const auto& event : app->events())
        if (event->eventType == CRVNEventTypeState)
            states.push_back(event->connectionState);
    EXPECT_NE(std::find(states.begin(), states.end(), CRVNConnectionStateReconnecting), states.end())
        << ::testing::PrintToString(states);
}

INSTANTIATE_TEST_SUITE_P(Persist, ReconnectTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "TunPersist" : "Plain"; });

}  // namespace
