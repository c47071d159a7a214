// The start of a tunnel in one process: the provider made by the sandbox's host, the agent and the
// application on the provider's own XPC service, the core against the in-process test server.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "extension/provider/core_vpn_client.hpp"
#include "extension/provider/system_tunnel_adapter.hpp"
#include "tests/support/provider_fixture.hpp"

struct StartTag {};

template <>
struct ProviderTestAccess<StartTag> {
    // What the credential session holds (reading it leaves it as it is).
    static std::pair<std::string, std::string> sessionCredentials(SystemTunnelProvider& provider)
    {
        auto [user, password] = provider._credSession.update_and_get("", "");
        return {std::string(user.view()), std::string(password.view())};
    }
    static ISystemInterface* adapter(SystemTunnelProvider& provider)
    {
        std::lock_guard lock(provider.objectLock_);
        return provider._adapter.get();
    }
};

namespace {

using namespace provider_test;
using namespace std::chrono_literals;
using Access = ProviderTestAccess<StartTag>;

struct SeenError {
    std::string code;
    std::string message;
    std::string profileId;
};

class ProviderStartTest : public ProviderFixture {
protected:
    ~ProviderStartTest() override { SystemTunnelProvider::setConnectForTesting(nullptr); }

    // Events from here on are the test's (or the case's) own.
    void markAppEvents() { appMark = app->events().size(); }
    std::vector<std::shared_ptr<CRVNEvent>> appEvents() const
    {
        const auto events = app->events();
        return {events.begin() + static_cast<long>(std::min(appMark, events.size())), events.end()};
    }
    std::vector<SeenError> appErrors() const
    {
        std::vector<SeenError> errors;
        for (const auto& event : appEvents())
            if (event->eventType == CRVNEventTypeError && event->errorEvent)
                errors.push_back({event->errorEvent->errorCode.value_or(""), event->errorEvent->errorMessage.value_or(""),
                                  event->profileId.value_or("")});
        return errors;
    }
    bool appGotError(const std::string& code)
    {
        return eventually([&] {
            for (const auto& e : appErrors())
                if (e.code == code)
                    return true;
            return false;
        });
    }
    std::vector<std::int64_t> appStates() const
    {
        std::vector<std::int64_t> states;
        for (const auto& event : appEvents())
            if (event->eventType == CRVNEventTypeState)
                states.push_back(event->connectionState);
        return states;
    }
    // Index of the first log line containing `text`, or -1.
    long logIndex(const std::string& text)
    {
        const auto messages = sandbox.log().messages();
        for (std::size_t i = 0; i < messages.size(); ++i)
            if (messages[i].find(text) != std::string::npos)
                return static_cast<long>(i);
        return -1;
    }
    std::optional<fd::Error> cancelError(const SystemTunnelProvider& provider)
    {
        const auto cancels = cancelsOf(provider);
        return cancels.empty() ? std::nullopt : cancels.front().error;
    }
    bool waitForCancel(const SystemTunnelProvider& provider)
    {
        return eventually([&] { return cancelled(provider); });
    }

    std::size_t appMark = 0;
};

// Every refusing gate: the application sees the stamped error event, the start completes with the
// provider's error, and only then is the tunnel cancelled with that same error. The system hears the
// event too, with why a profile text is missing in place of the message.
TEST_F(ProviderStartTest, EachGateRefusesWithItsEventAndErrorAndCompletesBeforeItCancels)
{
    struct Case {
        const char* name;
        fd::Dictionary extra;
        fd::Dictionary prefs;
        std::optional<fd::Dictionary> options;
        std::function<void(ScriptedAgent&)> arrange;
        std::string code;
        std::string message;  // of the event, when the gate sets one
        std::int64_t errorCode;
        std::string description;
        bool asksAgent;
        std::string reported;  // the session's last error as the host has it
    };
    const std::vector<Case> cases = {
        {"owner is not the console user", {{"owningUid", fd::Value(502)}}, {}, std::nullopt,
         [this](ScriptedAgent&) { sandbox.consoleUser().set(501, "someone"); }, "USER_CHANGED",
         "Logged out — VPN disconnected", 1001, "Logged out — VPN disconnected", false,
         "USER_CHANGED: Logged out — VPN disconnected"},
        {"external key without a certificate", {}, {{"externalPki", fd::Value(true)}}, std::nullopt, nullptr,
         "EPKI_ERROR", "External PKI request Failed", 1005, "External PKI request Failed", false,
         "EPKI_ERROR: External PKI request Failed"},
        {"credential storage failure", {}, {}, std::nullopt,
         [](ScriptedAgent& a) { a.credsResult = CredsLoadResult::StorageFailure; }, "CREDS_STORAGE_FAILURE",
         "Credential storage error — unable to load saved credentials", 1002,
         "Credential storage error — unable to load saved credentials", true,
         "CREDS_STORAGE_FAILURE: Credential storage error — unable to load saved credentials"},
        {"no profile text", {}, {}, std::nullopt, nullptr, "PROFILE_BODY_UNAVAILABLE",
         "Profile storage error — unable to load the VPN profile", 1003,
         "Profile storage error — unable to load the VPN profile", true, "PROFILE_BODY_UNAVAILABLE: empty profile"},
        {"no profile file", {}, {}, std::nullopt, [](ScriptedAgent& a) { a.profileError = fd::Error::posix(ENOENT); },
         "PROFILE_BODY_UNAVAILABLE", "Profile storage error — unable to load the VPN profile", 1003,
         "Profile storage error — unable to load the VPN profile", true,
         "PROFILE_BODY_UNAVAILABLE: no profile named \"p5\""},
        {"basic proxy authentication",
         {},
         {},
         fd::Dictionary{{"crvn_proxy_host", fd::Value("proxy.example")}, {"crvn_proxy_cleartext", fd::Value("1")}},
         [](ScriptedAgent& a) { a.profileBody = "client\nremote 127.0.0.1 1194\n"; },
         "BASIC_AUTH_PROXY_ERROR",
         "",
         1006,
         "Basic proxy auth blocked",
         true,
         "BASIC_AUTH_PROXY_ERROR"},
    };
    dialAgent();
    dialApp();
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has a profile of its own: a late event of an earlier case's provider (its stop)
        // carries that case's profile and is not counted here.
        const std::string profileId = "p" + std::to_string(++index);
        markAppEvents();
        sandbox.log().clear();
        agent->credsResult = CredsLoadResult::Empty;
        agent->profileBody.clear();
        agent->profileError.reset();
        if (c.arrange)
            c.arrange(*agent);
        auto provider = start(configuration(profileId, c.extra, c.prefs), c.options);
        ASSERT_TRUE(appGotError(c.code));
        // The gate's event comes first and once (the stop that follows the cancel may add its own).
        auto seen = appErrors();
        std::erase_if(seen, [&](const SeenError& e) { return e.profileId != profileId; });
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen[0].code, c.code);
        EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [&](const SeenError& e) { return e.code == c.code; }), 1);
        if (!c.message.empty()) {
            EXPECT_EQ(seen[0].message, c.message);
        }
        if (c.code == "EPKI_ERROR") {
            // The application is told the start failed before it gets the event, then gets a second to
            // show it.
            const auto events = appEvents();
            const auto mine = [&](const std::shared_ptr<CRVNEvent>& e) { return e->profileId == profileId; };
            const auto failed = std::find_if(events.begin(), events.end(), [&](const auto& e) {
                return mine(e) && e->eventType == CRVNEventTypeState && e->connectionState == CRVNConnectionStateFailed;
            });
            const auto error = std::find_if(events.begin(), events.end(),
                                            [&](const auto& e) { return mine(e) && e->eventType == CRVNEventTypeError; });
            EXPECT_LT(failed - events.begin(), error - events.begin());
            drainMainQueue();
            EXPECT_FALSE(completion(*provider));
            sandbox.clock().advance(1s);
        }
        ASSERT_TRUE(completes(*provider));
        const auto error = completion(*provider)->error;
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, "corvane.client.app.tunnelext");
        EXPECT_EQ(error->code, c.errorCode);
        EXPECT_EQ(error->description, c.description);
        ASSERT_TRUE(waitForCancel(*provider));
        EXPECT_EQ(cancelError(*provider), error);
        EXPECT_EQ(sandbox.host().status().lastError, c.reported);
        EXPECT_LT(logIndex("tunnel start failed"), logIndex("cancelled the tunnel"));
        EXPECT_EQ(agent->count("loadCreds") > 0, c.asksAgent);
        // The cancel's stop completes: no client waits for a connect that will not come.
        ASSERT_TRUE(sandbox.log().waitFor("stopped; ", 20s));
        EXPECT_FALSE(provider->coreSnapshot());
        agent = std::make_shared<ScriptedAgent>();
        dialAgent();
    }
}

// A profile the core refuses (and that is not server-locked) ends the session quietly: a cancel without
// an error, no event, and the start completion left to the session's end; the system is told why.
TEST_F(ProviderStartTest, AnInvalidProfileCancelsWithoutAnErrorOrAnEventButTellsTheSystemWhy)
{
    std::atomic<int> connects{0};
    SystemTunnelProvider::setConnectForTesting([&](CoreVpnClient&) {
        ++connects;
        return corvane::ClientAPI::Status{};
    });
    dialApp();
    markAppEvents();
    auto provider = start(configuration(""), bodyOptions("client\nremote\n<ca>\nnot a certificate\n</ca>\n"));
    ASSERT_TRUE(waitForCancel(*provider));
    EXPECT_FALSE(cancelError(*provider));
    const auto reason = sandbox.host().status().lastError.value_or("");
    EXPECT_TRUE(reason.starts_with("ERR_")) << reason;
    EXPECT_TRUE(sandbox.log().contains("invalid configuration — disconnecting (" + reason + ")")) << reason;
    drainMainQueue();
    EXPECT_TRUE(appErrors().empty());
    EXPECT_EQ(connects.load(), 0);
    // No completion came from the provider: whatever the host recorded, it was not a success.
    EXPECT_FALSE(completion(*provider) && !completion(*provider)->error);
}

TEST_F(ProviderStartTest, ANilOptionsStartTakesTheProfileFromTheAgentConnectsAndCompletesOnce)
{
    agent->profileBody = startPeer();
    dialAgent();
    auto provider = start(configuration("p1"), std::nullopt);
    ASSERT_TRUE(completes(*provider));
    EXPECT_FALSE(completion(*provider)->error);
    ASSERT_TRUE(peer->wait_until([](const corvane::peer::PeerRecord& r) { return r.sessions > 0; }));
    EXPECT_EQ(agent->count("loadCreds p1"), 1u);
    EXPECT_EQ(agent->count("profileBody p1"), 1u);
    ASSERT_TRUE(provider->coreSnapshot());
    EXPECT_TRUE(provider->coreSnapshot()->hasConnected());
    drainMainQueue();
    std::size_t records = 0;
    for (const auto& record : sandbox.host().starts())
        records += record.provider == provider.get() ? 1 : 0;
    EXPECT_EQ(records, 1u);
    EXPECT_FALSE(cancelled(*provider));
}

TEST_F(ProviderStartTest, SavedCredentialsWinOverTheOptionsButEmptySavedValuesDoNot)
{
    // The connect is held, so no session end wipes the credentials before they are read.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    SystemTunnelProvider::setConnectForTesting([released](CoreVpnClient&) {
        released.wait();
        return corvane::ClientAPI::Status{};
    });
    struct Release {
        std::promise<void>& p;
        ~Release() { p.set_value(); }
    } releaseAtEnd{release};
    agent->profileBody = startPeer();
    agent->credsResult = CredsLoadResult::OK;
    agent->savedCreds = fd::Value(fd::Dictionary{{"crvn_username", fd::Value("saved-user")},
                                                 {"crvn_password", fd::Value("")}});
    dialAgent();
    auto provider = start(configuration("p1"), fd::Dictionary{{"crvn_username", fd::Value("given-user")},
                                                              {"crvn_password", fd::Value("given-pass")}});
    ASSERT_TRUE(sandbox.log().waitFor("credentials pre-loaded into core (user=1 pass=1", 20s));
    EXPECT_EQ(Access::sessionCredentials(*provider), std::make_pair(std::string("saved-user"), std::string("given-pass")));
}

// Saved credentials that an earlier start of the same provider loaded and that are gone at a later
// start are signalled to the application, once.
TEST_F(ProviderStartTest, SavedCredentialsThatVanishBetweenStartsAreSignalledOnce)
{
    SystemTunnelProvider::setConnectForTesting([](CoreVpnClient&) { return corvane::ClientAPI::Status{}; });
    agent->profileBody = startPeer();
    agent->credsResult = CredsLoadResult::OK;
    agent->savedCreds = fd::Value(fd::Dictionary{{"crvn_username", fd::Value("alice")}});
    dialAgent();
    dialApp();
    markAppEvents();
    auto provider = start(configuration("p1"));
    ASSERT_TRUE(waitForCancel(*provider));
    agent->credsResult = CredsLoadResult::Empty;
    // Two more starts of the same provider, as its parks make them.
    for (int i = 0; i < 2; ++i)
        sandbox.host().hostQueue()->sync(
            [&] { provider->startTunnelWithOptions(std::nullopt, [](std::optional<fd::Error>) {}); });
    const auto vanished = [&] {
        std::size_t n = 0;
        for (const auto& event : appEvents())
            n += event->eventType == CRVNEventTypeInfo && event->infoEvent &&
                 event->infoEvent->protocol == std::optional<std::string>("creds") &&
                 event->infoEvent->payload == std::optional<std::string>("vanished") && event->profileId == "p1";
        return n;
    };
    // Events reach the application in the order they were sent: one sent now arrives after all the
    // starts sent.
    service->sendEvent(CRVNEvent::eventWithState(CRVNConnectionStateResume, nullptr));
    ASSERT_TRUE(eventually([&] {
        const auto states = appStates();
        return !states.empty() && states.back() == CRVNConnectionStateResume;
    }));
    EXPECT_EQ(vanished(), 1u);
    EXPECT_EQ(agent->count("loadCreds p1"), 3u);
}

// A credential load whose agent connection fails waits 6 s, once, for the agent to dial again; when
// none comes, the first answer stands. (A replacement that does dial cannot be shown here when the
// tests run as root: the service withholds the agent while uid 0 is at the console, which is the only
// console under which a root peer is admitted.)
TEST_F(ProviderStartTest, AFailedAgentRequestWaitsSixSecondsOnceForAReplacement)
{
    agent->dropCredsReplies = 1;
    dialAgent();
    const auto waitsBefore = sandbox.clock().timedWaits();
    auto provider = start(configuration("p1"));
    ASSERT_TRUE(sandbox.log().waitFor("[Keychain/agent] load returned result=", 20s));
    ASSERT_TRUE(eventually([&] { return sandbox.clock().timedWaits() > waitsBefore; }));
    sandbox.clock().advance(5900ms);
    EXPECT_FALSE(completion(*provider));
    sandbox.clock().advance(100ms);
    ASSERT_TRUE(completes(*provider));
    EXPECT_EQ(completion(*provider)->error->code, 1002);
    EXPECT_EQ(agent->count("loadCreds p1"), 1u);
    EXPECT_EQ(agent->count("profileBody"), 0u);
}

// Whatever way the connect fails, the relay hears of it once, as a fatal error, and the session ends
// with a cancel that carries that error's name and text, so that the system can say why.
TEST_F(ProviderStartTest, ConnectFailuresReachTheApplicationOnceAsFatalErrors)
{
    struct Case {
        const char* name;
        SystemTunnelProvider::ConnectFunction connect;
        std::string code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"standard exception", [](CoreVpnClient&) -> corvane::ClientAPI::Status { throw std::runtime_error("boom"); },
         "CORE_THREAD_EXCEPTION", "boom"},
        {"exception text not UTF-8",
         [](CoreVpnClient&) -> corvane::ClientAPI::Status { throw std::runtime_error("bad \xff text"); },
         "CORE_THREAD_EXCEPTION", "Corvane core threw exception"},
        {"other exception", [](CoreVpnClient&) -> corvane::ClientAPI::Status { throw 42; }, "CORE_THREAD_EXCEPTION",
         "Corvane core threw non-std exception"},
        {"error without a status", [](CoreVpnClient&) { return corvane::ClientAPI::Status{true, "", "lost"}; },
         "CORE_THREAD_ERROR", "lost"},
        {"error with a status", [](CoreVpnClient&) { return corvane::ClientAPI::Status{true, "TUN_SETUP_FAILED", "no tun"}; },
         "TUN_SETUP_FAILED", "no tun"},
    };
    const auto profile = startPeer();
    dialApp();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        markAppEvents();
        SystemTunnelProvider::setConnectForTesting(c.connect);
        auto provider = start(configuration(""), bodyOptions(profile));
        ASSERT_TRUE(waitForCancel(*provider));
        // The system is told why: the error event the session ended on.
        const std::string why = c.code + ": " + c.message;
        EXPECT_EQ(cancelError(*provider), makeProviderError(kProviderErrorSessionFailed, why));
        EXPECT_EQ(sandbox.host().status().lastError, why);
        ASSERT_TRUE(appGotError(c.code));
        drainMainQueue();
        const auto seen = appErrors();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].message, c.message);
        EXPECT_FALSE(completion(*provider) && !completion(*provider)->error);
        EXPECT_FALSE(provider->coreSnapshot());
    }
}

// A connect that was queued before the session was torn down does not run; the held stop completes.
TEST_F(ProviderStartTest, AConnectQueuedBeforeATeardownIsSkippedAndTheStopCompletes)
{
    std::atomic<int> connects{0};
    SystemTunnelProvider::setConnectForTesting([&](CoreVpnClient&) {
        ++connects;
        return corvane::ClientAPI::Status{};
    });
    const auto profile = startPeer();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The core's queue is held from before the start, so the connect waits behind it.
    std::promise<std::shared_ptr<SystemTunnelProvider>> made;
    sandbox.host().startTunnel(configuration(""), bodyOptions(profile),
                               [&](std::shared_ptr<platform::ne::PacketTunnelProvider> p, std::optional<fd::Error>) {
                                   auto provider = std::dynamic_pointer_cast<SystemTunnelProvider>(p);
                                   if (provider)
                                       provider->crvn_queue()->async([released] { released.wait(); });
                                   made.set_value(provider);
                               });
    auto provider = made.get_future().get();
    ASSERT_TRUE(provider);
    track(provider);
    sandbox.host().hostQueue()->sync([] {});
    ASSERT_TRUE(sandbox.log().contains("PowerEventCoordinator start"));
    auto stopped = std::async(std::launch::async, [&] { sandbox.host().stop(); });
    ASSERT_TRUE(sandbox.log().waitFor("stopping provider", 20s));
    sandbox.host().hostQueue()->sync([] {});
    release.set_value();
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(connects.load(), 0);
    EXPECT_TRUE(sandbox.log().contains("skipping connect — session torn down"));
}

// The system may let the provider go once its stop has completed, which happens when the core has
// cleared the settings, before its connect returns: the core's last calls then find the adapter alive
// and no provider behind it.
TEST_F(ProviderStartTest, ACoreThatOutlivesItsProviderStillReachesALiveAdapter)
{
    std::promise<void> entered, goOn, done;
    auto goOnFuture = goOn.get_future().share();
    SystemTunnelProvider::setConnectForTesting([&, goOnFuture](CoreVpnClient& client) {
        entered.set_value();
        goOnFuture.wait();
        corvane::ClientAPI::Event event;
        event.name = "RECONNECTING";
        client.on_event(event);
        done.set_value();
        return corvane::ClientAPI::Status{};
    });
    const auto profile = startPeer();
    auto provider = start(configuration(""), bodyOptions(profile));
    entered.get_future().wait();
    auto* adapter = Access::adapter(*provider);
    ASSERT_TRUE(adapter);
    auto stopped = std::async(std::launch::async, [&] { sandbox.host().stop(); });
    ASSERT_TRUE(sandbox.log().waitFor("stopping provider", 20s));
    sandbox.host().hostQueue()->sync([] {});
    // What the core's tun client does when it has cleared the settings on stop.
    adapter->onTunnelStopped();
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
    std::weak_ptr<SystemTunnelProvider> weak = provider;
    provider.reset();
    ASSERT_TRUE(eventually([&] { return weak.expired(); }));
    goOn.set_value();
    ASSERT_EQ(done.get_future().wait_for(20s), std::future_status::ready);
    drainMainQueue();
}

// A second start (as a park's re-entry makes one) replaces the client while the first connect runs: the
// first connect's return is only logged, the second one's ends the session.
TEST_F(ProviderStartTest, TheReturnOfAReplacedClientsConnectOnlyLogs)
{
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> connects{0};
    SystemTunnelProvider::setConnectForTesting([&, released](CoreVpnClient&) {
        if (connects++ == 0)
            released.wait();
        return corvane::ClientAPI::Status{};
    });
    const auto profile = startPeer();
    auto provider = start(configuration(""), bodyOptions(profile));
    ASSERT_TRUE(eventually([&] { return connects.load() == 1; }));
    std::promise<void> restarted;
    sandbox.host().hostQueue()->async([&] {
        provider->startTunnelWithOptions(std::nullopt, [](std::optional<fd::Error>) {});
        restarted.set_value();
    });
    restarted.get_future().wait();
    release.set_value();
    ASSERT_TRUE(sandbox.log().waitFor("connect returned for a replaced core client", 20s));
    ASSERT_TRUE(waitForCancel(*provider));
    EXPECT_EQ(connects.load(), 2);
    EXPECT_EQ(sandbox.host().cancels().size(), 1u);
}

// Each launch connects the client it was queued for: two credential retries queued behind a running
// connect connect the newest client once, never one client twice (a second connect of a client whose
// return has cleared it would run with nobody left to stop it).
TEST_F(ProviderStartTest, RetriesQueuedBehindARunningConnectConnectNoClientTwice)
{
    // Released at the latest when the test ends, so that no connect or main-queue block waits forever.
    struct Release {
        std::promise<void> promise;
        std::shared_future<void> released = promise.get_future().share();
        bool done = false;
        void now()
        {
            if (!std::exchange(done, true))
                promise.set_value();
        }
        ~Release() { now(); }
    };
    Release connectRelease;
    std::mutex mutex;
    std::vector<const CoreVpnClient*> connects;
    SystemTunnelProvider::setConnectForTesting([&, released = connectRelease.released](CoreVpnClient& client) {
        bool first = false;
        {
            std::lock_guard lock(mutex);
            first = connects.empty();
            connects.push_back(&client);
        }
        if (first)
            released.wait();
        return corvane::ClientAPI::Status{};
    });
    const auto connectCount = [&] {
        std::lock_guard lock(mutex);
        return connects.size();
    };
    auto provider = start(configuration(""), bodyOptions(startPeer()));
    ASSERT_TRUE(eventually([&] { return connectCount() == 1; }));
    for (int i = 0; i < 2; ++i) {
        bool succeeded = false;
        provider->provideCredentials(*service, std::make_shared<CRVNProvideCredsCommand>(),
                                     [&](std::shared_ptr<CRVNCommandResult> r) { succeeded = r && r->success; });
        ASSERT_TRUE(succeeded);
    }
    const auto newest = provider->coreSnapshot();
    {
        // The main queue is held while the queued connects run: no return clears the client meanwhile.
        Release mainRelease;
        std::promise<void> held;
        platform::dispatch::mainQueue()->async([&held, goOn = mainRelease.released] {
            held.set_value();
            goOn.wait();
        });
        held.get_future().wait();
        connectRelease.now();
        provider->crvn_queue()->sync([] {});
    }
    std::lock_guard lock(mutex);
    ASSERT_EQ(connects.size(), 2u);
    EXPECT_NE(connects[0], connects[1]);
    EXPECT_EQ(connects[1], newest.get());
}

}  // namespace
