// The extension's XPC service in one process: the test plays the application, the agent and unsigned
// code through connections with session labels, on the sandbox's manual clock.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "extension/ipc/xpc_service.hpp"
#include "ipc_test_support.hpp"
#include "platform/dispatch/queue.hpp"
#include "platform/foundation/notification_center.hpp"
#include "platform/testing/sandbox.hpp"
#include "platform/xpc/constants.hpp"
#include "shared/code_requirement.hpp"
#include "tests/support/recording_user_agent.hpp"

// A protocol that sends the wrong command class under the connect selector. Its types are named outside
// the anonymous namespace: the XPC templates instantiated for it would otherwise hold types of internal
// linkage in a unity build's shared translation unit.
namespace xpc_service_test {

namespace xpc = platform::xpc;
using Reply = CRVNCommandProtocol::Reply;

// Takes a CRVNReconnectCommand where the service's own protocol takes a CRVNConnectCommand. Calls
// on it go out under the same selector, so the service meets an argument of a class it doesn't
// accept in that place.
class WrongCommands {
public:
    virtual ~WrongCommands() = default;
    virtual void connectWithCommand(std::shared_ptr<CRVNReconnectCommand> command, Reply reply) = 0;
};

class WrongCommandsProxy final : public xpc::Proxy<WrongCommands> {
public:
    using Proxy::Proxy;
    void connectWithCommand(std::shared_ptr<CRVNReconnectCommand> command, Reply reply) override
    {
        call<&WrongCommands::connectWithCommand>(std::move(command), std::move(reply));
    }
};

// The pointer is unnamed and unused: its type alone picks this overload for WrongCommands. The
// static is built on the first call, once even if threads race for it, and the returned reference
// stays valid until the program exits.
const xpc::Protocol& xpcProtocol(WrongCommands*)
{
    static const auto protocol = xpc::Protocol::make<WrongCommands, WrongCommandsProxy>({
        xpc::method<&WrongCommands::connectWithCommand>("connectWithCommand:reply:"),
    });
    return protocol;
}

}  // namespace xpc_service_test

namespace {

using namespace ipc_test;
using xpc_service_test::WrongCommands;
namespace fd = platform::foundation;
namespace xpc = platform::xpc;
using Result = std::shared_ptr<CRVNCommandResult>;
using Reply = CRVNCommandProtocol::Reply;

// Session labels let one process dial under several signing identities. The fixture registers an
// identity for the first two; kUnsignedLabel is left without one, and that is what makes its
// connections unsigned.
constexpr std::uint32_t kAppLabel = 7;
constexpr std::uint32_t kAgentLabel = 8;
constexpr std::uint32_t kUnsignedLabel = 9;

class XPCServiceTest : public ::testing::Test {
protected:
    XPCServiceTest()
    {
        const std::string team(crvn_shared::kTeamId);
        sandbox.codeSigning().setIdentity(kAppLabel, team, std::string(crvn_shared::kAppIdentifier));
        sandbox.codeSigning().setIdentity(kAgentLabel, team, std::string(crvn_shared::kAgentIdentifier));
        // Connections made here carry this process's own uid. Tests leave that as it is and move
        // the console instead: euid + 1 makes the peer another user, clear() leaves nobody at the
        // console.
        sandbox.consoleUser().set(::geteuid(), "tester");
        XPCService::Options options;
        options.requestCoreLogFlush = [this] { ++flushes; };
        service = XPCService::create(options);
        service->setDelegate(delegate);
    }
    // Members are destroyed in reverse order, so errors and mutex go before clients. The clients'
    // error handlers use both, so the connections have to be ended here, while the fixture is
    // still whole.
    ~XPCServiceTest() override { invalidateAll(*service, clients); }

    // Returns a connection that isn't resumed yet: the caller sets its interfaces first and then
    // resumes it. Connections are kept in dialling order, which tests rely on when they take
    // clients.front() as the first peer and clients.back() as the latest.
    std::shared_ptr<xpc::Connection> dial(std::uint32_t label)
    {
        xpc::Connection::Options options;
        options.flags = xpc::kConnectionPrivileged;
        options.testSessionLabel = label;
        auto connection = xpc::Connection::create(kExtensionServiceName, options);
        clients.push_back(connection);
        return connection;
    }

    // The application's command proxy; `app` (may be null) receives events. Failed calls land in `errors`.
    std::shared_ptr<CRVNCommandProtocol> dialApp(std::shared_ptr<RecordingApp> app = nullptr,
                                                 std::uint32_t label = kAppLabel)
    {
        auto connection = dial(label);
        connection->setRemoteObjectInterface(commandInterface());
        if (app) {
            connection->setExportedInterface(eventInterface());
            connection->setExportedObject<CRVNEventProtocol>(app);
        }
        connection->resume();
        return connection->remoteObjectProxyWithErrorHandler<CRVNCommandProtocol>(errorHandler());
    }

    // An agent that dials and registers; its connection.
    std::shared_ptr<xpc::Connection> dialAgent(std::shared_ptr<corvane::test::RecordingUserAgent> agent)
    {
        auto connection = dial(kAgentLabel);
        connection->setRemoteObjectInterface(xpc::Interface::of<CRVNAgentLinkProtocol>());
        connection->setExportedInterface(xpc::Interface::of<CRVNUserAgentXPC>());
        connection->setExportedObject<CRVNUserAgentXPC>(agent);
        connection->resume();
        auto link = connection->remoteObjectProxyWithErrorHandler<CRVNAgentLinkProtocol>(errorHandler());
        // Blocks until the service has answered the registration, so callers can check
        // userAgentConnection(), the ready count and the flush count at once, without polling.
        await<>([&](std::function<void()> reply) { link->registerUserAgentWithReply(reply); });
        return connection;
    }

    // Handlers may run on another thread than the test, hence the lock here and the copy that
    // callErrors() returns. The handler captures this, so it must not run after the fixture is
    // gone.
    std::function<void(const fd::Error&)> errorHandler()
    {
        return [this](const fd::Error& e) {
            std::lock_guard<std::mutex> g(mutex);
            errors.push_back(e.code);
        };
    }
    std::vector<std::int64_t> callErrors()
    {
        std::lock_guard<std::mutex> g(mutex);
        return errors;
    }

    // Gives "(nil)" for no result, "ok (nil)" for a success without a message and "failed connect
    // work" for a failure with that message.
    static std::string describe(const Result& r)
    {
        if (!r)
            return "(nil)";
        return std::string(r->success ? "ok" : "failed") + " " + RecordingDelegate::text(r->errorMessage);
    }
    // Waits for the reply, so it suits calls that are answered. A call on a refused connection
    // ends in the error handler without a reply, and tests of those poll callErrors() instead.
    std::string command(const std::function<void(Reply)>& call)
    {
        return describe(std::get<0>(await<Result>(call)));
    }

    bool logged(const std::string& text) { return sandbox.log().contains(text); }

    platform::testing::Sandbox sandbox;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::atomic<int> flushes{0};
    std::shared_ptr<XPCService> service;
    std::vector<std::shared_ptr<xpc::Connection>> clients;
    std::mutex mutex;
    std::vector<std::int64_t> errors;
};

TEST_F(XPCServiceTest, CommandsReachTheDelegateWithTheirFieldsAndItsReplyComesBack)
{
    auto app = dialApp();
    auto creds = std::make_shared<CRVNProvideCredsCommand>();
    // Three of the seven fields the delegate prints are set. The expected text shows the others as
    // (nil), with the proxy password in fifth place, so swapped fields would be noticed.
    creds->username = "alice";
    creds->password = "s3cret";
    creds->proxyPassword = "proxy-s3cret";
    auto control = std::make_shared<CRVNAppControlCommand>();
    control->protocol = "com.example";
    control->message = "hi";
    auto challenge = std::make_shared<CRVNChallengeResponseCommand>();
    challenge->response = "424242";

    struct Case {
        std::function<void(Reply)> call;
        std::string expected;
    };
    const Case cases[] = {
        {[&](Reply r) { app->connectWithCommand(std::make_shared<CRVNConnectCommand>(CRVNConnectCommand{"work"}), r); },
         "connect work"},
        {[&](Reply r) { app->disconnectWithReply(r); }, "disconnect"},
        {[&](Reply r) { app->reconnectWithCommand(std::make_shared<CRVNReconnectCommand>(CRVNReconnectCommand{15}), r); },
         "reconnect 15"},
        {[&](Reply r) { app->pauseWithReply(r); }, "pause"},
        {[&](Reply r) { app->resumeWithReply(r); }, "resume"},
        {[&](Reply r) { app->sendAppControl(control, r); }, "appcontrol com.example hi"},
        {[&](Reply r) { app->sendChallengeResponse(challenge, r); }, "challenge 424242"},
        {[&](Reply r) { app->requestStateSnapshotWithReply(r); }, "snapshot"},
        {[&](Reply r) { app->provideCredentials(creds, r); }, "creds alice s3cret (nil) (nil) proxy-s3cret (nil) (nil)"},
        {[&](Reply r) { app->dismissLastEventWithReply(r); }, "dismiss"},
        {[&](Reply r) { app->ackOptionsProcessedForProfile("work", r); }, "ack work NO"},
        {[&](Reply r) { app->ackOptionsProcessedForProfile("work", true, r); }, "ack work YES"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // The recording delegate fails each command with a message that spells out the call, so
        // the text proves both directions: arguments in, reply out.
        EXPECT_EQ(command(c.call), "failed " + c.expected);
    }
    EXPECT_EQ(delegate->calls().size(), std::size(cases));
    EXPECT_EQ(delegate->appConnections(), 1);
    // Commands carry passwords: none reaches the log.
    for (const auto& record : sandbox.log().messages())
        EXPECT_EQ(record.find("s3cret"), std::string::npos) << record;
}

TEST_F(XPCServiceTest, CommandsFailWithoutADelegateForAnotherUserAndWhenTheDelegateThrows)
{
    auto app = dialApp();
    const auto snapshot = [&](Reply r) { app->requestStateSnapshotWithReply(r); };
    EXPECT_EQ(command(snapshot), "failed snapshot");

    // An exception from the delegate must not leave the caller without an answer: the service
    // turns it into "internal error". The text "provider gone" doesn't reach the application.
    delegate->answer = [](const std::string&, const Reply&) { throw std::runtime_error("provider gone"); };
    EXPECT_EQ(command(snapshot), "failed internal error");
    // Here the reply has gone out before the throw. The first answer stands, and the exception
    // doesn't replace it with "internal error".
    delegate->answer = [](const std::string&, const Reply& reply) {
        reply(CRVNCommandResult::successResult());
        throw std::runtime_error("after the reply");
    };
    EXPECT_EQ(command(snapshot), "ok (nil)");
    EXPECT_TRUE(callErrors().empty());

    // An application may ask for the state at any rate: its requests get a line a minute, with a count.
    const auto snapshotLines = [&] {
        const auto lines = sandbox.log().messages();
        return std::count_if(lines.begin(), lines.end(),
                             [](const std::string& line) { return line.find("requestStateSnapshot") != std::string::npos; });
    };
    EXPECT_EQ(snapshotLines(), 1);
    sandbox.clock().advance(std::chrono::minutes(1));
    // The fourth request is the first after the minute is up. The first had written a line and the
    // next two were counted in silence; this line counts itself with those two, 2 + 1 = 3.
    EXPECT_EQ(command(snapshot), "ok (nil)");
    EXPECT_TRUE(logged("[XPC] requestStateSnapshot (3 requests since the last such line)"))
        << testing::PrintToString(sandbox.log().messages());

    service->setDelegate({});
    EXPECT_EQ(command(snapshot), "failed no active tunnel");

    // The delegate is put back so that the refusal can come from the user check alone. The
    // connection was admitted earlier, so this check belongs to the command and not to admission.
    service->setDelegate(delegate);
    sandbox.consoleUser().set(::geteuid() + 1, "someone");
    EXPECT_EQ(command(snapshot), "failed peer not console user");
    EXPECT_TRUE(logged("[XPC] rejecting command: peer UID != console UID"));
    // The four calls are the default answer, the two that threw and the one after the minute. The
    // request without a delegate and the one from another user added none.
    EXPECT_EQ(delegate->calls().size(), 4u);
}

TEST_F(XPCServiceTest, AClassOutsideTheArgumentsSetIsRefusedBeforeTheDelegate)
{
    dialApp();  // wires the connection before the raw call below
    auto connection = dial(kAppLabel);
    connection->setRemoteObjectInterface(xpc::Interface::of<WrongCommands>());
    connection->resume();
    auto wrong = connection->remoteObjectProxyWithErrorHandler<WrongCommands>(errorHandler());
    // The reply block fails the test if it runs: the refusal has to come back as a failed call,
    // not as a command result.
    wrong->connectWithCommand(std::make_shared<CRVNReconnectCommand>(CRVNReconnectCommand{5}),
                              [](Result) { ADD_FAILURE() << "answered"; });
    ASSERT_TRUE(eventually([&] { return !callErrors().empty(); }));
    EXPECT_EQ(callErrors(), std::vector<std::int64_t>{xpc::kConnectionReplyInvalid});
    EXPECT_TRUE(delegate->calls().empty());
}

// Each refusal below is a minute after the last: a user's refusals get one line a minute (the next
// says how many there were), and this process is one user.
TEST_F(XPCServiceTest, PeersOfAnotherUserOrUnsignedAreRefused)
{
    auto unsignedApp = dialApp(nullptr, kUnsignedLabel);
    // The service refuses the connection, but the client learns of it through the error handler of
    // a pending call; that is why a command is sent at all.
    unsignedApp->pauseWithReply([](Result) { ADD_FAILURE() << "unsigned peer answered"; });
    ASSERT_TRUE(eventually([&] { return callErrors().size() == 1; }));
    EXPECT_TRUE(logged("matches neither app nor agent DR")) << testing::PrintToString(sandbox.log().messages());
    auto again = dialApp(nullptr, kUnsignedLabel);
    again->pauseWithReply([](Result) { ADD_FAILURE() << "unsigned peer answered"; });
    ASSERT_TRUE(eventually([&] { return callErrors().size() == 2; }));
    sandbox.clock().advance(std::chrono::minutes(1));

    const uid_t other = ::geteuid() + 1;
    sandbox.consoleUser().set(other, "someone");
    auto app = dialApp();
    app->pauseWithReply([](Result) { ADD_FAILURE() << "peer of another user answered"; });
    ASSERT_TRUE(eventually([&] { return callErrors().size() == 3; }));
    // Two refusals since the last line: the second unsigned peer, which got no line of its own,
    // and this one. They share one count although the reasons differ, because it is kept per user.
    EXPECT_TRUE(logged("[XPC] rejecting connection: peerUID=" + std::to_string(::geteuid()) +
                       " consoleUID=" + std::to_string(other) + " (2 refusals of this user since its last such line)"))
        << testing::PrintToString(sandbox.log().messages());
    sandbox.clock().advance(std::chrono::minutes(1));

    sandbox.consoleUser().clear();
    auto nobody = dialApp();
    nobody->pauseWithReply([](Result) { ADD_FAILURE() << "answered with nobody at the console"; });
    ASSERT_TRUE(eventually([&] { return callErrors().size() == 4; }));
    // With nobody at the console the uid is logged as 4294967295, which is uid_t(-1) or 2^32 - 1.
    // A new connection is refused in that state, while an agent admitted earlier keeps serving, as
    // the agent test below shows.
    EXPECT_TRUE(logged("consoleUID=4294967295"));
    EXPECT_TRUE(delegate->calls().empty());
}

// The application run many times holds a bounded number of connections: past the cap a new one is
// refused (and said), until one of those open ends.
TEST_F(XPCServiceTest, ApplicationConnectionsAreCapped)
{
    // The returned lambda holds the proxy by value, so the proxy lives until command() has its
    // reply. The connection outlives it in clients and goes on counting towards the cap.
    const auto snapshot = [](const std::shared_ptr<CRVNCommandProtocol>& app) {
        return [app](Reply r) { app->requestStateSnapshotWithReply(r); };
    };
    for (std::size_t i = 0; i < kMaxAppConnections; ++i)
        ASSERT_EQ(command(snapshot(dialApp())), "failed snapshot") << i;
    auto beyond = dialApp();
    beyond->requestStateSnapshotWithReply([](Result) { ADD_FAILURE() << "a connection past the cap answered"; });
    ASSERT_TRUE(eventually([&] { return callErrors().size() == 1; }));
    EXPECT_TRUE(logged("[XPC] rejecting app connection pid=" + std::to_string(::getpid()) + " \xe2\x80\x94 " +
                       std::to_string(kMaxAppConnections) + " app connections are open already"))
        << testing::PrintToString(sandbox.log().messages());

    // Ends the oldest connection from the client's side. The place is free once the service has
    // handled that, so the test waits for its log line before it dials again.
    clients.front()->invalidate();
    EXPECT_TRUE(eventually([&] { return logged("[XPC] app connection invalidated"); }));
    EXPECT_EQ(command(snapshot(dialApp())), "failed snapshot");
}

TEST_F(XPCServiceTest, EventsGoToTheNewestApplicationAndAreAcknowledgedOnceOnTheMainQueue)
{
    std::mutex ackMutex;
    std::vector<std::pair<std::string, bool>> acks;
    std::atomic<bool> offMain{false};
    // Makes a named acknowledgement handler. It notes whether it ran off the main queue and
    // records the answer under the lock, as it may run on another thread than the test; name is
    // copied because the handler outlives this call.
    const auto ack = [&](std::string name) {
        return [&, name](bool delivered) {
            if (!platform::dispatch::mainQueue()->isCurrent())
                offMain = true;
            std::lock_guard<std::mutex> g(ackMutex);
            acks.emplace_back(name, delivered);
        };
    };
    const auto ackCount = [&] {
        std::lock_guard<std::mutex> g(ackMutex);
        return acks.size();
    };

    // Nobody connected: a state event is logged as dropped, a statistics event is not.
    service->sendEvent(CRVNEvent::eventWithState(CRVNConnectionStateConnected, nullptr), nullptr, ack("none-state"));
    service->sendEvent(CRVNEvent::eventWithStats(std::make_shared<CRVNStats>()), nullptr, ack("none-stats"));
    ASSERT_TRUE(eventually([&] { return ackCount() == 2; }));
    EXPECT_TRUE(logged("[XPC] event dropped \xe2\x80\x94 no app connection (type=0 connState=6)"));
    EXPECT_FALSE(logged("(type=1"));

    auto first = std::make_shared<RecordingApp>();
    // The command is there for its reply: once it is answered, the service has taken on this
    // connection and events can be sent to it. The init-capture keeps the proxy for the length of
    // the call.
    command([&, proxy = dialApp(first)](Reply r) { proxy->requestStateSnapshotWithReply(r); });
    EXPECT_NE(service->appProxy(), nullptr);
    auto event = CRVNEvent::eventWithError(std::make_shared<CRVNErrorEvent>(CRVNErrorEvent{"AUTH_FAILED", "bad"}));
    event->profileId = "work";
    service->sendEvent(event, nullptr, ack("first"));
    ASSERT_TRUE(first->waitForEvents(1));
    EXPECT_EQ(first->events()[0]->errorEvent->errorCode, "AUTH_FAILED");
    EXPECT_EQ(first->events()[0]->profileId, "work");
    // The application records an event before it answers; the answer is what acknowledges it, so it
    // must be back before the application goes.
    ASSERT_TRUE(eventually([&] { return ackCount() == 3; }));

    // A provider that is no longer current sends nothing.
    const auto* current = reinterpret_cast<const platform::ne::PacketTunnelProvider*>(0x1000);
    const auto* stale = reinterpret_cast<const platform::ne::PacketTunnelProvider*>(0x2000);
    // The check compares pointers and doesn't look behind them, which is why two made-up addresses
    // will do. The stale provider's event is still acknowledged, with NO, so its sender isn't left
    // waiting.
    service->setCurrentProviderCheck([current](const platform::ne::PacketTunnelProvider* p) { return p == current; });
    service->sendEvent(CRVNEvent::eventWithInfoEvent(std::make_shared<CRVNInfoEvent>()), stale, ack("stale"));

    // A second application takes over; the first one's end leaves it in place.
    auto second = std::make_shared<RecordingApp>();
    command([&, proxy = dialApp(second)](Reply r) { proxy->requestStateSnapshotWithReply(r); });
    clients.front()->invalidate();  // the first application's connection
    ASSERT_TRUE(eventually([&] { return logged("[XPC] app connection invalidated"); }));
    service->sendEvent(CRVNEvent::eventWithStats(std::make_shared<CRVNStats>()), current, ack("second"));
    ASSERT_TRUE(second->waitForEvents(1));
    ASSERT_TRUE(eventually([&] { return ackCount() == 5; }));
    // The five expected answers are in. Settling lets work that is still queued finish, so that a
    // surplus acknowledgement would be in acks before the comparison.
    sandbox.clock().settle();

    std::lock_guard<std::mutex> g(ackMutex);
    const std::vector<std::pair<std::string, bool>> expected = {
        {"none-state", false}, {"none-stats", false}, {"first", true}, {"stale", false}, {"second", true}};
    auto sorted = acks;
    std::sort(sorted.begin(), sorted.end());
    auto want = expected;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(sorted, want);
    EXPECT_FALSE(offMain.load());
    EXPECT_EQ(first->events().size(), 1u);
    EXPECT_EQ(second->events()[0]->eventType, CRVNEventTypeStats);
}

// Events an application leaves unanswered are acknowledged "no" once each when its connection ends,
// and logged by the first failure and one count; past kMaxUnacknowledgedEvents the service closes the
// connection itself, said once, rather than keep them all.
TEST_F(XPCServiceTest, EventsAnApplicationLeavesUnansweredAreAcknowledgedNoAndLoggedOnce)
{
    struct Case {
        std::size_t events;
        bool closedByTheService;
    };
    const Case cases[] = {{1, false}, {kMaxUnacknowledgedEvents + 5, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.events);
        sandbox.log().clear();
        auto app = std::make_shared<RecordingApp>(/*hold=*/true);
        command([&, proxy = dialApp(app)](Reply r) { proxy->requestStateSnapshotWithReply(r); });
        std::atomic<std::size_t> yes{0}, no{0};
        for (std::size_t i = 0; i < c.events; ++i)
            service->sendEvent(CRVNEvent::eventWithState(CRVNConnectionStateConnecting, nullptr), nullptr,
                               [&](bool delivered) { ++(delivered ? yes : no); });
        // The most that can reach the application. In the second round five events exceed the
        // limit; they are acknowledged NO like the rest, so the wait below is for c.events and not
        // for sent.
        const std::size_t sent = std::min(c.events, kMaxUnacknowledgedEvents);
        if (!c.closedByTheService) {
            // Invalidating before the event has arrived would test a lost event instead of an
            // unanswered one.
            ASSERT_TRUE(app->waitForEvents(sent));
            clients.back()->invalidate();
        }
        ASSERT_TRUE(eventually([&] { return no.load() == c.events; }));
        ASSERT_TRUE(eventually([&] { return logged("[XPC] app connection invalidated"); }));
        sandbox.clock().settle();
        EXPECT_EQ(yes.load(), 0u);
        // At most, not exactly: the service may close the connection while sent events are still
        // on their way.
        EXPECT_LE(app->events().size(), sent);

        std::size_t closing = 0, failures = 0;
        for (const auto& line : sandbox.log().messages()) {
            closing += line.find("[XPC] closing app connection pid=") != std::string::npos;
            failures += line.find("[XPC] app proxy error: ") != std::string::npos;
        }
        EXPECT_EQ(closing, c.closedByTheService ? 1u : 0u);
        // One failed event gives one line. With more, the first failure is logged and one further
        // line carries the count of the others, hence 2.
        EXPECT_EQ(failures, sent > 1 ? 2u : 1u) << testing::PrintToString(sandbox.log().messages());
        if (c.closedByTheService) {
            EXPECT_TRUE(logged(" \xe2\x80\x94 it left " + std::to_string(kMaxUnacknowledgedEvents) +
                               " events unacknowledged"));
            // The count may take in a call of the connection's own beside the events (the state it is
            // given when it comes), depending on when that one fails.
            EXPECT_TRUE(logged(" more failed calls on this connection (only the first is logged)"));
        }
    }
}

TEST_F(XPCServiceTest, ANewAgentReplacesTheOldOneWithoutItsHandlersAndIsHandedToItsOwner)
{
    std::atomic<int> ready{0};
    auto& center = fd::NotificationCenter::defaultCenter();
    const auto token = center.addObserver(kUserAgentEndpointReadyNotification, service.get(),
                                          [&](const fd::Notification&) { ++ready; });
    auto first = dialAgent(std::make_shared<corvane::test::RecordingUserAgent>());
    ASSERT_NE(service->userAgentConnection(), nullptr);
    EXPECT_EQ(ready.load(), 1);
    EXPECT_EQ(flushes.load(), 1);
    EXPECT_TRUE(logged("[Creds] agent reverse-dial connection adopted"));
    const auto adopted = service->userAgentConnection();

    auto second = dialAgent(std::make_shared<corvane::test::RecordingUserAgent>());
    EXPECT_EQ(ready.load(), 2);
    EXPECT_EQ(flushes.load(), 2);
    EXPECT_NE(service->userAgentConnection(), adopted);
    EXPECT_TRUE(logged("[Creds] replaced prior agent connection"));
    // The absence of a line proves something only after pending work has run, so a late
    // invalidation of the replaced connection gets its chance first.
    sandbox.clock().settle();
    EXPECT_FALSE(logged("[Creds] agent connection invalidated"));
    center.removeObserver(token);

    const auto agent = service->userAgentConnection();
    EXPECT_EQ(service->ownerValidatedUserAgentConnection(::geteuid()), agent);
    EXPECT_EQ(service->ownerValidatedUserAgentConnection(::geteuid() + 1), nullptr);
    EXPECT_EQ(service->ownerValidatedUserAgentConnection(kNoUser), nullptr);

    // The console decides whether the agent may serve: nobody (kept, as admitted), the login window
    // (withheld, kept), the agent's own user, another user (dropped).
    sandbox.consoleUser().clear();
    EXPECT_EQ(service->consoleValidatedUserAgentConnection(), agent);
    sandbox.consoleUser().set(0, "loginwindow");
    EXPECT_EQ(service->consoleValidatedUserAgentConnection(), nullptr);
    EXPECT_TRUE(logged("[Creds] console in transition (uid 0) \xe2\x80\x94 withholding agent channel without dropping it"));
    EXPECT_EQ(service->userAgentConnection(), agent);
    // As root the agent's own uid is 0, the same as the login window's, so this step would
    // contradict the one before it.
    if (::geteuid() != 0) {
        sandbox.consoleUser().set(::geteuid(), "tester");
        EXPECT_EQ(service->consoleValidatedUserAgentConnection(), agent);
    }
    sandbox.consoleUser().set(::geteuid() + 1, "someone");
    EXPECT_EQ(service->consoleValidatedUserAgentConnection(), nullptr);
    EXPECT_TRUE(logged("[Creds] dropping agent connection \xe2\x80\x94 console is a different user: peerUID=" +
                       std::to_string(::geteuid()) + " consoleUID=" + std::to_string(::geteuid() + 1)));
    EXPECT_EQ(service->userAgentConnection(), nullptr);
}

TEST_F(XPCServiceTest, WaitingForAReplacementAgentEndsAtExactlyItsDeadline)
{
    dialAgent(std::make_shared<corvane::test::RecordingUserAgent>());
    const auto current = service->userAgentConnection();
    // Already another connection than the previous one: at once.
    EXPECT_EQ(service->waitForUserAgentConnectionReplacing(nullptr, 5), current);

    // The waits run as blocks of a queue, so that the manual clock knows when they park.
    const auto queue = platform::dispatch::Queue::createSerial("test.wait");
    std::atomic<bool> done{false};
    std::shared_ptr<xpc::Connection> result;
    queue->async([&] {
        // result is written before done is set, so the test thread, once it sees done, may read
        // result without a lock.
        result = service->waitForUserAgentConnectionReplacing(current, 5);
        done = true;
    });
    // The wait has to be parked before time moves. If the clock advanced first, the deadline would
    // be reckoned from a later start, and 4999 + 1 ms would no longer add up to the 5 s.
    sandbox.clock().settle();
    sandbox.clock().advance(std::chrono::milliseconds(4999));
    EXPECT_FALSE(done.load());
    sandbox.clock().advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    // A timeout returns the connection still in place, not null, so a caller tells the two
    // outcomes apart by comparing with the one it passed in.
    EXPECT_EQ(result, current);

    // A new agent during the wait ends it with that agent.
    done = false;
    queue->async([&] {
        result = service->waitForUserAgentConnectionReplacing(current, 5);
        done = true;
    });
    sandbox.clock().settle();
    // The clock stands still here, so it is the new adoption that ends the wait and not the
    // deadline.
    dialAgent(std::make_shared<corvane::test::RecordingUserAgent>());
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    EXPECT_NE(result, current);
    EXPECT_EQ(result, service->userAgentConnection());
}

}  // namespace
