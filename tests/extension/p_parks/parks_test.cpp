// The parks that wait for the agent, the keychain and the application: when each resumes or times
// out on the manual clock, and that a stop ends each without calling the held completion.
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/ne/constants.hpp"
#include "platform/notify/notify.hpp"
#include "tests/extension/p_parks/parks_support.hpp"

namespace p_parks {
namespace {


using namespace std::chrono_literals;
using provider_test::eventually;

class ParksTest : public ParksFixture {
protected:
    // The agent is connected but withheld: the console is between users, so the start finds none.
    void connectWithheldAgent()
    {
        connectAgent();
        agentWithheld();
    }
    std::size_t loads() const { return agent->count("loadCreds p1"); }
    // Moves the clock once a start blocked in a time-limited wait for the agent has begun it.
    void passAgentWait(std::chrono::seconds wait)
    {
        ASSERT_TRUE(eventually([&] { return sandbox.clock().timedWaits() > 0; }));
        sandbox.clock().advance(wait);
    }
};

TEST_F(ParksTest, EndpointWaitResumesOnceAtTheFirstTickOrNotificationThatFindsTheAgent)
{
    for (const bool notificationToo : {false, true}) {
        SCOPED_TRACE(notificationToo ? "tick and notification together" : "tick");
        connectWithheldAgent();
        agent->profileBody = passwordProfile();
        auto p = start(configuration("p1"));
        ASSERT_TRUE(eventually([&] { return Access::endpointPending(*p); }));
        EXPECT_TRUE(p->reasserting());
        // The system is not told to wait for the user: this wait ends by itself.
        EXPECT_FALSE(sandbox.host().status().parked);
        const auto loadsBefore = loads();

        agentConsole();
        sandbox.clock().advance(999ms);
        sandbox.clock().settle();
        EXPECT_TRUE(Access::endpointPending(*p));
        std::thread notifier;
        if (notificationToo)
            notifier = std::thread([&] { fd::NotificationCenter::defaultCenter().post(kUserAgentEndpointReadyNotification, service.get()); });
        sandbox.clock().advance(1ms);
        if (notifier.joinable())
            notifier.join();

        // One re-entered start asks the agent and goes on to ask the application for the password, and
        // the system learns that the start waits for the user's credentials.
        ASSERT_TRUE(eventually([&] { return Access::awaitingCredentials(*p); }));
        sandbox.clock().settle();
        EXPECT_EQ(loads(), loadsBefore + 1);
        EXPECT_TRUE(eventually([&] { return sandbox.host().status().waitingFor == "credentials"; }));
        EXPECT_FALSE(Access::endpointPending(*p));
        sandbox.host().stop();
    }
}

TEST_F(ParksTest, EndpointWaitTimesOutAfter30sAndTheStartGoesOnWithoutTheAgent)
{
    connectApp();
    auto p = start(configuration("p1"));
    ASSERT_TRUE(eventually([&] { return Access::endpointPending(*p); }));
    sandbox.clock().advance(29s);
    sandbox.clock().settle();
    EXPECT_TRUE(Access::endpointPending(*p));
    EXPECT_FALSE(sandbox.log().contains("[Creds/endpoint] timeout"));

    sandbox.clock().advance(1s);
    EXPECT_TRUE(sandbox.log().waitFor(
        "[Creds/endpoint] timeout — agent endpoint did not arrive within 30s, proceeding without saved creds", 20s));
    // The re-entered start does not wait again; the profile text can only come from an agent, so after
    // its 6 s wait for one the start fails.
    passAgentWait(6s);
    ASSERT_TRUE(completes(*p));
    const auto record = completion(*p);
    ASSERT_TRUE(record->error);
    EXPECT_EQ(record->error->domain, kProviderErrorDomain);
    EXPECT_EQ(record->error->code, 1003);
    EXPECT_TRUE(eventually([&] { return !errorCodes().empty(); }));
    EXPECT_EQ(errorCodes().front(), "PROFILE_BODY_UNAVAILABLE");  // (the stop that follows may add its own)
    EXPECT_FALSE(Access::endpointPending(*p));
    EXPECT_EQ(agent->count("loadCreds"), 0u);
    EXPECT_TRUE(eventually([&] { return cancelled(*p); }));
    // The failure names whose agent never linked, as the wait did.
    EXPECT_EQ(sandbox.host().status().lastError,
              "PROFILE_BODY_UNAVAILABLE: no link to the user's agent (companiond) of the console user (nobody is at "
              "the console)");
}

TEST_F(ParksTest, ScreenUnlockReentersTheStartWhichLoadsTheSavedCredentials)
{
    connectAgent();
    agent->credsResult = CredsLoadResult::Locked;
    agent->profileBody = passwordProfile();
    auto p = start(configuration("p1"));
    ASSERT_TRUE(eventually([&] { return Access::lockPending(*p); }));
    EXPECT_TRUE(p->reasserting());
    EXPECT_TRUE(eventually([&] { return sandbox.host().status().waitingFor == "the keychain to be unlocked"; }));

    // The screen-locked notice changes nothing.
    platform::notify::notify_post("com.apple.screenIsLocked");
    sandbox.clock().settle();
    EXPECT_TRUE(Access::lockPending(*p));

    agent->credsResult = CredsLoadResult::Empty;
    platform::notify::notify_post("com.apple.screenIsUnlocked");
    // The re-entered start loads again and then asks the application for the missing password.
    ASSERT_TRUE(eventually([&] { return Access::awaitingCredentials(*p); }));
    EXPECT_EQ(loads(), 2u);
    EXPECT_FALSE(Access::lockPending(*p));
    EXPECT_EQ(agent->count("profileBody p1"), 1u);
}

// A credential retry during a keychain park starts its connect (nothing answers, so it retries until
// stopped); the unlock then re-enters the start, which installs its own client and parks for the
// missing password. The retry's client is out of the session's reach from then on: it must have been
// stopped, or its connect holds the connect thread and the host's stop waits for it for good.
TEST_F(ParksTest, UnlockDuringARetrysConnectStopsTheRetrysClient)
{
    connectAgent();
    agent->profileBody = passwordProfile();
    // A first start loads the profile, which later retries carry, and asks for the password.
    auto p = start(configuration("p1"));
    ASSERT_TRUE(eventually([&] { return Access::awaitingCredentials(*p); }));
    agent->credsResult = CredsLoadResult::Locked;
    p->startTunnelWithOptions(std::nullopt, [](std::optional<fd::Error>) {});
    ASSERT_TRUE(eventually([&] { return Access::lockPending(*p); }));

    auto creds = std::make_shared<CRVNProvideCredsCommand>();
    creds->username = "ann";
    creds->password = "unlock-race-secret";
    secrets.push_back(*creds->password);
    std::promise<Result> replied;
    p->provideCredentials(*service, creds, [&replied](Result r) { replied.set_value(std::move(r)); });
    EXPECT_TRUE(succeeded(replied.get_future().get()));
    ASSERT_TRUE(eventually([&] { return sandbox.log().contains("starting core client connect"); }));

    agent->credsResult = CredsLoadResult::Empty;
    platform::notify::notify_post("com.apple.screenIsUnlocked");
    ASSERT_TRUE(eventually([&] { return Access::awaitingCredentials(*p) && !Access::hasCore(*p); }));
    EXPECT_TRUE(eventually([&] { return sandbox.log().contains("core connect() returned"); }));
    EXPECT_TRUE(Access::awaitingCredentials(*p));
}

// At the deadline: the event, the completion with 1003 and the cancel.
TEST_F(ParksTest, KeychainLockedParkTimesOutOnItsOwnDeadline)
{
    struct Case {
        const char* name;
        bool unlockWhileStillLocked;  // a second park, with a fresh deadline
        bool startAgainWhilePending;  // the park takes the new completion and keeps its deadline
        std::chrono::seconds deadlineFromFirstPark;
    };
    for (const Case& c : {Case{"locked twice", true, false, 700s}, Case{"start while pending", false, true, 600s}}) {
        SCOPED_TRACE(c.name);
        app = std::make_shared<provider_test::RecordingApp>();
        appProxy = nullptr;
        connectApp();
        connectAgent();
        agent->credsResult = CredsLoadResult::Locked;
        auto p = start(configuration("p1"));
        ASSERT_TRUE(eventually([&] { return Access::lockPending(*p); }));
        const auto loadsBefore = loads();
        sandbox.clock().advance(100s);
        std::promise<std::optional<fd::Error>> replaced;
        if (c.unlockWhileStillLocked) {
            platform::notify::notify_post("com.apple.screenIsUnlocked");
            ASSERT_TRUE(eventually([&] { return loads() == loadsBefore + 1; }));
            // The re-entered start parks again once its load has answered, on its own thread.
            ASSERT_TRUE(eventually([&] { return Access::lockPending(*p); }));
            sandbox.clock().settle();
        }
        if (c.startAgainWhilePending) {
            p->startTunnelWithOptions(std::nullopt, [&](std::optional<fd::Error> e) { replaced.set_value(e); });
            EXPECT_TRUE(sandbox.log().contains("[Creds/lock] already pending — replacing captured completion"));
        }

        sandbox.clock().advance(c.deadlineFromFirstPark - 100s - 1s);
        sandbox.clock().settle();
        ASSERT_TRUE(Access::lockPending(*p));
        ASSERT_FALSE(completion(*p));
        sandbox.clock().advance(1s);

        const auto expectTimeout = [](const std::optional<fd::Error>& e) {
            ASSERT_TRUE(e);
            EXPECT_EQ(e->code, 1003);
            EXPECT_EQ(e->description, "Unlocked too late — please reconnect after signing in");
        };
        if (c.startAgainWhilePending) {
            auto future = replaced.get_future();
            ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
            expectTimeout(future.get());
        } else {
            ASSERT_TRUE(completes(*p));
            expectTimeout(completion(*p)->error);
        }
        EXPECT_TRUE(eventually([&] { return cancelled(*p); }));
        EXPECT_TRUE(eventually([&] { return !errorCodes().empty(); }));
        EXPECT_EQ(errorCodes().front(), "KEYCHAIN_LOCKED_TIMEOUT");  // (the stop that follows may add its own)
        EXPECT_FALSE(Access::lockPending(*p));
        sandbox.host().stop();
    }
}

TEST_F(ParksTest, ServerLockedProfileWaitsForTheApplicationUntilItsDeadline)
{
    connectApp();
    const fd::Dictionary locked{{"serverLocked", true}};
    auto p = start(configuration("", {}, locked), bodyOptions(passwordProfile()));
    ASSERT_TRUE(eventually([&] { return Access::awaitingTakeover(*p); }));
    EXPECT_TRUE(p->reasserting());
    EXPECT_TRUE(eventually(
        [&] { return sandbox.host().status().waitingFor == "the application to take over the server-locked profile"; }));
    EXPECT_FALSE(Access::hasCore(*p));
    ASSERT_TRUE(eventually([&] { return !requestReasons().empty(); }));
    EXPECT_EQ(requestReasons(), std::vector<std::int64_t>{3});

    // Credentials do not end this park.
    CRVNProvideCredsCommand creds;
    creds.username = "ann";
    creds.password = "takeover-secret";
    secrets.push_back("takeover-secret");
    EXPECT_EQ(failure(provideCredentials(creds)), "server-locked — reconnect required");
    EXPECT_TRUE(Access::awaitingTakeover(*p));
    EXPECT_FALSE(Access::hasCore(*p));

    sandbox.clock().advance(89s);
    sandbox.clock().settle();
    EXPECT_FALSE(completion(*p));
    sandbox.clock().advance(1s);
    ASSERT_TRUE(completes(*p));
    const auto error = completion(*p)->error;
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 1004);
    EXPECT_EQ(error->description, "Could not update the server-locked profile — please reconnect");
    EXPECT_TRUE(eventually([&] { return cancelled(*p); }));
    EXPECT_TRUE(eventually([&] { return !errorCodes().empty(); }));
    EXPECT_EQ(errorCodes().front(), "SERVER_LOCKED_TAKEOVER_TIMEOUT");  // (the stop that follows may add its own)
}

// A stop ends each park at once; the held completion is not called (the host ends the start itself),
// and no deadline fires afterwards.
TEST_F(ParksTest, StopDuringEachParkEndsItWithoutCallingTheHeldCompletion)
{
    connectAgent();
    struct Case {
        const char* name;
        std::function<std::shared_ptr<SystemTunnelProvider>()> park;
    };
    const Case cases[] = {
        {"EndpointWait",
         [&] {
             agentWithheld();
             auto p = start(configuration("p1"));
             EXPECT_TRUE(eventually([&] { return Access::endpointPending(*p); }));
             agentConsole();
             return p;
         }},
        {"CredsLocked",
         [&] {
             agent->credsResult = CredsLoadResult::Locked;
             auto p = start(configuration("p1"));
             EXPECT_TRUE(eventually([&] { return Access::lockPending(*p); }));
             agent->credsResult = CredsLoadResult::Empty;
             return p;
         }},
        {"ParkedAwaitingCredentials",
         [&] {
             auto p = start(configuration(""), bodyOptions(passwordProfile()));
             EXPECT_TRUE(eventually([&] { return Access::awaitingCredentials(*p); }));
             return p;
         }},
        {"AwaitingAppTakeover",
         [&] {
             auto p = start(configuration("", {}, fd::Dictionary{{"serverLocked", true}}),
                            bodyOptions(passwordProfile()));
             EXPECT_TRUE(eventually([&] { return Access::awaitingTakeover(*p); }));
             return p;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = c.park();
        ASSERT_TRUE(anyPark(*p));
        sandbox.host().stop();
        EXPECT_FALSE(anyPark(*p));
        const auto record = completion(*p);
        ASSERT_TRUE(record);
        ASSERT_TRUE(record->error);
        EXPECT_EQ(record->error->domain, platform::ne::kHostErrorDomain);

        // Nothing of the park is left to fire: no unlock re-entry, no time-out.
        const auto loadsBefore = agent->count("loadCreds");
        platform::notify::notify_post("com.apple.screenIsUnlocked");
        sandbox.clock().advance(601s);
        sandbox.clock().settle();
        EXPECT_EQ(agent->count("loadCreds"), loadsBefore);
        EXPECT_FALSE(cancelled(*p));
        for (const char* line : {"[Creds/lock] timeout", "[Creds/endpoint] timeout", "never took over"})
            EXPECT_FALSE(sandbox.log().contains(line)) << line;
    }
}

}  // namespace
}  // namespace p_parks
