// The application's view of a real tunnel: a copy of the IPC test peer, listed in the code-identity
// registry as the application and run as the console user, talks to tunnelext's service while the
// tunnel comes up through host control, asks for its state and credentials, and sees the machine sleep
// and wake.

#include <gtest/gtest.h>

#include "core/corvane/foundation/hex.hpp"
#include "extension/ipc/command_protocol.hpp"
#include "extension/ipc/messages.hpp"
#include "shared/code_requirement.hpp"
#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/agent_harness.hpp"
#include "tests/support/signed_programs.hpp"
#include "tests/support/coded_archive.hpp"

namespace corvane::e2e {
namespace {

using test::AgentHarness;
using Event = std::shared_ptr<CRVNEvent>;

const platform::xpc::ClassSet& eventClasses()
{
    const auto& interface = eventInterface();
    return interface.classes(*interface.protocol().find(std::string_view("extensionEvent:reply:")), false)[0];
}

// The events an application copy printed ("event <hex of the archive>").
std::vector<Event> eventsIn(const std::string& output)
{
    std::vector<Event> out;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("event ", 0) != 0 || line == "event (nil)")
            continue;
        std::string bytes;
        for (std::size_t i = 6; i + 1 < line.size(); i += 2)
            bytes.push_back(static_cast<char>(hex_digit_value(line[i]) * 16 + hex_digit_value(line[i + 1])));
        out.push_back(test::objectOf<CRVNEvent>(bytes, eventClasses()));
    }
    return out;
}

std::string describe(const std::vector<Event>& events)
{
    std::string out;
    for (const auto& e : events) {
        out += "type " + std::to_string(e->eventType) + " state " + std::to_string(e->connectionState);
        if (e->errorEvent)
            out += " error " + e->errorEvent->errorCode.value_or("");
        if (e->credentialsRequest)
            out += " creds-request " + std::to_string(e->credentialsRequest->reason);
        if (e->infoEvent)
            out += " info " + e->infoEvent->protocol.value_or("") + " " + e->infoEvent->payload.value_or("");
        out += "\n";
    }
    return out;
}

class AppClient : public E2E {
protected:
    void SetUp() override
    {
        E2E::SetUp();
        if (IsSkipped())
            return;
        if (const auto why = AgentHarness::unavailable())
            GTEST_SKIP() << "skipped: " << *why;
        harness.emplace(test::ourPrograms({}, CRVN_IPC_PEER, true));
        harness->registerProgram(CRVN_TUNNELEXT, std::string(crvn_shared::kExtensionIdentifier));
    }
    void TearDown() override
    {
        if (app && HasFailure())
            std::cout << "application:\n" << describe(eventsIn(app->output())) << app->output() << std::endl;
        app.reset();
        E2E::TearDown();
        harness.reset();
    }

    // An application that stays connected and prints every event.
    void startApp()
    {
        app = harness->startClient(AgentHarness::Client::App, {"app", "snapshot", "--stay"});
        ASSERT_TRUE(app->waitFor("result ")) << app->output();
    }

    // Waits until an event the application got, from the one numbered `from` on, satisfies `done`;
    // its number, or -1 at the deadline.
    long waitEventAt(const std::function<bool(const CRVNEvent&)>& done, std::size_t from = 0,
                     std::chrono::milliseconds deadline = 20s)
    {
        const auto end = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            const auto events = eventsIn(app->output());
            for (std::size_t i = from; i < events.size(); ++i)
                if (done(*events[i]))
                    return static_cast<long>(i);
            if (std::chrono::steady_clock::now() > end)
                return -1;
            std::this_thread::sleep_for(50ms);
        }
    }
    Event waitEvent(const std::function<bool(const CRVNEvent&)>& done, std::chrono::milliseconds deadline = 20s)
    {
        const long at = waitEventAt(done, 0, deadline);
        return at < 0 ? nullptr : eventsIn(app->output())[static_cast<std::size_t>(at)];
    }

    std::optional<AgentHarness> harness;
    std::unique_ptr<AgentHarness::Running> app;
};

// Up through host control with a pushed route and MTU, the application's snapshot and statistics, and a
// stop as the user would: the application hears of it, nothing of the tunnel is left, and a second start
// connects again.
TEST_F(AppClient, SnapshotStatisticsAndStop)
{
    password = lab->newPassword();
    lab->startPeer(withUser({"--echo", "icmp", "--push",
                             "PUSH_REPLY,route-gateway 10.8.0.1,topology subnet,ping 10,ping-restart 60,"
                             "ifconfig 10.8.0.2 255.255.255.0,ifconfig-ipv6 fd00:8::2/64 fd00:8::1,cipher AES-256-GCM,"
                             "tun-mtu 1400,route 198.51.100.0 255.255.255.0"}));
    lab->startTunnelext();
    const std::map<std::string, std::string> options{{"crvn_username", "e2e"}, {"crvn_password", password}};
    const auto started = lab->start(options);
    ASSERT_EQ(started.status, 0) << started.out;
    ASSERT_TRUE(lab->waitConnected()) << lab->status();
    device = lab->status()["interface"].asString();

    const auto link = TunnelLab::ipJson({"addr", "show", "dev", device});
    ASSERT_EQ(link.size(), 1u);
    EXPECT_EQ(link[0]["mtu"].asInt(), 1400) << link;
    EXPECT_EQ(link[0]["addr_info"][0]["local"].asString(), kTunnelClient4) << link;
    EXPECT_EQ(TunnelLab::ipJson({"route", "get", "198.51.100.7"})[0]["dev"].asString(), device);
    const auto pinged = lab->ping({"-c", "3", "-i", "0.2", "-W", "2", kTunnelServer4});
    EXPECT_EQ(pinged.status, 0) << pinged.out;

    ASSERT_NO_FATAL_FAILURE(startApp());
    const auto state = waitEvent([](const CRVNEvent& e) { return e.connectionState == CRVNConnectionStateConnected && e.connectionInfo; });
    ASSERT_TRUE(state) << describe(eventsIn(app->output()));
    EXPECT_EQ(state->connectionInfo->tunName.value_or(""), "NetworkExtensionTUN");
    EXPECT_EQ(state->connectionInfo->vpnIP4.value_or(""), kTunnelClient4);
    const auto stats = waitEvent([](const CRVNEvent& e) { return e.stats && e.stats->tunPacketsIn >= 3 && e.stats->tunPacketsOut >= 3; });
    ASSERT_TRUE(stats) << describe(eventsIn(app->output()));
    const auto counters = TunnelLab::ipJson({"-s", "link", "show", "dev", device})[0]["stats64"];
    // What the provider read from the device is what the device sent, and so on; the kernel may add
    // packets of its own (IPv6 neighbour traffic) after the statistics were taken.
    // "In" is what came through the tunnel (the device received it), "out" what the device sent.
    EXPECT_LE(stats->stats->tunPacketsIn, counters["rx"]["packets"].asInt64()) << counters;
    EXPECT_LE(stats->stats->tunPacketsOut, counters["tx"]["packets"].asInt64()) << counters;

    ASSERT_EQ(lab->hostctl({"stop"}).status, 0);
    EXPECT_TRUE(waitEvent([](const CRVNEvent& e) { return e.infoEvent && e.infoEvent->payload == "IMMEDIATE_DISCONNECT"; }))
        << describe(eventsIn(app->output()));
    EXPECT_TRUE(waitEvent([](const CRVNEvent& e) { return e.connectionState == CRVNConnectionStateDisconnected; }));
    EXPECT_TRUE(lab->peer().waitFor("session ended: the client sent", 5s)) << lab->peer().log();
    EXPECT_TRUE(lab->tunnelext().waitFor("executing pending stop completion", 5s));
    EXPECT_TRUE(lab->tunnelext().waitFor("Raw stats on disconnect:", 5s));
    EXPECT_EQ(lab->tunnelLinks(), std::vector<std::string>{});
    EXPECT_EQ(lab->tunnelRouting(), std::vector<std::string>{});

    ASSERT_EQ(lab->start(options).status, 0);
    EXPECT_TRUE(lab->waitConnected()) << lab->status();
    stopAndExpectNothingLeft();
}

// A start without a password asks the application for credentials; its answer connects the tunnel.
// The machine's sleep and wake reach the application as states.
TEST_F(AppClient, CredentialsRequestSleepAndWake)
{
    password = lab->newPassword();
    lab->startPeer(withUser({"--echo", "icmp"}));
    lab->startTunnelext();
    // The extension's service exists once host control has made the provider; a request sent before
    // the application dials is replayed to it.
    const auto started = lab->start({{"crvn_username", "e2e"}});
    ASSERT_EQ(started.status, 4) << started.out;
    EXPECT_NE(started.out.find("waiting for credentials"), std::string::npos) << started.out;
    ASSERT_NO_FATAL_FAILURE(startApp());
    const auto request = waitEvent([](const CRVNEvent& e) { return e.credentialsRequest != nullptr; });
    ASSERT_TRUE(request) << describe(eventsIn(app->output()));
    EXPECT_EQ(request->credentialsRequest->reason, CRVNCredentialsRequestReasonRequired);
    EXPECT_TRUE(lab->tunnelext().waitFor("CREDS_REQUIRED", 5s));
    EXPECT_EQ(lab->status()["reasserting"], true) << lab->status();

    const auto answer = harness->runClient(AgentHarness::Client::App, {"app", "creds", "e2e", password});
    EXPECT_NE(answer.out.find("result ok (nil)\n"), std::string::npos) << answer.out;
    ASSERT_TRUE(lab->waitConnected()) << lab->status();
    expectPings(1);

    ASSERT_NO_FATAL_FAILURE(startApp());
    ASSERT_EQ(lab->hostctl({"sleep"}).status, 0);
    EXPECT_TRUE(waitEvent([](const CRVNEvent& e) { return e.connectionState == CRVNConnectionStatePause; }))
        << describe(eventsIn(app->output()));
    const auto woken = std::chrono::steady_clock::now();
    ASSERT_EQ(lab->hostctl({"wake"}).status, 0);
    const long resumed = waitEventAt([](const CRVNEvent& e) { return e.connectionState == CRVNConnectionStateResume; });
    ASSERT_GE(resumed, 0) << describe(eventsIn(app->output()));
    // Connected again after the resume, about 3 s after the wake.
    const long connected = waitEventAt([](const CRVNEvent& e) { return e.connectionState == CRVNConnectionStateConnected; },
                                       static_cast<std::size_t>(resumed) + 1);
    ASSERT_GE(connected, 0) << describe(eventsIn(app->output()));
    EXPECT_GE(std::chrono::steady_clock::now() - woken, 2s);
    ASSERT_TRUE(lab->waitConnected()) << lab->status();
    expectPings(1);
    stopAndExpectNothingLeft();
}

}  // namespace
}  // namespace corvane::e2e
