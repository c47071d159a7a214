// Faults a real tunnel meets, injected through the test server's options and commands and by killing
// the server: a lossy link that reorders and duplicates, a server that dies or falls silent, a server
// that tells the client to restart or to halt, and renegotiation under traffic. tunnelext itself
// killed is one of the signals of daemon_test.cpp.

#include "tests/e2e/e2e_fixture.hpp"

namespace corvane::e2e {
namespace {

// Keepalive every second, a restart after 3 s of silence: a lost server is noticed quickly.
// A keepalive quick enough for a short test, yet slow enough that a server starved of CPU on a busy
// machine (its pings late by seconds) is not taken for a silent one.
const std::vector<std::string> kQuickKeepalive = {"--echo", "icmp", "--ping", "1", "--ping-restart", "8"};

unsigned indexOf(const std::string& device)
{
    const auto link = TunnelLab::ipJson({"link", "show", "dev", device});
    return link.size() == 1 ? link[0]["ifindex"].asUInt() : 0;
}

// The routes of the tunnel's own table through `device`, both families.
Json::Value tunnelRoutes(const std::string& device)
{
    const std::string table = std::to_string(0x63720000u + indexOf(device));
    Json::Value out(Json::arrayValue);
    for (const auto& route : TunnelLab::ipJson({"route", "show", "table", "all", "dev", device}))
        if (route["table"] == table)
            out.append(route);
    return out;
}

// 30 % loss with reordering and duplication both ways: the handshake completes, and of 1,000 pings
// only the dropped ones are missing; none comes back corrupted.
TEST_F(E2E, LossyLinkCompletesTheHandshakeAndLosesOnlyWhatWasDropped)
{
    ASSERT_NO_FATAL_FAILURE(connect({"--echo", "icmp", "--loss", "30", "--reorder", "10", "--dup", "10", "--seed", "7"}));
    const auto r = lab->ping({"-c", "1000", "-i", "0.005", "-W", "2", "-s", "200", kTunnelServer4}, 90s);
    const auto s = summary(r.out);
    ASSERT_EQ(s.transmitted, 1000) << r.out;
    // Each ping crosses the lossy link twice: about 0.7 * 0.7 of them come back.
    EXPECT_GT(s.received, 350) << r.out;
    EXPECT_LT(s.received, 650) << r.out;
    EXPECT_EQ(r.out.find("wrong data"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("corrupted"), std::string::npos) << r.out;
    stopAndExpectNothingLeft();
}

// The server killed while connected: the client reconnects once it is back, on the same device with
// the same routes, and pings go through again.
TEST_F(E2E, KilledServerIsReconnectedOnTheSameDevice)
{
    ASSERT_NO_FATAL_FAILURE(connect(kQuickKeepalive));
    const unsigned index = indexOf(device);
    // The routes as a connected tunnel holds them: on a starved machine the quick keepalive can still
    // restart the session before the snapshot, and a reconnecting tunnel holds none for a moment.
    Json::Value routes;
    ASSERT_TRUE(lab->waitStatus(
        [&](const Json::Value& s) {
            if (s["phase"] != "started" || s["reasserting"] != false)
                return false;
            routes = tunnelRoutes(device);
            return !routes.empty();
        },
        connectDeadline))
        << lab->status();
    lab->killPeer();
    ASSERT_TRUE(lab->waitStatus([](const Json::Value& s) { return s["reasserting"] == true; }, 60s)) << lab->status();
    lab->restartPeer();
    ASSERT_TRUE(lab->waitConnected(connectDeadline)) << lab->status();
    EXPECT_EQ(lab->status()["interface"].asString(), device);
    EXPECT_EQ(indexOf(device), index);
    EXPECT_EQ(tunnelRoutes(device), routes);
    expectPings();
    stopAndExpectNothingLeft();
}

// A server that stops answering: the keepalive times out, the client reconnects when it speaks again.
TEST_F(E2E, SilentServerTimesOutAndIsReconnected)
{
    ASSERT_NO_FATAL_FAILURE(connect(kQuickKeepalive));
    lab->peer().type("silence");
    ASSERT_TRUE(lab->waitStatus([](const Json::Value& s) { return s["reasserting"] == true; }, 60s)) << lab->status();
    lab->peer().type("speak");
    ASSERT_TRUE(lab->waitConnected(connectDeadline)) << lab->status();
    expectPings();
    stopAndExpectNothingLeft();
}

// RESTART from the server: a new session, pings resume. HALT: the client stops for good and removes
// the tunnel.
TEST_F(E2E, ServerPushedRestartReconnectsAndHaltEndsTheTunnel)
{
    ASSERT_NO_FATAL_FAILURE(connect(kQuickKeepalive));
    lab->peer().type("send RESTART");
    ASSERT_TRUE(lab->tunnelext().waitFor("RECONNECTING", 60s)) << lab->logs();
    ASSERT_TRUE(lab->waitConnected(connectDeadline)) << lab->status();
    expectPings();

    lab->peer().type("send HALT");
    ASSERT_TRUE(lab->waitStatus([](const Json::Value& s) { return s["phase"] != "started" && s["phase"] != "starting"; }, 20s))
        << lab->status();
    EXPECT_TRUE(lab->waitStatus([&](const Json::Value&) { return lab->tunnelLinks().empty(); }, 10s));
    EXPECT_EQ(lab->tunnelRouting(), std::vector<std::string>{});
}

// Key swaps while pings flow without pause: none is lost to a swap. A key lives 10 s at least (the
// least the option takes; the server pushes it), so the pings go on for 25 s, across two swaps at least,
// which the test server's log shows as handshakes after the first.
TEST_F(E2E, RenegotiationUnderTrafficLosesNothing)
{
    ASSERT_NO_FATAL_FAILURE(connect({"--echo", "icmp", "--reneg-sec", "10"}));
    const auto r = lab->ping({"-c", "2500", "-i", "0.01", "-W", "2", "-s", "1200", kTunnelServer4}, 120s);
    const auto s = summary(r.out);
    EXPECT_EQ(s.transmitted, 2500) << r.out;
    EXPECT_EQ(s.received, 2500) << r.out;
    const std::string peerLog = lab->peer().log();
    std::size_t handshakes = 0;
    for (auto at = peerLog.find("SSL Handshake:"); at != std::string::npos; at = peerLog.find("SSL Handshake:", at + 1))
        ++handshakes;
    EXPECT_GE(handshakes, 3u) << lab->logs();
    stopAndExpectNothingLeft();
}

}  // namespace
}  // namespace corvane::e2e
