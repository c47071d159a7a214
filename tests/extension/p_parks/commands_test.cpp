// The application's commands: their answers without a running session, what they do to a session at
// the test server, the two that touch the provider's buffered state, and retirement of a parked
// provider.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>

#include "tests/extension/p_parks/parks_support.hpp"

namespace p_parks {
namespace {

using namespace std::chrono_literals;
using provider_test::eventually;

// Calls a handler directly and returns its one reply (a second reply fails the test).
Result direct(const std::function<void(XPCServiceDelegate::Reply)>& call)
{
    auto replies = std::make_shared<std::atomic<int>>(0);
    auto result = std::make_shared<std::promise<Result>>();
    auto future = result->get_future();
    call([replies, result](Result r) {
        if (replies->fetch_add(1) == 0)
            result->set_value(std::move(r));
        else
            ADD_FAILURE() << "a second reply";
    });
    EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
    return future.get();
}

class CommandsTest : public ParksFixture {
protected:
    // Every command but the credential retry, in table order, with their answers.
    std::vector<std::string> sessionCommands(SystemTunnelProvider& p)
    {
        auto& s = *service;
        const auto appControl = std::make_shared<CRVNAppControlCommand>();
        appControl->protocol = "dpc1";
        appControl->message = "posture-message-secret";
        const auto challenge = std::make_shared<CRVNChallengeResponseCommand>();
        challenge->response = "challenge-response-secret";
        secrets.insert(secrets.end(), {"posture-message-secret", "challenge-response-secret"});
        const std::function<void(XPCServiceDelegate::Reply)> calls[] = {
            [&](auto r) { p.connectWithCommand(s, std::make_shared<CRVNConnectCommand>(), r); },
            [&](auto r) { p.reconnectWithCommand(s, std::make_shared<CRVNReconnectCommand>(), r); },
            [&](auto r) { p.pauseWithReply(s, r); },
            [&](auto r) { p.resumeWithReply(s, r); },
            [&](auto r) { p.sendAppControl(s, appControl, r); },
            [&](auto r) { p.sendChallengeResponse(s, challenge, r); },
        };
        std::vector<std::string> answers;
        for (const auto& call : calls)
            answers.push_back(failure(direct(call)));
        return answers;
    }
    Result credentials(SystemTunnelProvider& p, const std::string& password)
    {
        auto c = std::make_shared<CRVNProvideCredsCommand>();
        c->username = "ann";
        c->password = password;
        secrets.push_back(password);
        return direct([&](auto r) { p.provideCredentials(*service, c, r); });
    }
    // Parked once it both waits for credentials and holds its request for the application: the provider
    // sets the two one after the other on its own thread.
    std::shared_ptr<SystemTunnelProvider> parkedForPassword()
    {
        auto p = start(configuration(""), bodyOptions(passwordProfile()));
        EXPECT_TRUE(eventually([&] { return Access::awaitingCredentials(*p) && Access::hasPendingCredentialsRequest(*p); }));
        return p;
    }
};

TEST_F(CommandsTest, WithoutASessionEachCommandAnswersItsFailure)
{
    const std::vector<std::string> noClient{"tunnel not started", "not connected", "not connected",
                                            "not connected",      "not connected", "not connected"};

    // Refused at the user gate: the start ended before it made the system interface.
    sandbox.consoleUser().set(4242, "other");
    auto refused = start(configuration("", fd::Dictionary{{"owningUid", 1000}}), bodyOptions(passwordProfile()));
    ASSERT_TRUE(completes(*refused));
    EXPECT_EQ(sessionCommands(*refused), noClient);
    EXPECT_EQ(failure(credentials(*refused, "before-start-secret")), "tunnel not started");
    agentConsole();

    // Parked for a password: no core client, but the credential retry is what it waits for.
    auto parked = parkedForPassword();
    EXPECT_EQ(sessionCommands(*parked), noClient);
    // The park marks itself awaiting before it buffers the request for the application.
    EXPECT_TRUE(eventually([&] { return Access::hasPendingCredentialsRequest(*parked); }));

    // After a disconnect: the session is torn down; a request buffered for the application is cleared
    // even though the retry is refused.
    EXPECT_TRUE(succeeded(direct([&](auto r) { parked->disconnectWithReply(*service, r); })));
    ASSERT_TRUE(eventually([&] { return cancelled(*parked); }));
    EXPECT_EQ(failure(credentials(*parked, "after-disconnect-secret")), "tunnel stopped");
    EXPECT_FALSE(Access::hasPendingCredentialsRequest(*parked));
    EXPECT_FALSE(Access::awaitingCredentials(*parked));
    EXPECT_EQ(sessionCommands(*parked), noClient);
}

TEST_F(CommandsTest, DismissRepliesBeforeTheMainQueueClearsTheLastEvent)
{
    auto p = parkedForPassword();
    Access::setLastEvent(*p, CRVNEvent::eventWithState(CRVNConnectionStateFailed, nullptr));
    std::promise<void> release;
    platform::dispatch::mainQueue()->async([f = release.get_future().share()] { f.wait(); });
    EXPECT_TRUE(succeeded(direct([&](auto r) { p->dismissLastEventWithReply(*service, r); })));
    release.set_value();
    drainMainQueue();
    EXPECT_FALSE(Access::hasLastEvent(*p));
}

TEST_F(CommandsTest, AckOptionsProcessedTouchesOnlyItsOwnProfile)
{
    auto p = start(configuration("p1"));  // no agent: it waits in EndpointWait
    ASSERT_TRUE(eventually([&] { return Access::endpointPending(*p); }));
    auto options = CRVNEvent::eventWithInfoEvent(std::make_shared<CRVNInfoEvent>());
    options->profileId = "p1";
    Access::setPendingOptions(*p, options);

    struct Case {
        const char* profile;
        bool scripts;
        bool expectScripts;
        bool expectPendingOptions;
    };
    for (const Case& c : {Case{"p2", true, false, true}, Case{"p1", true, true, false}, Case{"p1", false, false, false}}) {
        SCOPED_TRACE(std::string(c.profile) + (c.scripts ? " with scripts" : " without"));
        EXPECT_TRUE(succeeded(direct([&](auto r) { p->ackOptionsProcessedForProfile(*service, c.profile, c.scripts, r); })));
        EXPECT_EQ(p->sessionHasDisconnectScripts(), c.expectScripts);
        EXPECT_EQ(Access::hasPendingOptions(*p), c.expectPendingOptions);
    }
}

TEST_F(CommandsTest, RetirementOfAParkedProviderFailsItsStartWith1007AndCancels)
{
    auto p = parkedForPassword();
    p->retireSupersededByProfile("p2");
    ASSERT_TRUE(completes(*p));
    const auto error = completion(*p)->error;
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 1007);
    EXPECT_EQ(error->description, "Superseded by another VPN configuration");
    ASSERT_TRUE(eventually([&] { return cancelled(*p); }));
    EXPECT_FALSE(anyPark(*p));
    const auto cancels = sandbox.host().cancels();
    ASSERT_TRUE(cancels.back().error);
    EXPECT_EQ(cancels.back().error->code, 1007);
}

// At the test server: every command reaches the running session's core.
TEST_F(CommandsTest, CommandsReachTheRunningSession)
{
    corvane::peer::PeerOptions options;
    options.auth_user = "ann";
    options.auth_password = "session-password-secret";
    secrets.push_back("session-password-secret");
    peer.emplace(options);
    const auto port = peer->start();
    connectApp();
    auto p = start(configuration(""), bodyOptions(profileText(port, "auth-user-pass\n"),
                                                  fd::Dictionary{{"crvn_username", "ann"},
                                                                 {"crvn_password", "session-password-secret"}}));
    ASSERT_TRUE(completes(*p));
    EXPECT_FALSE(completion(*p)->error);
    const auto states = [&] {
        std::vector<std::int64_t> s;
        for (const auto& e : app->events())
            if (e->eventType == CRVNEventTypeState)
                s.push_back(e->connectionState);
        return s;
    };
    const auto saw = [&](std::int64_t state) {
        return eventually([&] {
            const auto s = states();
            return std::find(s.begin(), s.end(), state) != s.end();
        });
    };

    // An immediate reconnect: a second session at the server.
    EXPECT_TRUE(succeeded(command([](CRVNCommandProtocol& a, auto r) { a.connectWithCommand(std::make_shared<CRVNConnectCommand>(), r); })));
    EXPECT_TRUE(peer->wait_until([](const auto& record) { return record.sessions >= 2; }));

    EXPECT_TRUE(succeeded(command([](CRVNCommandProtocol& a, auto r) { a.pauseWithReply(r); })));
    EXPECT_TRUE(saw(CRVNConnectionStatePause));
    EXPECT_TRUE(succeeded(command([](CRVNCommandProtocol& a, auto r) { a.resumeWithReply(r); })));
    EXPECT_TRUE(saw(CRVNConnectionStateResume));

    // The challenge response and the application-control message go to the server as control text.
    const auto before = peer->record().control_messages.size();
    auto challenge = std::make_shared<CRVNChallengeResponseCommand>();
    challenge->response = "challenge-response-secret";
    secrets.push_back("challenge-response-secret");
    EXPECT_TRUE(succeeded(command([&](CRVNCommandProtocol& a, auto r) { a.sendChallengeResponse(challenge, r); })));
    EXPECT_TRUE(peer->wait_until([&](const auto& record) { return record.control_messages.size() > before; }));
    auto appControl = std::make_shared<CRVNAppControlCommand>();
    appControl->protocol = "dpc1";
    appControl->message = "{\"posture\":\"app-control-secret\"}";
    secrets.push_back("app-control-secret");
    EXPECT_TRUE(succeeded(command([&](CRVNCommandProtocol& a, auto r) { a.sendAppControl(appControl, r); })));

    auto reconnect = std::make_shared<CRVNReconnectCommand>();
    reconnect->timeoutSeconds = 0;
    const auto sessions = peer->record().sessions;
    EXPECT_TRUE(succeeded(command([&](CRVNCommandProtocol& a, auto r) { a.reconnectWithCommand(reconnect, r); })));
    EXPECT_TRUE(peer->wait_until([&](const auto& record) { return record.sessions > sessions; }));
    EXPECT_TRUE(sandbox.log().contains("[XPC] appControl proto=dpc1 msg=<private>"));
    EXPECT_TRUE(sandbox.log().contains("[XPC] challengeResponse post_cc_msg len=25"));
}

}  // namespace
}  // namespace p_parks
