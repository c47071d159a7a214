// The event relay: what the application, the agent's banners and the service-state file see for each
// core event, and what a late application is handed.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "extension/provider/power_event_coordinator.hpp"
#include "platform/foundation/base64.hpp"
#include "tests/extension/p_relay/relay_fixture.hpp"

namespace relay_test {
namespace {

using Events = std::vector<CoreEvent>;
using Lines = std::vector<std::string>;

// In the tables below a CoreEvent reads as name, text, error flag, fatal flag. Here only the name
// is given, so this is a plain, non-error event.
const CoreEvent kDisconnected{"DISCONNECTED"};

class Relay : public RelayFixture {};

TEST_F(Relay, StatesAndErrorsReachTheApplicationInOrder)
{
    connectApp();
    // Each row starts from a reset provider, relays its events in order, and then compares what
    // the application received, the state the provider holds and the event it keeps cached.
    struct Case {
        const char* name;
        Events events;
        Lines app;
        // The state after the row's last event. Rows that relay no state expect 0, which is the
        // value a reset leaves as well as the one CONNECTING maps to.
        std::int64_t state;
        std::string cached;  // describe() of the cached event
    };
    // WAIT and WAIT_PROXY both map to 5 and the repeat is still sent, so ten events give ten
    // lines. In the ECHO row the WAIT behind it acts as a marker: a relayed ECHO would put a line
    // ahead of "state 5" and break the comparison.
    const std::vector<Case> cases = {
        {"the state table",
         {{"AUTH_PENDING"}, {"GET_CONFIG"}, {"ASSIGN_IP"}, {"RESOLVE"}, {"WAIT"}, {"WAIT_PROXY"}, {"RECONNECTING"},
          {"PAUSE"}, {"RESUME"}, {"CONNECTING"}},
         {"state 1", "state 2", "state 3", "state 4", "state 5", "state 5", "state 7", "state 8", "state 9", "state 0"},
         0, "nil"},
        {"an error outside the table keeps the state", {{"TRANSPORT_ERROR", "reset by peer", true}},
         {"error TRANSPORT_ERROR"}, 0, "error TRANSPORT_ERROR"},
        {"a fatal error fails the connection first", {{"CERT_VERIFY_FAIL", "bad chain", true, true}},
         {"state 11", "error CERT_VERIFY_FAIL"}, 11, "error CERT_VERIFY_FAIL"},
        {"a non-error event outside the table is not relayed", {{"ECHO", "x"}, {"WAIT"}}, {"state 5"}, 5, "nil"},
        {"disconnected is cached when nothing sticky is", {kDisconnected}, {"state 10"}, 10, "state 10"},
        {"disconnected keeps a cached error", {{"TLS_ERROR", "", true}, kDisconnected},
         {"error TLS_ERROR", "state 10"}, 10, "error TLS_ERROR"},
        {"connected empties the cache", {{"TLS_ERROR", "", true}, {"CONNECTED"}}, {"error TLS_ERROR", "state 6"}, 6, "nil"},
        {"a fatal challenge is neither cached nor an error", {{"DYNAMIC_CHALLENGE", "CRV1:R:abc:dXNlcg==:Pin?", true, true}},
         {"state 11", "challenge"}, 11, "nil"},
        {"plain information is passed on, not cached", {{"INFO", "hello"}, {"INFO", ""}}, {"info |hello"}, 0, "nil"},
        {"a sign-in page is cached", {{"INFO", "OPEN_URL:https://sso.example/x"}},
         {"info |OPEN_URL:https://sso.example/x"}, 0, "info |OPEN_URL:https://sso.example/x"},
        {"options", {{"OPTIONS", "ifconfig 10.8.0.2"}, {"OPTIONS", ""}}, {"info OPTIONS|ifconfig 10.8.0.2"}, 0, "nil"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without the reset a cached error or sign-in page from one row would show up as the
        // cached event of the next.
        onMain([&] { Access::reset(*provider); });
        markApp();
        relay(c.events);
        // The whole list is compared, so a wrong order fails as much as a wrong event: a fatal
        // error must give "state 11" before its error line.
        EXPECT_EQ(appEvents(c.app.size()), c.app);
        EXPECT_EQ(Access::state(*provider), c.state);
        onMain([&] { EXPECT_EQ(describe(Access::lastEvent(*provider)), c.cached); });
    }
    // Every event went out stamped with the provider's profile.
    for (const auto& e : app->events())
        EXPECT_EQ(e->profileId.value_or(""), kProfileId) << describe(e);
}

TEST_F(Relay, ServiceStateFollowsTheCachedEvent)
{
    struct Case {
        const char* name;
        Events events;
        std::string state;
        bool running;
        std::string code;
        std::string message;
        bool hasProfile;
        // Put into the cache before the row's events run; only the last row uses it. A cached
        // failed state then outweighs the WAIT that follows: the record says Error, and with no
        // error event to take a name from, the code is UNKNOWN_ERROR and the message empty.
        std::shared_ptr<CRVNEvent> cachedBefore = nullptr;
    };
    const std::vector<Case> cases = {
        {"connecting", {{"WAIT"}}, "Connecting", true, "", "", true},
        {"connected", {{"CONNECTED"}}, "Connected", true, "", "", true},
        {"an error only", {{"TRANSPORT_ERROR", "reset", true}}, "Error", true, "TRANSPORT_ERROR", "reset", true},
        {"a fatal error", {{"AUTH_FAILED", "REVOKED account", true, true}}, "Error", true, "AUTH_FAILED", "REVOKED account", true},
        {"disconnected after an error", {{"TLS_ERROR", "alert", true}, kDisconnected}, "Error", true, "TLS_ERROR", "alert", true},
        {"disconnected", {kDisconnected}, "Disconnected", false, "", "", false},
        {"a failed state without an error", {{"WAIT"}}, "Error", true, "UNKNOWN_ERROR", "", true,
         CRVNEvent::eventWithState(CRVNConnectionStateFailed, nullptr)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both steps share one main-queue block, and the reset comes first because it would
        // otherwise clear the planted event.
        onMain([&] {
            Access::reset(*provider);
            Access::setLastEvent(*provider, c.cachedBefore);
        });
        markAgent();
        relay(c.events);
        // Called for its effect, not its result: it makes a launchApp call of its own behind
        // whatever the events sent, and the record is read only after that.
        agentCalls();
        const auto json = lastServiceState();
        ASSERT_TRUE(json);
        EXPECT_EQ((*json)["last_connection_state"].asString(), c.state);
        EXPECT_EQ((*json)["is_service_running"].asBool(), c.running);
        // A missing key reads as an empty string here, so the rows with no error do not tell an
        // absent key from an empty one. The jq checks on ServiceStateRecord do.
        EXPECT_EQ((*json)["error_code"].asString(), c.code);
        EXPECT_EQ((*json)["error_message"].asString(), c.message);
        // Presence itself is the rule for the profile: a plain disconnect drops the key, while a
        // disconnect after an error is still recorded as Error and keeps it.
        EXPECT_EQ(json->isMember("last_profile_id"), c.hasProfile);
    }

    // A challenge records nothing; pending disconnect scripts keep the profile of a disconnected state.
    onMain([&] { Access::reset(*provider); });
    markAgent();
    // The event is flagged as a fatal error and moves the application to state 11, yet no persist
    // call may follow from it.
    relay({{"DYNAMIC_CHALLENGE", "CRV1:R:abc:dXNlcg==:Pin?", true, true}});
    for (const auto& call : agentCalls())
        EXPECT_FALSE(call.starts_with("persist ")) << call;
    // Set before the disconnect is relayed, because the record is made while that event is
    // handled. The same event without the flag gives the "disconnected" row above, which has no
    // profile.
    provider->setPendingDisconnectScripts(true);
    relay({kDisconnected});
    agentCalls();
    const auto json = lastServiceState();
    ASSERT_TRUE(json);
    EXPECT_EQ((*json)["last_profile_id"].asString(), kProfileId);
    EXPECT_TRUE((*json)["pending_disconnect_scripts"].asBool());
}

TEST_F(Relay, AuthFailedAsksForCredentialsOnceUnlessTheAccountIsRefused)
{
    connectApp();
    struct Case {
        const char* name;
        Events events;
        // The number after "creds" is the reason given for asking: 0 for a failure with no
        // connection before it, 1 when CONNECTED came earlier in the session.
        Lines app;
        bool asks;      // the provider now waits for credentials
        Lines banners;  // the agent's failure banners
    };
    const CoreEvent authFailed{"AUTH_FAILED", "bad password", true, true};
    // A request for credentials and a failure banner exclude each other in these rows. Banner
    // lines are the code, a space and the message, so the time-out row, whose "after 30s" is left
    // out, ends in a bare space.
    const std::vector<Case> cases = {
        {"first failure asks, no banner", {authFailed}, {"state 11", "error AUTH_FAILED", "creds 0"}, true, {}},
        {"a second failure does not ask again", {authFailed, authFailed},
         {"state 11", "error AUTH_FAILED", "creds 0", "state 11", "error AUTH_FAILED"}, true, {}},
        {"after a connection the reason says so", {{"CONNECTED"}, authFailed},
         {"state 6", "state 11", "error AUTH_FAILED", "creds 1"}, true, {}},
        {"refused words in any letter case", {{"AUTH_FAILED", "account admin_suspend", true, true}},
         {"state 11", "error AUTH_FAILED"}, false, {"failed AUTH_FAILED account admin_suspend"}},
        {"blocked connectivity", {{"AUTH_FAILED", "Connectivity is blocked here", true, true}},
         {"state 11", "error AUTH_FAILED"}, false, {"failed AUTH_FAILED Connectivity is blocked here"}},
        {"a connection time-out banner has no message", {{"CONNECTION_TIMEOUT", "after 30s", true, true}},
         {"state 11", "error CONNECTION_TIMEOUT"}, false, {"failed CONNECTION_TIMEOUT "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The reset also ends the wait for credentials. If it carried over from the first row,
        // later failures would count as repeats and would not ask.
        onMain([&] { Access::reset(*provider); });
        markApp();
        markAgent();
        relay(c.events);
        EXPECT_EQ(appEvents(c.app.size()), c.app);
        Lines banners;
        for (const auto& call : agentCalls())
            if (call.starts_with("failed "))
                banners.push_back(call);
        EXPECT_EQ(banners, c.banners);
        EXPECT_EQ(Access::awaitingCredentials(*provider), c.asks);
        // The park reason is set only while the provider waits, so a refused account must leave it
        // empty.
        EXPECT_EQ(Access::parkReason(*provider), c.asks ? "AUTH_FAILED" : "");
    }
}

// The disconnected banner: at most once per session, never while the user is asked for something.
TEST_F(Relay, OneDisconnectedBannerPerSessionAndNoneWhileParked)
{
    // Both events report an end, but only the first brings the banner, which comes after its
    // "ended".
    relay({kDisconnected, kDisconnected});
    Lines calls = agentCalls();
    std::erase_if(calls, [](const std::string& c) { return c.starts_with("persist "); });
    EXPECT_EQ(calls, (Lines{"ended", "disconnected", "ended"}));

    onMain([&] {
        Access::reset(*provider);
        // Set after the reset, which clears this flag too.
        Access::setAwaitingCredentials(*provider, true);
    });
    markAgent();
    relay({kDisconnected});
    calls = agentCalls();
    std::erase_if(calls, [](const std::string& c) { return c.starts_with("persist "); });
    EXPECT_EQ(calls, (Lines{"ended"}));
}

// Does nothing when paused or resumed: it only gives the coordinator a core to call, and the test
// relays the PAUSE and RESUME events itself.
class FakeCore : public PausableCore {
public:
    void pause(const std::string&) override {}
    void resume() override {}
};

TEST_F(Relay, ConnectedAfterASleepInducedResumeShowsNoBannerButStartsTheStatistics)
{
    // The baseline: an ordinary CONNECTED shows the banner and starts the timer, so the missing
    // banner further down is due to the sleep and wake.
    relay({{"CONNECTED"}});
    ASSERT_TRUE(agentGets("connected "));
    EXPECT_TRUE(Access::statsTimerRunning(*provider));

    auto core = std::make_shared<FakeCore>();
    auto power = PowerEventCoordinator::initWithCore(core);
    power->start();
    provider->setPower(power);
    // Shared with the callback, which may run on another thread or after a failed assertion has
    // already left this function.
    auto slept = std::make_shared<std::atomic<bool>>(false);
    power->onSystemWillSleepWithAck([slept] { slept->store(true); });
    relay({{"PAUSE"}});
    sandbox.clock().settle();
    // The sleep has to be acknowledged before the wake is reported, so that the two make one
    // complete cycle.
    ASSERT_TRUE(provider_test::eventually([&] { return slept->load(); }));
    power->onSystemDidWake();
    sandbox.clock().settle();
    // The delay runs on the sandbox's clock and passes only when that is advanced. Settling first
    // matters: a timer set after the clock has moved would count from the later time.
    sandbox.clock().advance(PowerEventCoordinator::kResumeDelay);
    sandbox.clock().settle();
    onMain([&] { Access::reset(*provider); });
    // Leaves the first connection's banner behind, so any "connected " call found below belongs to
    // the connection after the wake.
    markAgent();
    relay({{"RESUME"}, {"CONNECTED"}});
    for (const auto& call : agentCalls())
        EXPECT_FALSE(call.starts_with("connected ")) << call;
    EXPECT_TRUE(Access::statsTimerRunning(*provider));
    provider->setPower(nullptr);
    power->stop();
}

TEST_F(Relay, TheStatisticsTimerMayBeStoppedOffTheMainQueueWhileTheRelayStartsIt)
{
    // A stop of the tunnel tears the session down on the host's queue, and with it the timer, while a
    // CONNECTED on the main queue may be starting it.
    std::atomic<bool> started{false};
    // Stops the timer over and over until every start has been issued. No assertion may return
    // between here and the join, since destroying a thread that is still joinable ends the
    // process.
    std::thread teardown([&] {
        while (!started.load())
            provider->stopStatsTimer();
    });
    // Whether a start and a stop overlap is a matter of chance, hence the many rounds.
    for (int i = 0; i < 5000; ++i)
        onMain([&] { provider->startStatsTimer(); });
    started.store(true);
    teardown.join();
    // The last start may have come after the thread's last stop, so one more stop is needed before
    // the result is certain.
    provider->stopStatsTimer();
    EXPECT_FALSE(Access::statsTimerRunning(*provider));
}

TEST_F(Relay, ALateApplicationGetsTheBufferedRequestsThenTheCachedEvent)
{
    const std::string script = "[echo] [1:0:" + platform::foundation::base64Encode("script.mac.down") + "]";
    // Relayed while no application is connected. The first five events account for the five
    // launches expected below; the certificate error asks nothing of the user.
    relay({
        {"AUTH_FAILED", "bad password", true, false},
        {"DYNAMIC_CHALLENGE", "CRV1:R:abc:dXNlcg==:Pin?"},
        {"INFO", "CR_TEXT:E,R:Token?"},
        {"INFO", "OPEN_URL:https://sso.example/x"},
        {"OPTIONS", script},
        {"CERT_VERIFY_FAIL", "bad chain", true, true},
    });
    // Each request that needs the user asked the agent to open the application.
    EXPECT_TRUE(agentGets("launchApp", 5));

    connectApp();
    // The handover begins as soon as the application connects, so everything from its first event
    // counts. Marking at this point could cut off events that have already arrived.
    appMark = 0;
    // First the current state and statistics, then the buffered requests, then the cached fatal
    // error with its own "state 11". The sign-in page is missing because it is held only in the
    // cache, where CERT_VERIFY_FAIL has replaced it.
    const Lines expected = {"state 11",
                            "stats",
                            "creds 0",
                            "challenge",
                            "info |CR_TEXT:E,R:Token?",
                            "info OPTIONS|" + script,
                            "state 11",
                            "error CERT_VERIFY_FAIL"};
    EXPECT_EQ(appEvents(expected.size()), expected);

    // Options without a script are kept but open nothing.
    onMain([&] { Access::reset(*provider); });
    markAgent();
    // The launches made earlier in the test are in this count, so only the difference from it says
    // anything about the next event.
    const std::size_t launches = agent->count("launchApp");
    relay({{"OPTIONS", "[echo] [1:0:" + platform::foundation::base64Encode("script.win.x") + "]"}});
    agentCalls();
    // The one launch is agentCalls' own.
    EXPECT_EQ(agent->count("launchApp"), launches + 1);
}

// The system (host control) hears every event as the core log shows it: no sign-in address or challenge
// cookie, on one line, of a bounded length.
TEST_F(Relay, TheSystemHearsEachEventWithoutItsSecrets)
{
    const auto before = sandbox.host().connectionEvents().size();
    // Runs of white space shrink to one space and trailing ones go. The 2000-byte warning is cut
    // to its first 1024 characters, followed by the full length. A sign-in page keeps its OPEN_URL
    // prefix and loses the address.
    relay({{"RESOLVE"},
           {"TRANSPORT_ERROR", "reset\n   by\tpeer\n", true},
           {"DYNAMIC_CHALLENGE", "CRV1:R:abc:dXNlcg==:Pin?", true, true},
           {"INFO", "OPEN_URL:https://sso.example/x?token=secret"},
           {"WARN", std::string(2000, 'w')},
           {"AUTH_FAILED", "bad password", true, true}});
    std::vector<std::string> seen;
    // One copy is kept for the whole loop, so that begin and end belong to the same list.
    const auto events = sandbox.host().connectionEvents();
    for (auto event = events.begin() + static_cast<long>(before); event != events.end(); ++event)
        if (event->provider == provider.get())
            seen.push_back(event->name + "|" + event->text + (event->isError ? "|error" : ""));
    EXPECT_EQ(seen, (Lines{"RESOLVE|", "TRANSPORT_ERROR|reset by peer|error",
                           "DYNAMIC_CHALLENGE|[challenge cookie redacted]|error", "INFO|OPEN_URL [redacted]",
                           "WARN|" + std::string(1024, 'w') + "... [2000 bytes]", "AUTH_FAILED|bad password|error"}));
}

TEST_F(Relay, ACoreEventAfterAChurningRetirementOnlyStopsTheCoreAgain)
{
    connectApp();
    onMain([&] { Access::setStopOnNextCoreEvent(*provider); });
    // The flag covers a single event: CONNECTED is swallowed and leaves no "state 6", while the
    // WAIT behind it is relayed as usual and shows that nothing came before it.
    relay({{"CONNECTED"}, {"WAIT"}});
    EXPECT_EQ(appEvents(1), (Lines{"state 5"}));
    EXPECT_EQ(Access::state(*provider), 5);
}

}  // namespace
}  // namespace relay_test
