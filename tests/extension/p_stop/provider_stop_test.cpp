// How a provider's session ends, with the provider made by the sandbox's host, the core connecting to
// the in-process loopback server and an application on the in-process XPC service: the system's stop
// with its reasons, a stop before the connect has set itself up, the cancel held for fatal events,
// retirement by a newer provider, and the session coordinator's answer.

#include <future>

#include "tests/extension/p_stop/stop_fixture.hpp"

namespace {

using namespace p_stop_test;
using namespace std::chrono_literals;
using platform::ne::ProviderStopReason;

// ---- The system's stop ----

struct StopCase {
    ProviderStopReason reason;
    bool immediateDisconnect;  // the application hears "IMMEDIATE_DISCONNECT"
    bool extensionDisabled;    // "NETWORK_EXTENSION_DISABLED" with the reason
    bool disconnectedState;    // state 10 recorded by the stop itself
};

class ProviderStopReasonTest : public ProviderStopTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ProviderStopReasonTest, StopsTheCoreAndCompletesOnceItHasStopped)
{
    const auto c = GetParam();
    dialApp();
    auto provider = connected("");

    sandbox.host().stop(c.reason);  // returns once the stop's completion has run
    EXPECT_TRUE(sandbox.log().contains("executing pending stop completion"));
    EXPECT_TRUE(coreGone(*provider));
    EXPECT_TRUE(Access::torndown(*provider));
    drainMainQueue();

    // Events reach the application on its connection's own time: wait for the expected ones.
    if (c.immediateDisconnect) {
        EXPECT_TRUE(eventually([&] { return sawInfo("IMMEDIATE_DISCONNECT"); }));
    }
    if (c.extensionDisabled) {
        EXPECT_TRUE(eventually([&] { return !eventsWithError("NETWORK_EXTENSION_DISABLED").empty(); }));
    }
    EXPECT_EQ(sawInfo("IMMEDIATE_DISCONNECT"), c.immediateDisconnect);
    const auto disabled = eventsWithError("NETWORK_EXTENSION_DISABLED");
    ASSERT_EQ(disabled.size(), c.extensionDisabled ? 1u : 0u);
    if (c.extensionDisabled) {
        EXPECT_EQ(disabled[0]->errorEvent->errorMessage,
                  "NEProviderStopReason=" + std::to_string(static_cast<int>(c.reason)));
    }
    if (c.disconnectedState) {
        std::int64_t state = -1;
        onMain([&] { state = Access::state(*provider); });
        EXPECT_EQ(state, CRVNConnectionStateDisconnected);
    }
}

INSTANTIATE_TEST_SUITE_P(Reasons, ProviderStopReasonTest,
                         ::testing::Values(StopCase{ProviderStopReason::userInitiated, true, false, false},
                                           StopCase{ProviderStopReason::noNetworkAvailable, false, false, true},
                                           StopCase{ProviderStopReason::superseded, false, true, false}),
                         [](const auto& info) { return "Reason" + std::to_string(static_cast<int>(info.param.reason)); });

TEST_F(ProviderStopTest, UserStopAfterSurfacedFatalSendsNoImmediateDisconnect)
{
    dialApp();
    auto provider = connected("");
    Access::setSelfCancelAfterFailure(*provider);
    sandbox.host().stop(ProviderStopReason::userInitiated);
    drainMainQueue();
    EXPECT_FALSE(sawInfo("IMMEDIATE_DISCONNECT"));
    EXPECT_TRUE(sandbox.log().contains("suppressing IMMEDIATE_DISCONNECT"));
}

TEST_F(ProviderStopTest, StopRightAfterTheStartEndsTheConnectBeforeItSetsUp)
{
    // A server that never answers: whatever the connect has done when the stop comes, it has not
    // connected.
    const auto profile = startPeer();
    peer->stop();
    auto provider = start(configuration(""), options(profile));
    // Queued on the host's queue right behind the start: the connect has at most just been queued.
    sandbox.host().stop(ProviderStopReason::userInitiated);
    EXPECT_TRUE(coreGone(*provider));
    EXPECT_TRUE(Access::torndown(*provider));
    const auto record = completion(*provider);
    EXPECT_FALSE(record && !record->error);
}

TEST_F(ProviderStopTest, StopWithoutCoreCompletesAtOnce)
{
    auto provider = connected("");
    // A teardown for another reason (a disconnect command) stopped the core first.
    provider->teardownSession();
    EXPECT_TRUE(coreGone(*provider));
    sandbox.host().stop(ProviderStopReason::userInitiated);
    EXPECT_TRUE(sandbox.log().contains("executing stop completion (core already gone"));
}

TEST_F(ProviderStopTest, StopRightAfterAnotherTeardownStillCompletes)
{
    auto provider = connected("");
    provider->teardownSession();
    // The core may still be winding down: the stop then waits for it instead of completing early.
    sandbox.host().stop(ProviderStopReason::userInitiated);
    EXPECT_TRUE(coreGone(*provider));
}

// The system's stop tears down on the host's queue while the main queue may be busy: the statistics
// timer stops at once, without waiting for the main queue.
TEST_F(ProviderStopTest, TeardownOffTheMainQueueStopsTheStatsTimerAtOnce)
{
    auto provider = connected("");
    ASSERT_TRUE(eventually([&] {
        bool running = false;
        onMain([&] { running = Access::statsTimerRunning(*provider); });
        return running;
    }));
    {
        // The main queue is held while the teardown runs on this thread.
        std::promise<void> held;
        std::promise<void> release;
        struct Release {
            std::promise<void>& promise;
            ~Release() { promise.set_value(); }
        } releaseAtEnd{release};
        platform::dispatch::mainQueue()->async([&held, released = release.get_future().share()] {
            held.set_value();
            released.wait();
        });
        held.get_future().wait();
        provider->teardownSession();
        EXPECT_FALSE(Access::statsTimerRunning(*provider));
    }
    bool running = true;
    onMain([&] { running = Access::statsTimerRunning(*provider); });
    EXPECT_FALSE(running);
}

// A user stop while no application listens remembers that the application has disconnect scripts
// to run; with an application connected it has run them itself.
TEST_F(ProviderStopTest, HeadlessUserStopRemembersDisconnectScripts)
{
    for (const bool withApp : {false, true}) {
        SCOPED_TRACE(withApp ? "application connected" : "no application");
        if (withApp)
            dialApp();
        auto provider = connected("");
        provider->setSessionHasDisconnectScripts(true);
        sandbox.host().stop(ProviderStopReason::userInitiated);
        EXPECT_EQ(provider->pendingDisconnectScripts(), !withApp);
        // Kept until its connect has returned: the core still calls the provider's adapter until then.
        EXPECT_TRUE(coreGone(*provider));
    }
}

// ---- Cancel ----

TEST_F(ProviderStopTest, CancelIsSentOnceAndTheFirstErrorWins)
{
    auto provider = connected("");
    provider->cancelTunnelOnce(makeProviderError(kProviderErrorUserChanged, "first"));
    provider->cancelTunnelOnce(makeProviderError(kProviderErrorSuperseded, "second"));
    EXPECT_TRUE(provider->cancelIssued());
    ASSERT_TRUE(eventually([&] { return !cancelsOf(*provider).empty(); }));
    const auto cancels = cancelsOf(*provider);
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].error->description, "first");
    EXPECT_TRUE(sandbox.log().contains("cancel already issued"));
}

// ---- The cancel held for fatal events ----

TEST_F(ProviderStopTest, HeldCancelWaitsForEveryAcknowledgement)
{
    app = std::make_shared<provider_test::RecordingApp>(true);
    dialApp();
    auto provider = connected("");
    acknowledgeEarlierEvents();
    const auto error = makeProviderError(kProviderErrorUserChanged, "held");
    onMain([&] {
        provider->sendFatalPathEvent(fatalEvent("A"));
        provider->sendFatalPathEvent(fatalEvent("B"));
        provider->cancelTunnelAfterFatalDelivery(error);
        EXPECT_TRUE(Access::holdsCancel(*provider));
    });
    ASSERT_TRUE(app->waitForEvents(earlierEvents_ + 2));
    EXPECT_TRUE(sandbox.log().contains("holding cancel for 2 unacked fatal event(s) (grace 0.5s)"));

    ASSERT_TRUE(app->releaseOne());
    drainMainQueue();
    EXPECT_TRUE(cancelsOf(*provider).empty());

    ASSERT_TRUE(app->releaseOne());
    ASSERT_TRUE(eventually([&] { return !cancelsOf(*provider).empty(); }));
    EXPECT_EQ(cancelsOf(*provider)[0].error, error);
    EXPECT_TRUE(sandbox.log().contains("fatal path settled — 2 event(s), 0 undeliverable"));
}

TEST_F(ProviderStopTest, HeldCancelIsReleasedAfterTheGrace)
{
    app = std::make_shared<provider_test::RecordingApp>(true);
    dialApp();
    auto provider = connected("");
    onMain([&] {
        provider->sendFatalPathEvent(fatalEvent("A"));
        provider->cancelTunnelAfterFatalDelivery(std::nullopt);
        // A second cancel while held only keeps the first error it is given.
        provider->cancelTunnelAfterFatalDelivery(makeProviderError(kProviderErrorUserChanged, "late"));
    });
    ASSERT_TRUE(app->waitForEvents(1));
    sandbox.clock().advance(499ms);
    drainMainQueue();
    EXPECT_TRUE(cancelsOf(*provider).empty());
    sandbox.clock().advance(1ms);
    ASSERT_TRUE(eventually([&] { return !cancelsOf(*provider).empty(); }));
    EXPECT_EQ(cancelsOf(*provider)[0].error->description, "late");
    EXPECT_TRUE(sandbox.log().contains("cancelling tunnel (delivery grace elapsed"));
}

TEST_F(ProviderStopTest, CancelWithNothingInFlightOrNobodyListeningIsNotHeldLong)
{
    auto provider = connected("");
    // No application: the event is undeliverable, which settles the hold without the grace.
    onMain([&] {
        provider->sendFatalPathEvent(fatalEvent("A"));
        provider->cancelTunnelAfterFatalDelivery(std::nullopt);
    });
    ASSERT_TRUE(eventually([&] { return !cancelsOf(*provider).empty(); }));
    EXPECT_TRUE(sandbox.log().contains("fatal path settled — 1 event(s), 1 undeliverable"));

    auto other = connected("");
    onMain([&] { other->cancelTunnelAfterFatalDelivery(std::nullopt); });
    EXPECT_EQ(cancelsOf(*other).size(), 1u);
}

TEST_F(ProviderStopTest, HeldCancelOfATornDownSessionIsDropped)
{
    app = std::make_shared<provider_test::RecordingApp>(true);
    dialApp();
    auto provider = connected("");
    onMain([&] {
        provider->sendFatalPathEvent(fatalEvent("A"));
        provider->cancelTunnelAfterFatalDelivery(makeProviderError(kProviderErrorUserChanged, "held"));
    });
    provider->teardownSession();
    sandbox.clock().advance(500ms);
    drainMainQueue();
    EXPECT_TRUE(sandbox.log().contains("held cancel dropped (delivery grace elapsed) — session already stopped"));
    // Only the connect's return may still cancel (without an error); the held error never goes out.
    for (const auto& record : cancelsOf(*provider))
        EXPECT_FALSE(record.error);
}

// ---- Retirement ----

TEST_F(ProviderStopTest, ConnectedProviderKeepsItsTunnelUntilTheFallback)
{
    auto provider = connected("");
    onMain([&] { Access::setState(*provider, CRVNConnectionStateConnected); });
    provider->retireSupersededByProfile("successor");
    drainMainQueue();
    EXPECT_FALSE(Access::torndown(*provider));
    EXPECT_NE(provider->coreSnapshot(), nullptr);

    sandbox.clock().advance(4999ms);
    drainMainQueue();
    EXPECT_FALSE(Access::torndown(*provider));
    sandbox.clock().advance(1ms);
    drainMainQueue();
    EXPECT_TRUE(Access::torndown(*provider));
    EXPECT_TRUE(sandbox.log().contains("[RETIRE] fallback fired"));
    EXPECT_TRUE(coreGone(*provider));
}

TEST_F(ProviderStopTest, SystemStopOfARetiredProviderDisarmsTheFallback)
{
    auto provider = connected("");
    onMain([&] { Access::setState(*provider, CRVNConnectionStateConnected); });
    provider->retireSupersededByProfile("successor");
    drainMainQueue();
    sandbox.host().stop(ProviderStopReason::superseded);
    sandbox.clock().advance(5s);
    drainMainQueue();
    EXPECT_FALSE(sandbox.log().contains("[RETIRE] fallback fired"));
}

TEST_F(ProviderStopTest, ChurningProviderTearsDownAtOnceAndRetiresOnce)
{
    auto provider = connecting();
    provider->retireSupersededByProfile("successor");
    drainMainQueue();
    EXPECT_TRUE(Access::torndown(*provider));
    EXPECT_TRUE(sandbox.log().contains("[RETIRE] churning"));
    EXPECT_TRUE(coreGone(*provider));
    // Retirement happens once; a torn-down provider does not retire again.
    provider->retireSupersededByProfile("third");
    drainMainQueue();
    const auto messages = sandbox.log().messages();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.starts_with("[RETIRE] churning"); }),
              1);
}

struct SuccessorCase {
    std::string successorProfileId;
    bool cancels;
};

class ProviderSuccessorTest : public ProviderStopTest, public ::testing::WithParamInterface<SuccessorCase> {};

// A churning provider that holds a cancel settles it at once: its pending start fails with 1007, and
// its tunnel is cancelled unless the successor runs the same profile.
TEST_P(ProviderSuccessorTest, RetirementSettlesTheHeldCancel)
{
    const auto c = GetParam();
    dialAgent();
    agent->profileBody = startPeer();
    peer->stop();
    app = std::make_shared<provider_test::RecordingApp>(true);
    dialApp();
    // Nobody at the console: the agent serves the start as it is, and no user gate applies.
    sandbox.consoleUser().clear();
    auto provider = start(configuration("p1"));
    ASSERT_TRUE(sandbox.log().waitFor("starting core client connect", 20s));
    onMain([&] {
        provider->sendFatalPathEvent(fatalEvent("A"));
        provider->cancelTunnelAfterFatalDelivery(std::nullopt);
    });
    provider->retireSupersededByProfile(c.successorProfileId);
    drainMainQueue();

    const auto record = completion(*provider);
    ASSERT_TRUE(record && record->error);
    EXPECT_EQ(record->error->code, kProviderErrorSuperseded);
    EXPECT_EQ(record->error->description, kSupersededText);
    if (c.cancels) {
        ASSERT_TRUE(eventually([&] { return !cancelsOf(*provider).empty(); }));
        EXPECT_EQ(cancelsOf(*provider)[0].error->code, kProviderErrorSuperseded);
    } else {
        EXPECT_TRUE(sandbox.log().contains("successor shares our session — no cancel"));
        // Only the return of the stopped connect may still cancel, without an error.
        for (const auto& record : cancelsOf(*provider))
            EXPECT_FALSE(record.error);
    }
    EXPECT_TRUE(Access::torndown(*provider));
    // The grace of the settled hold no longer fires.
    sandbox.clock().advance(500ms);
    drainMainQueue();
    EXPECT_FALSE(sandbox.log().contains("delivery grace elapsed"));
}

INSTANTIATE_TEST_SUITE_P(Successors, ProviderSuccessorTest,
                         ::testing::Values(SuccessorCase{"p1", false}, SuccessorCase{"p2", true},
                                           SuccessorCase{"", true}),
                         [](const auto& info) {
                             return info.param.successorProfileId.empty() ? std::string("Unknown")
                                                                          : info.param.successorProfileId;
                         });

// A newer provider made by the host retires the older one and becomes the one whose events count.
TEST_F(ProviderStopTest, NewerProviderBecomesCurrent)
{
    auto first = connected("");
    auto second = connected("");
    EXPECT_FALSE(CRVNSessionCoordinator::shared().isCurrent(first.get()));
    EXPECT_TRUE(CRVNSessionCoordinator::shared().isCurrent(second.get()));
    EXPECT_TRUE(eventually([&] { return Access::torndown(*first); }));
    EXPECT_FALSE(Access::torndown(*second));
}

TEST(SessionCoordinator, EveryProviderIsCurrentBeforeTheFirstRegistration)
{
    CRVNSessionCoordinator coordinator;
    EXPECT_TRUE(coordinator.isCurrent(nullptr));
    int other = 0;
    EXPECT_TRUE(coordinator.isCurrent(reinterpret_cast<const platform::ne::PacketTunnelProvider*>(&other)));
}

}  // namespace
