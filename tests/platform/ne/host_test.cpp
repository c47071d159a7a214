#include "platform/ne/host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <tuple>

#include "platform/dispatch/semaphore.hpp"
#include "platform/ne/constants.hpp"
#include "platform/testing/sandbox.hpp"

namespace platform::ne {
namespace {

using foundation::Data;
using foundation::Dictionary;
using foundation::Error;
using testing::FakeHost;
using testing::MemoryFlow;

// A provider that records what the host asks of it. Its start completes at once; its stop completes
// when the test says so, unless `stopAtOnce` is set.
class RecordingProvider : public PacketTunnelProvider {
public:
    void init() override
    {
        initOnHost = Host::current()->hostQueue()->isCurrent();
        sawConfiguration = protocolConfiguration().providerConfiguration;
    }
    void startTunnelWithOptions(std::optional<Dictionary> options, Completion completionHandler) override
    {
        std::lock_guard lock(mutex);
        startOptions = std::move(options);
        if (holdStart)
            startCompletion = std::move(completionHandler);
        else
            completionHandler(failStartWith);
    }
    void stopTunnelWithReason(ProviderStopReason reason, std::function<void()> completionHandler) override
    {
        std::lock_guard lock(mutex);
        stopReasons.push_back(reason);
        stopCompletion = std::move(completionHandler);
        if (stopAtOnce)
            stopCompletion();
    }

    void completeStop()
    {
        std::function<void()> c;
        {
            std::lock_guard lock(mutex);
            c = stopCompletion;
        }
        c();
    }

    std::mutex mutex;
    bool initOnHost = false;
    std::optional<Dictionary> sawConfiguration;
    std::optional<Dictionary> startOptions;
    std::vector<ProviderStopReason> stopReasons;
    std::function<void()> stopCompletion;
    std::atomic<bool> stopAtOnce{true};
    // The start completion is kept (as a parked start keeps it) instead of being called.
    static inline std::atomic<bool> holdStart{false};
    // Else the start completes at once with this (set by the test before the start is queued).
    static inline std::optional<Error> failStartWith;
    Completion startCompletion;
};

class HostTest : public ::testing::Test {
protected:
    HostTest() { startSystemExtensionMode<RecordingProvider>(); }

    std::shared_ptr<RecordingProvider> start(Dictionary configuration = {}, std::optional<Dictionary> options = {})
    {
        auto p = std::dynamic_pointer_cast<RecordingProvider>(sandbox.host().start({configuration}, std::move(options)));
        sandbox.clock().settle();
        return p;
    }

    testing::Sandbox sandbox;
};

TEST_F(HostTest, StartsWithConfigurationAndOptions)
{
    auto p = start({{"crvnProfileId", "p1"}}, Dictionary{{"crvn_username", "ann"}});
    EXPECT_TRUE(p->initOnHost);
    ASSERT_TRUE(p->sawConfiguration);
    EXPECT_EQ(*p->sawConfiguration->getString("crvnProfileId"), "p1");
    ASSERT_TRUE(p->startOptions);
    EXPECT_EQ(*p->startOptions->getString("crvn_username"), "ann");
    ASSERT_EQ(sandbox.host().starts().size(), 1u);
    EXPECT_FALSE(sandbox.host().starts()[0].error);
    EXPECT_EQ(sandbox.host().status().phase, HostStatus::Phase::started);
}

TEST_F(HostTest, NewProviderSupersedesTheOlderOnceItExists)
{
    auto first = start();
    first->stopAtOnce = false;
    auto second = start();

    // The older one is stopped as superseded; until its stop completes it keeps its flow.
    ASSERT_EQ(first->stopReasons, std::vector<ProviderStopReason>{ProviderStopReason::superseded});
    EXPECT_TRUE(second->stopReasons.empty());
    EXPECT_FALSE(FakeHost::flowOf(*first).isClosed());
    first->completeStop();
    sandbox.clock().settle();
    EXPECT_TRUE(FakeHost::flowOf(*first).isClosed());
    EXPECT_FALSE(FakeHost::flowOf(*second).isClosed());

    // Stop and status address the newer provider.
    sandbox.host().stop();
    EXPECT_EQ(second->stopReasons, std::vector<ProviderStopReason>{ProviderStopReason::userInitiated});
    EXPECT_EQ(first->stopReasons.size(), 1u);
    EXPECT_EQ(sandbox.host().status().phase, HostStatus::Phase::idle);
}

TEST_F(HostTest, CancelStopsOnceWithTheReasonOfItsError)
{
    struct Case {
        std::optional<Error> error;
        ProviderStopReason reason;
    };
    for (const Case& c : {Case{Error{"test", 7, "broken"}, ProviderStopReason::providerFailed},
                          Case{std::nullopt, ProviderStopReason::none}}) {
        auto p = start();
        p->stopAtOnce = false;
        p->cancelTunnelWithError(c.error);
        p->cancelTunnelWithError(Error{"test", 8, "again"});
        sandbox.clock().settle();
        EXPECT_EQ(p->stopReasons, std::vector<ProviderStopReason>{c.reason});
        // A stop request while the cancel's stop is under way stops nothing more.
        std::promise<void> stopped;
        sandbox.host().stopTunnel(ProviderStopReason::userInitiated, [&] { stopped.set_value(); });
        sandbox.clock().settle();
        EXPECT_EQ(p->stopReasons.size(), 1u);
        p->completeStop();
        p->completeStop();  // a second completion call is ignored
        stopped.get_future().wait();
        EXPECT_TRUE(FakeHost::flowOf(*p).isClosed());
    }
    const auto cancels = sandbox.host().cancels();
    ASSERT_EQ(cancels.size(), 4u);
    EXPECT_EQ(cancels[0].error->code, 7);
    EXPECT_FALSE(cancels[2].error);
}

TEST_F(HostTest, StopEndsAStartTheProviderLeftPending)
{
    RecordingProvider::holdStart = true;
    auto p = start();
    RecordingProvider::holdStart = false;
    EXPECT_EQ(sandbox.host().status().phase, HostStatus::Phase::starting);
    ASSERT_TRUE(sandbox.host().starts().empty());

    sandbox.host().stop();
    sandbox.clock().settle();
    auto starts = sandbox.host().starts();
    ASSERT_EQ(starts.size(), 1u);
    ASSERT_TRUE(starts[0].error);
    EXPECT_EQ(starts[0].error->domain, kHostErrorDomain);
    EXPECT_EQ(starts[0].error->code, kHostErrorStartEndedByStop);

    // The provider's own late call finds the start ended.
    p->startCompletion(std::nullopt);
    sandbox.clock().settle();
    EXPECT_EQ(sandbox.host().starts().size(), 1u);
}

// Once the current provider has stopped, status keeps how its session ended: the start's error (the
// host's own, naming the stop, for a start the provider left pending) and the stop, until the next
// start. The log says a start that failed at level error; one the user's own stop ended is no failure.
TEST_F(HostTest, StatusKeepsHowTheLastSessionEndedUntilTheNextStart)
{
    const Error broken{"test", 7, "broken"};
    struct Case {
        const char* name;
        bool hold;                          // the provider keeps its start pending
        std::optional<Error> completeWith;  // else its start completes with this
        bool cancel;                        // the provider cancels (else the user stops it)
        const char* said;                   // an error event the provider reports first (may be null)
        std::optional<Error> cancelWith;
        std::optional<Error> startError;
        ProviderStopReason reason;
        bool loggedAsFailure;
    };
    const Case cases[] = {
        {"cancelled with an error while starting", true, {}, true, nullptr, broken,
         Error{kHostErrorDomain, kHostErrorStartEndedByStop, "the provider cancelled the tunnel before its start completed: broken"},
         ProviderStopReason::providerFailed, true},
        {"cancelled without an error while starting", true, {}, true, nullptr, {},
         Error{kHostErrorDomain, kHostErrorStartEndedByStop,
               "the provider cancelled the tunnel before its start completed, giving no error"},
         ProviderStopReason::none, true},
        // Its error event said why: the start's end says so too, not "giving no error".
        {"said why, then cancelled without an error", true, {}, true, "the profile names no server", {},
         Error{kHostErrorDomain, kHostErrorStartEndedByStop,
               "the provider cancelled the tunnel before its start completed: ERR_INVALID_CONFIG: the profile names no server"},
         ProviderStopReason::none, true},
        {"stopped by the user while starting", true, {}, false, nullptr, {},
         Error{kHostErrorDomain, kHostErrorStartEndedByStop, "the tunnel was stopped (userInitiated) before its start completed"},
         ProviderStopReason::userInitiated, false},
        {"failed its start, then cancelled", false, broken, true, nullptr, broken, broken, ProviderStopReason::providerFailed,
         true},
        {"connected, then stopped by the user", false, {}, false, nullptr, {}, {}, ProviderStopReason::userInitiated,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox.log().clear();
        RecordingProvider::holdStart = c.hold;
        RecordingProvider::failStartWith = c.completeWith;
        auto p = start();
        RecordingProvider::holdStart = false;
        RecordingProvider::failStartWith.reset();
        if (c.said)
            p->reportConnectionEvent("ERR_INVALID_CONFIG", c.said, true);
        if (c.cancel)
            p->cancelTunnelWithError(c.cancelWith);
        else
            sandbox.host().stop();
        sandbox.clock().settle();

        const auto status = sandbox.host().status();
        EXPECT_EQ(status.phase, HostStatus::Phase::idle);
        EXPECT_EQ(status.startError, c.startError);
        ASSERT_TRUE(status.stop);
        EXPECT_EQ(status.stop->reason, c.reason);
        EXPECT_EQ(status.stop->error, c.cancelWith);
        EXPECT_EQ(status.interfaceName, "");
        EXPECT_FALSE(status.reasserting);
        const auto records = sandbox.log().records();
        EXPECT_EQ(std::any_of(records.begin(), records.end(),
                              [](const auto& r) {
                                  return r.level == log::Level::Error && r.message.starts_with("tunnel start failed");
                              }),
                  c.loggedAsFailure);
        EXPECT_EQ(std::any_of(records.begin(), records.end(),
                              [](const auto& r) { return r.message.starts_with("tunnel start ended: "); }),
                  c.startError && !c.loggedAsFailure);
    }
    RecordingProvider::holdStart = true;
    start();
    RecordingProvider::holdStart = false;
    const auto next = sandbox.host().status();
    EXPECT_EQ(next.phase, HostStatus::Phase::starting);
    EXPECT_FALSE(next.startError);
    EXPECT_FALSE(next.stop);
}

// A wait for the start's outcome answers when the completion comes (the host's own at a stop too), when
// the provider parks the start (reasserting, holding it for the user), or at its deadline; reasserting
// without a user to wait for (a wait for the user's agent, a reconnect) is not an outcome.
TEST_F(HostTest, WaitForStartAnswersAtTheOutcomeOrItsDeadline)
{
    struct Answer {
        std::mutex mutex;
        std::optional<HostStatus> status;
        int calls = 0;
    };
    const auto wait = [&](dispatch::Duration within) {
        auto answer = std::make_shared<Answer>();
        sandbox.host().waitForStartOutcome(dispatch::clock()->now() + within, [answer](HostStatus s) {
            std::lock_guard lock(answer->mutex);
            answer->status = std::move(s);
            ++answer->calls;
        });
        return answer;
    };
    const auto answered = [&](const std::shared_ptr<Answer>& a) {
        sandbox.clock().settle();
        std::lock_guard lock(a->mutex);
        return a->status;
    };
    const auto heldStart = [&] {
        RecordingProvider::holdStart = true;
        auto p = start();
        RecordingProvider::holdStart = false;
        return p;
    };

    // No provider: at once.
    EXPECT_EQ(answered(wait(dispatch::seconds(10)))->phase, HostStatus::Phase::idle);

    // Completed: the status of that moment, with the time from request to completion.
    auto p = heldStart();
    auto a = wait(dispatch::seconds(10));
    sandbox.clock().advance(std::chrono::milliseconds(25));
    EXPECT_FALSE(answered(a));
    p->startCompletion(std::nullopt);
    ASSERT_TRUE(answered(a));
    EXPECT_EQ(a->status->phase, HostStatus::Phase::started);
    EXPECT_EQ(a->status->startDuration, std::chrono::milliseconds(25));

    // Waiting for the user's agent (a wait that ends by itself: status says for what, the start is not
    // parked), then parked for credentials once that wait is over; a wait that comes later answers at
    // once.
    p = heldStart();
    a = wait(dispatch::seconds(10));
    p->setStartWaitingFor("the user's agent of alice to link");
    p->setReasserting(true);
    EXPECT_FALSE(answered(a));
    EXPECT_FALSE(sandbox.host().status().parked);
    EXPECT_EQ(sandbox.host().status().waitingFor, "the user's agent of alice to link");
    p->setReasserting(false);
    EXPECT_EQ(sandbox.host().status().waitingFor, "");
    p->setStartWaitingForUser("credentials");
    EXPECT_FALSE(answered(a));
    p->setReasserting(true);
    ASSERT_TRUE(answered(a));
    EXPECT_TRUE(a->status->parked);
    EXPECT_EQ(a->status->waitingFor, "credentials");
    EXPECT_EQ(a->status->phase, HostStatus::Phase::starting);
    EXPECT_TRUE(answered(wait(dispatch::seconds(10)))->parked);
    // The park ends with its reasserting.
    p->setReasserting(false);
    EXPECT_FALSE(sandbox.host().status().parked);
    EXPECT_EQ(sandbox.host().status().waitingFor, "");

    // Reconnecting after settings: the deadline answers, with the start still pending.
    p = heldStart();
    std::promise<void> applied;
    p->setTunnelNetworkSettings(PacketTunnelNetworkSettings("192.0.2.1"), [&](auto) { applied.set_value(); });
    applied.get_future().wait();
    a = wait(dispatch::seconds(10));
    p->setReasserting(true);
    EXPECT_FALSE(answered(a));
    sandbox.clock().advance(dispatch::seconds(10));
    ASSERT_TRUE(answered(a));
    EXPECT_EQ(a->status->phase, HostStatus::Phase::starting);
    EXPECT_FALSE(a->status->parked);

    // Cancelled while starting: the host's end of the start, once the stop has completed.
    p = heldStart();
    a = wait(dispatch::seconds(10));
    p->stopAtOnce = false;
    p->cancelTunnelWithError(std::nullopt);
    EXPECT_FALSE(answered(a));
    p->completeStop();
    ASSERT_TRUE(answered(a));
    ASSERT_TRUE(a->status->startError);
    EXPECT_EQ(a->status->startError->code, kHostErrorStartEndedByStop);
    EXPECT_EQ(a->status->phase, HostStatus::Phase::idle);
    // Each wait answers once: its deadline passing later changes nothing.
    sandbox.clock().advance(dispatch::seconds(20));
    sandbox.clock().settle();
    std::lock_guard lock(a->mutex);
    EXPECT_EQ(a->calls, 1);
}

// The answer of a wait for start `number` (nullopt while it has not come), the clock settled.
std::optional<HostStatus> outcomeOf(testing::Sandbox& sandbox, std::uint64_t number)
{
    auto answer = std::make_shared<std::promise<HostStatus>>();
    auto future = answer->get_future();
    sandbox.host().waitForStartOutcome(number, dispatch::clock()->now() + dispatch::seconds(60),
                                       [answer](HostStatus s) { answer->set_value(std::move(s)); });
    sandbox.clock().settle();
    if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return std::nullopt;
    return future.get();
}

std::optional<Error> applySettings(PacketTunnelProvider& provider, std::optional<PacketTunnelNetworkSettings> settings)
{
    std::promise<std::optional<Error>> answer;
    provider.setTunnelNetworkSettings(std::move(settings), [&](std::optional<Error> e) { answer.set_value(e); });
    return answer.get_future().get();
}

PacketTunnelNetworkSettings addressed(const std::string& address)
{
    PacketTunnelNetworkSettings settings("192.0.2.1");
    settings.ipv4Settings = IPv4Settings({address}, {"255.255.255.0"});
    return settings;
}

// A start that replaces a running one says whose place it took; the replaced start, pending, ends as
// superseded, naming its successor: also when its provider reports success after the stop was asked
// for, and for a wait that comes once it has ended.
TEST_F(HostTest, AReplacingStartNamesWhatItReplacedAndTheReplacedOneItsSuccessor)
{
    RecordingProvider::holdStart = true;
    auto first = start();  // start 1, on memtun0
    first->stopAtOnce = false;
    auto second = start();  // start 2, on memtun1
    RecordingProvider::holdStart = false;
    EXPECT_EQ(sandbox.host().status().replaced, std::vector<std::string>{"memtun0"});

    EXPECT_FALSE(outcomeOf(sandbox, 1));
    first->startCompletion(std::nullopt);
    const Error superseded{kHostErrorDomain, kHostErrorStartSuperseded,
                           "superseded: another start replaced this one (on memtun1) before it completed"};
    for (const bool ended : {false, true}) {
        SCOPED_TRACE(ended ? "after its stop" : "while it stops");
        if (ended) {
            first->completeStop();
            sandbox.clock().settle();
        }
        const auto outcome = outcomeOf(sandbox, 1);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->phase, ended ? HostStatus::Phase::idle : HostStatus::Phase::stopping);
        EXPECT_EQ(outcome->startError, superseded);
        ASSERT_TRUE(outcome->stop);
        EXPECT_EQ(outcome->stop->reason, ProviderStopReason::superseded);
        EXPECT_EQ(outcome->stop->supersededBy, "memtun1");
        EXPECT_TRUE(outcome->replaced.empty());
    }

    EXPECT_FALSE(outcomeOf(sandbox, 2));
    second->startCompletion(std::nullopt);
    const auto outcome = outcomeOf(sandbox, 2);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->phase, HostStatus::Phase::started);
    EXPECT_EQ(outcome->replaced, std::vector<std::string>{"memtun0"});
    EXPECT_EQ(outcomeOf(sandbox, 99)->phase, HostStatus::Phase::idle) << "a start the host never made";
}

// A provider the host has asked to stop gets no more settings applied, and what it holds goes before
// another provider's settings come: the host's record never shows an address on two tunnels.
TEST_F(HostTest, AStoppingProviderAppliesNoSettingsAndLosesItsOwnBeforeAnothersCome)
{
    auto first = start();
    first->stopAtOnce = false;
    ASSERT_FALSE(applySettings(*first, addressed("10.8.0.2")));
    auto second = start();

    const auto refused = applySettings(*first, addressed("10.8.0.2"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, kTunnelProviderErrorNetworkSettingsCanceled);
    EXPECT_FALSE(FakeHost::flowOf(*first).isClosed());
    ASSERT_FALSE(applySettings(*second, addressed("10.8.0.2")));
    EXPECT_TRUE(FakeHost::flowOf(*first).isClosed());
    EXPECT_FALSE(applySettings(*first, std::nullopt)) << "nothing is left to remove, which is no failure";
    first->completeStop();
    sandbox.clock().settle();

    std::vector<std::string> record;
    for (const auto& m : sandbox.log().messages())
        if (m.rfind("addresses on ", 0) == 0)
            record.push_back(m);
    EXPECT_EQ(record, (std::vector<std::string>{"addresses on memtun0: 10.8.0.2", "addresses on memtun0: none",
                                                "addresses on memtun1: 10.8.0.2"}));
    EXPECT_EQ(sandbox.host().settings().size(), 2u);
}

// A server's updates one after another: the settings are logged at once after a quiet interval; those
// that follow within it are logged at its end, the latest standing for them with their count, and the
// addresses are said again only where they changed.
TEST_F(HostTest, SettingsThatFollowFastAreLoggedAtTheIntervalsEndWithTheirCount)
{
    using namespace std::chrono_literals;
    const auto lines = [&] {
        std::vector<std::string> out;
        for (const auto& m : sandbox.log().messages())
            if (m.rfind("settings on ", 0) == 0 || m.rfind("addresses on ", 0) == 0)
                out.push_back(m);
        sandbox.log().clear();
        return out;
    };
    auto p = start();
    ASSERT_FALSE(applySettings(*p, addressed("10.8.0.2")));
    for (const char* address : {"10.8.0.3", "10.8.0.4"}) {
        sandbox.clock().advance(1s);
        ASSERT_FALSE(applySettings(*p, addressed(address)));
    }
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "settings on memtun0: ipv4={addresses=[10.8.0.2/255.255.255.0]} tunnelRemoteAddress=192.0.2.1",
                           "addresses on memtun0: 10.8.0.2"}));
    sandbox.clock().advance(13s);
    sandbox.clock().settle();
    EXPECT_EQ(lines(), (std::vector<std::string>{"settings on memtun0: ipv4={addresses=[10.8.0.4/255.255.255.0]} "
                                                 "tunnelRemoteAddress=192.0.2.1 (the latest of 2 that came within 15 s of "
                                                 "the last such line)",
                                                 "addresses on memtun0: 10.8.0.4"}));

    // After a quiet interval, at once; the same addresses are not said again.
    sandbox.clock().advance(20s);
    auto same = addressed("10.8.0.4");
    same.mtu = 1400;
    ASSERT_FALSE(applySettings(*p, same));
    EXPECT_EQ(lines(), std::vector<std::string>{
                           "settings on memtun0: ipv4={addresses=[10.8.0.4/255.255.255.0]} mtu=1400 tunnelRemoteAddress=192.0.2.1"});
    sandbox.clock().advance(20s);
    sandbox.clock().settle();
    EXPECT_EQ(lines(), std::vector<std::string>{});

    // A refused update and an applied one held: said in the order they came, the last line the last.
    for (const bool refusedLast : {false, true}) {
        SCOPED_TRACE(refusedLast ? "refused last" : "applied last");
        sandbox.clock().advance(20s);
        ASSERT_FALSE(applySettings(*p, addressed("10.8.0.5")));
        sandbox.clock().advance(1s);
        for (const bool refused : {!refusedLast, refusedLast}) {
            if (refused)
                sandbox.host().scriptSettings({{}, Error{kTunnelProviderErrorDomain, 3, "refused"}});
            ASSERT_EQ(applySettings(*p, addressed(refused ? "10.8.0.9" : "10.8.0.6")).has_value(), refused);
        }
        sandbox.log().clear();
        sandbox.clock().advance(15s);
        sandbox.clock().settle();
        std::vector<std::string> order;
        for (const auto& m : sandbox.log().messages())
            if (m.rfind("settings ", 0) == 0)
                order.push_back(m.rfind("settings refused", 0) == 0 ? "refused" : "applied");
        EXPECT_EQ(order, refusedLast ? (std::vector<std::string>{"applied", "refused"})
                                     : (std::vector<std::string>{"refused", "applied"}));
    }
}

// The device of a session changed behind the host's back: put back, it is told as an event and the
// session goes on; gone, or not put back, or changed the 6th time within a minute or the 11th within
// 10 minutes, it ends the session, saying why (a DEVICE_LOST event, the last error, the stop's error),
// also a start still pending, whose start's error says that the host stopped it. A look that comes
// after the loss was decided mends nothing. The host's own failure to read the device is no loss: it
// looks again, seconds apart, and ends the session only when it never could, with a reason of its own.
TEST_F(HostTest, ADeviceChangedBehindTheHostsBackIsMendedOrEndsTheSessionSayingWhy)
{
    using namespace std::chrono_literals;
    const auto differs = DeviceInspection{DeviceInspection::Outcome::differs, "the link is down"};
    const auto unreadable = DeviceInspection{DeviceInspection::Outcome::unreadable, "ip did not run"};
    // Through the host's looks again after one that could not read the device.
    const auto throughTheRetries = [&] {
        for (const auto wait : {1s, 2s, 4s}) {
            sandbox.clock().settle();
            sandbox.clock().advance(wait);
            sandbox.clock().settle();
        }
    };
    struct Case {
        const char* name;
        bool pendingStart;
        std::function<void(FakeHost&, PacketTunnelProvider&)> change;
        const char* event;  // the last event's text
        bool ends;
    };
    const Case cases[] = {
        {"put back", false, [&](FakeHost& h, const PacketTunnelProvider& p) { h.changeDevice(p, differs); },
         "DEVICE_MENDED: memtun0 was changed behind the tunnel's back (the link is down): its settings are back", false},
        {"not put back", false, [&](FakeHost& h, const PacketTunnelProvider& p) { h.changeDevice(p, differs, false); },
         "DEVICE_LOST: memtun1 was changed behind the tunnel's back (the link is down), and its settings could not be put back",
         true},
        {"changed again and again",
         false,
         [&](FakeHost& h, const PacketTunnelProvider& p) {
             for (int i = 0; i < 6; ++i) {
                 sandbox.clock().advance(5s);
                 h.changeDevice(p, differs);
                 sandbox.clock().settle();
             }
         },
         "DEVICE_LOST: memtun2 was changed behind the tunnel's back (the link is down), the 6th time within a minute: "
         "the tunnel ends rather than fight over it",
         true},
        {"gone while the start is pending", true,
         [&](FakeHost& h, const PacketTunnelProvider& p) {
             h.changeDevice(p, {DeviceInspection::Outcome::gone, "memtun3 was removed"});
         },
         "DEVICE_LOST: memtun3 was removed: the tunnel cannot go on without it", true},
        {"not read for a while, then changed", false,
         [&](FakeHost& h, const PacketTunnelProvider& p) {
             h.changeDevice(p, unreadable, true, 3);
             h.changeDevice(p, differs);
             throughTheRetries();
         },
         "DEVICE_MENDED: memtun4 was changed behind the tunnel's back (the link is down): its settings are back", false},
        {"never read", false,
         [&](FakeHost& h, const PacketTunnelProvider& p) {
             h.changeDevice(p, unreadable, true, 4);
             throughTheRetries();
         },
         "ROUTING_UNREADABLE: the host could not read the routing of memtun5 (ip did not run), 4 times over 7.0 s: the "
         "tunnel ends, as the host cannot tell where its traffic goes",
         true},
        {"changed every 13 s",
         false,
         [&](FakeHost& h, const PacketTunnelProvider& p) {
             for (int i = 0; i < 11; ++i) {
                 sandbox.clock().advance(13s);
                 h.changeDevice(p, differs);
                 sandbox.clock().settle();
             }
         },
         "DEVICE_LOST: memtun6 was changed behind the tunnel's back (the link is down), the 11th time within 10 minutes: "
         "the tunnel ends rather than fight over it",
         true},
        {"gone, then changed again and given settings before the provider is stopped", false,
         [&](FakeHost& h, PacketTunnelProvider& p) {
             std::promise<void> gate;
             h.hostQueue()->async([opened = gate.get_future().share()] { opened.wait(); });
             h.changeDevice(p, {DeviceInspection::Outcome::gone, "memtun7 was removed"});
             h.settingsQueue()->sync([] {});
             h.changeDevice(p, differs);
             const auto refused = applySettings(p, addressed("10.8.0.3"));
             EXPECT_TRUE(refused && refused->code == kTunnelProviderErrorNetworkSettingsCanceled);
             h.settingsQueue()->sync([] {});
             gate.set_value();
         },
         "DEVICE_LOST: memtun7 was removed: the tunnel cannot go on without it", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingProvider::holdStart = c.pendingStart;
        auto p = start();
        RecordingProvider::holdStart = false;
        ASSERT_FALSE(applySettings(*p, addressed("10.8.0.2")));
        c.change(sandbox.host(), *p);
        sandbox.clock().settle();
        const auto status = sandbox.host().status();
        ASSERT_FALSE(status.events.empty());
        // A session that ends says too that what it carried goes as the host routes it from then on.
        const std::string event = c.ends ? std::string(c.event) +
                                               "; the host's routing is given back: what the tunnel carried then goes as "
                                               "the host routes it, outside the tunnel"
                                         : c.event;
        EXPECT_EQ(describeEvent(status.events.back().name, status.events.back().text), event);
        if (!c.ends) {
            EXPECT_EQ(status.phase, HostStatus::Phase::started);
            EXPECT_TRUE(status.settings);
            EXPECT_FALSE(status.lastError);
            sandbox.host().stop();
            continue;
        }
        EXPECT_EQ(p->stopReasons, std::vector<ProviderStopReason>{ProviderStopReason::unrecoverableNetworkChange});
        EXPECT_EQ(status.phase, HostStatus::Phase::idle);
        EXPECT_EQ(status.lastError, event);
        ASSERT_TRUE(status.stop && status.stop->error);
        const auto name = event.substr(0, event.find(':'));
        EXPECT_EQ(status.stop->error->code, name == "DEVICE_LOST" ? kHostErrorDeviceLost : kHostErrorRoutingUnreadable);
        EXPECT_EQ(describeEvent(name, status.stop->error->description), event);
        if (c.pendingStart) {
            ASSERT_TRUE(status.startError);
            EXPECT_EQ(status.startError->description,
                      std::string("the host stopped the tunnel (unrecoverableNetworkChange) before its start completed: ") +
                          status.stop->error->description);
        }
    }
}

// A shutdown refuses later starts and stops every provider; it is done once all have stopped.
TEST_F(HostTest, ShutDownStopsEveryProviderAndIsDoneWhenTheyHave)
{
    auto first = start();
    first->stopAtOnce = false;
    auto second = start();
    second->stopAtOnce = false;
    std::atomic<int> done{0};
    sandbox.host().shutDown(ProviderStopReason::providerDisabled, dispatch::clock()->now() + dispatch::seconds(5), [&] { ++done; });
    sandbox.clock().settle();
    EXPECT_EQ(first->stopReasons, std::vector<ProviderStopReason>{ProviderStopReason::superseded});
    EXPECT_EQ(second->stopReasons, std::vector<ProviderStopReason>{ProviderStopReason::providerDisabled});

    std::promise<std::optional<Error>> made;
    sandbox.host().startTunnel({}, std::nullopt, [&](auto provider, auto error) {
        EXPECT_FALSE(provider);
        made.set_value(error);
    });
    const auto refused = made.get_future().get();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, kHostErrorShuttingDown);

    second->completeStop();
    sandbox.clock().settle();
    EXPECT_EQ(done, 0);
    first->completeStop();
    sandbox.clock().settle();
    EXPECT_EQ(done, 1);
    sandbox.clock().advance(dispatch::seconds(10));
    sandbox.clock().settle();
    EXPECT_EQ(done, 1);
}

// At the shutdown's deadline the host closes the tunnels of providers that have not stopped; closing
// them needs no provider at all.
TEST_F(HostTest, ShutDownClosesWhatIsLeftAtItsDeadlineAndTunnelsCloseOnRequest)
{
    auto stuck = start();
    stuck->stopAtOnce = false;
    std::atomic<int> done{0};
    sandbox.host().shutDown(ProviderStopReason::providerDisabled, dispatch::clock()->now() + dispatch::seconds(5), [&] { ++done; });
    sandbox.clock().advance(dispatch::seconds(4.9));
    sandbox.clock().settle();
    EXPECT_EQ(done, 0);
    EXPECT_FALSE(FakeHost::flowOf(*stuck).isClosed());
    sandbox.clock().advance(dispatch::seconds(0.1));
    sandbox.clock().settle();
    EXPECT_EQ(done, 1);
    EXPECT_TRUE(FakeHost::flowOf(*stuck).isClosed());
    stuck->completeStop();
    sandbox.clock().settle();
    EXPECT_EQ(done, 1);
}

TEST_F(HostTest, CloseTunnelsClosesEveryTunnelWhateverItsProviderDoes)
{
    auto first = start();
    first->stopAtOnce = false;
    auto second = start();
    std::promise<void> closed;
    sandbox.host().closeTunnels([&] { closed.set_value(); });
    closed.get_future().wait();
    EXPECT_TRUE(FakeHost::flowOf(*first).isClosed());
    EXPECT_TRUE(FakeHost::flowOf(*second).isClosed());
    EXPECT_TRUE(second->stopReasons.empty());
    first->completeStop();
    sandbox.host().stop();
}

// The session's connection events (the latest kept, numbered from 1) and its last error: the latest
// error event's text; without one, the error the provider cancels with or its own start error, the
// first of them (the host's end of a start does not count). Both stay after the stop, until the next
// start. A wait for events after a number answers at the next one, the start still pending.
TEST_F(HostTest, EventsAndTheLastErrorStayWithTheSessionUntilTheNextStart)
{
    RecordingProvider::holdStart = true;
    auto p = start();
    RecordingProvider::holdStart = false;
    p->reportConnectionEvent("RESOLVE", "", false);
    auto status = sandbox.host().status();
    ASSERT_EQ(status.events.size(), 1u);
    EXPECT_EQ(status.events[0].number, 1);
    EXPECT_EQ(describeEvent(status.events[0].name, status.events[0].text), "RESOLVE");
    EXPECT_FALSE(status.lastError);

    std::promise<HostStatus> answer;
    sandbox.host().waitForStartOutcome(0, dispatch::clock()->now() + dispatch::seconds(10),
                                       [&](HostStatus s) { answer.set_value(std::move(s)); }, 1);
    auto answered = answer.get_future();
    sandbox.clock().settle();
    EXPECT_EQ(answered.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    p->reportConnectionEvent("TRANSPORT_ERROR", "connection refused", true);
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    status = answered.get();
    EXPECT_EQ(status.phase, HostStatus::Phase::starting);
    ASSERT_EQ(status.events.size(), 2u);
    EXPECT_TRUE(status.events[1].isError);
    EXPECT_EQ(status.lastError, "TRANSPORT_ERROR: connection refused");

    for (int i = 0; i < 20; ++i)
        p->reportConnectionEvent("WAIT", "", false);
    status = sandbox.host().status();
    ASSERT_EQ(status.events.size(), kHostEventsKept);
    EXPECT_EQ(status.events.front().number, static_cast<std::int64_t>(22 - kHostEventsKept + 1));
    EXPECT_EQ(status.events.back().number, 22);

    p->reportConnectionEvent("AUTH_FAILED", "bad password", true);
    p->cancelTunnelWithError(Error{"test.domain", 7, "the session failed"});
    sandbox.clock().settle();
    status = sandbox.host().status();
    EXPECT_EQ(status.phase, HostStatus::Phase::idle);
    ASSERT_TRUE(status.startError);
    EXPECT_EQ(status.startError->domain, kHostErrorDomain);
    EXPECT_EQ(status.lastError, "AUTH_FAILED: bad password");
    EXPECT_EQ(status.events.size(), kHostEventsKept);

    // Without an error event: the cancel's error, or the provider's own start error, whichever came first.
    RecordingProvider::holdStart = true;
    p = start();
    RecordingProvider::holdStart = false;
    p->cancelTunnelWithError(Error{"test.domain", 7, "the session failed"});
    sandbox.clock().settle();
    EXPECT_EQ(sandbox.host().status().lastError, "the session failed");
    EXPECT_TRUE(sandbox.host().status().events.empty());
    RecordingProvider::failStartWith = Error{"test.domain", 5, "the test refuses"};
    p = start();
    RecordingProvider::failStartWith.reset();
    p->cancelTunnelWithError(Error{"test.domain", 7, "the session failed"});
    sandbox.clock().settle();
    EXPECT_EQ(sandbox.host().status().lastError, "the test refuses");
    start();
    EXPECT_FALSE(sandbox.host().status().lastError);
}

TEST_F(HostTest, ScriptedSettingsDelayBlocksTheCallerUntilTheClockGetsThere)
{
    auto p = start();
    sandbox.host().scriptSettings({dispatch::seconds(2), std::nullopt});
    PacketTunnelNetworkSettings settings("192.0.2.1");
    settings.mtu = 1400;

    std::atomic<bool> returned{false};
    std::atomic<bool> onSettingsQueue{false};
    std::optional<Error> answer = Error{"unset", 0, ""};
    std::promise<void> asked;
    std::thread caller([&] {
        dispatch::Semaphore done;
        p->setTunnelNetworkSettings(settings, [&](std::optional<Error> e) {
            onSettingsQueue = Host::current()->settingsQueue()->isCurrent();
            answer = e;
            done.signal();
        });
        asked.set_value();
        done.wait();
        returned = true;
    });
    asked.get_future().wait();
    sandbox.clock().settle();
    sandbox.clock().advance(dispatch::seconds(1.999));
    EXPECT_FALSE(returned);
    sandbox.clock().advance(dispatch::seconds(0.001));
    caller.join();
    EXPECT_TRUE(onSettingsQueue);
    EXPECT_FALSE(answer);
    const auto recorded = sandbox.host().settings();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].settings->mtu, 1400);
    EXPECT_EQ(sandbox.host().status().settings->mtu, 1400);
}

TEST_F(HostTest, ScriptedSettingsErrorReachesTheCallerAndKeepsTheSettings)
{
    auto p = start();
    auto apply = [&](std::optional<PacketTunnelNetworkSettings> s) {
        std::promise<std::optional<Error>> answer;
        p->setTunnelNetworkSettings(std::move(s), [&](std::optional<Error> e) { answer.set_value(e); });
        return answer.get_future().get();
    };
    EXPECT_FALSE(apply(PacketTunnelNetworkSettings("192.0.2.1")));
    sandbox.host().scriptSettings({{}, Error{kTunnelProviderErrorDomain, 3, "refused"}});
    const auto error = apply(std::nullopt);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description, "refused");
    ASSERT_TRUE(sandbox.host().status().settings);
    EXPECT_EQ(sandbox.host().status().settings->tunnelRemoteAddress, "192.0.2.1");
    EXPECT_FALSE(apply(std::nullopt));
    EXPECT_FALSE(sandbox.host().status().settings);
}

TEST_F(HostTest, ReassertingChangesAreRecordedInOrder)
{
    auto p = start();
    for (bool v : {true, true, false, true})
        p->setReasserting(v);
    EXPECT_TRUE(p->reasserting());
    EXPECT_TRUE(sandbox.host().status().reasserting);
    std::vector<bool> seen;
    for (const auto& r : sandbox.host().reasserting())
        seen.push_back(r.reasserting);
    EXPECT_EQ(seen, (std::vector<bool>{true, false, true}));
}

// The status says the tunnel sleeps from the provider's consent to the sleep until the wake; a consent
// that comes only after the wake leaves it awake.
TEST_F(HostTest, SleepAndWakeReachTheCurrentProviderAndTheStatusSaysItSleeps)
{
    struct SleepyProvider : RecordingProvider {
        void sleepWithCompletionHandler(std::function<void()> c) override
        {
            slept = true;
            std::lock_guard lock(mutex);
            held = std::move(c);
        }
        void wake() override { woke = true; }
        void consent()
        {
            std::function<void()> c;
            {
                std::lock_guard lock(mutex);
                c = std::move(held);
            }
            c();
        }
        std::atomic<bool> slept{false}, woke{false};
        std::mutex mutex;
        std::function<void()> held;
    };
    startSystemExtensionMode<SleepyProvider>();
    auto p = std::dynamic_pointer_cast<SleepyProvider>(start());
    for (const bool wakeFirst : {false, true}) {
        SCOPED_TRACE(wakeFirst ? "woken before its consent" : "woken after its consent");
        std::promise<void> done;
        sandbox.host().sleep([&] { done.set_value(); });
        sandbox.clock().settle();
        EXPECT_TRUE(p->slept);
        EXPECT_FALSE(sandbox.host().status().asleep);
        if (wakeFirst) {
            sandbox.host().wake();
            sandbox.clock().settle();
        }
        p->consent();
        done.get_future().wait();
        EXPECT_EQ(sandbox.host().status().asleep, !wakeFirst);
        sandbox.host().wake();
        sandbox.clock().settle();
        EXPECT_TRUE(p->woke);
        EXPECT_FALSE(sandbox.host().status().asleep);
    }
}

TEST_F(HostTest, ProvidersAreMadeOnlyByTheHost)
{
    EXPECT_THROW(RecordingProvider(), std::logic_error);
}

class MemoryFlowTest : public HostTest {};

Data packet(std::uint8_t first, std::size_t size)
{
    std::vector<std::uint8_t> bytes(size, 0xab);
    bytes[0] = first;
    return Data(std::move(bytes));
}

TEST_F(MemoryFlowTest, EachReadCallGetsOneBatch)
{
    auto p = start();
    auto& flow = FakeHost::flowOf(*p);
    std::mutex m;
    std::vector<std::vector<std::int32_t>> batches;
    auto read = [&] {
        p->packetFlow().readPacketsWithCompletionHandler([&](const auto& packets, const auto& protocols) {
            std::lock_guard lock(m);
            EXPECT_EQ(packets.size(), protocols.size());
            batches.push_back(protocols);
        });
    };
    flow.inject({packet(0x45, 20), packet(0x60, 40)}, {kProtocolIPv4, kProtocolIPv6});
    flow.inject({packet(0x45, 20)}, {kProtocolIPv4});
    read();
    sandbox.clock().settle();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0], (std::vector<std::int32_t>{kProtocolIPv4, kProtocolIPv6}));
    read();
    read();
    sandbox.clock().settle();
    EXPECT_EQ(batches.size(), 2u);
    EXPECT_EQ(flow.pendingReads(), 1u);
}

TEST_F(MemoryFlowTest, WritesAreCheckedAndRecordedAsCopies)
{
    auto p = start();
    std::vector<std::uint8_t> buffer(28, 0);
    buffer[0] = 0x45;
    const Data v4 = Data::noCopy(buffer.data(), buffer.size());
    std::vector<std::uint8_t> six(40, 0);
    six[0] = 0x60;
    const Data v6 = Data::noCopy(six.data(), six.size());

    struct Case {
        Data packet;
        std::int32_t protocol;
        bool written;
    };
    for (const Case& c : {Case{v4, kProtocolIPv4, true}, Case{v6, kProtocolIPv6, true}, Case{v4, kProtocolIPv6, false},
                          Case{v6, kProtocolIPv4, false}, Case{v4, 4, false}, Case{Data(), kProtocolIPv4, false}}) {
        const Data packets[] = {c.packet};
        const std::int32_t protocols[] = {c.protocol};
        EXPECT_EQ(p->packetFlow().writePackets(packets, protocols), c.written);
    }
    const Data one[] = {v4};
    EXPECT_FALSE(p->packetFlow().writePackets(one, {}));

    buffer[1] = 0x77;  // the caller's buffer changes after the call
    const auto writes = FakeHost::flowOf(*p).writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_FALSE(writes[0].packet.isBorrowed());
    EXPECT_EQ(writes[0].packet.bytes()[1], 0);
    EXPECT_EQ(writes[1].protocol, kProtocolIPv6);
}

// An event is said as "NAME: text", its name once: an OPTIONS event carries its whole "OPTIONS:" log line.
TEST(HostEvents, AnEventSaysItsNameOnce)
{
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"OPTIONS", "OPTIONS:\n0 [route-gateway] [10.8.0.1]\n", "OPTIONS: 0 [route-gateway] [10.8.0.1]\n"},
        {"WARN", "rule ahead", "WARN: rule ahead"},
        {"CONNECTED", "", "CONNECTED"},
        {"OPTIONS", "OPTIONS:", "OPTIONS"},
        {"WAIT", "WAITING: x", "WAIT: WAITING: x"},
    };
    for (const auto& [name, text, said] : cases)
        EXPECT_EQ(describeEvent(name, text), said) << text;
}

}  // namespace
}  // namespace platform::ne
