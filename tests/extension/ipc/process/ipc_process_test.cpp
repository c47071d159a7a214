// The extension's XPC service with real peers: this program hosts the service (and a core log tee
// wired to it) at the production paths, and copies of ipc_test_peer dial it as the application, as the
// agent or unsigned, running as the console user U or as another user V.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/corvane/foundation/hex.hpp"
#include "extension/ipc/core_log_tee.hpp"
#include "extension/ipc/xpc_service.hpp"
#include "extension/tun/tunnel_log.hpp"
#include "platform/dispatch/queue.hpp"
#include "platform/foundation/notification_center.hpp"
#include "platform/log/sink.hpp"
#include "platform/testing/capture_sink.hpp"
#include "tests/extension/ipc/ipc_test_support.hpp"
#include "tests/support/agent_harness.hpp"
#include "tests/support/signed_programs.hpp"
#include "tests/support/coded_archive.hpp"

namespace {

using corvane::test::AgentHarness;
using Client = AgentHarness::Client;
using ipc_test::eventually;
using ipc_test::RecordingDelegate;
constexpr uid_t U = AgentHarness::kUid;
constexpr uid_t V = AgentHarness::kOtherUid;

// Renders the event's archive in the form the peer prints after "event ", so comparing the two
// strings compares the whole encoded event and not a few chosen fields.
std::string hexOf(const CRVNEvent& event)
{
    const auto bytes = corvane::test::archiveOf(event);
    return corvane::render_hex(bytes.data(), bytes.size());
}

class IpcProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const auto reason = AgentHarness::unavailable())
            GTEST_SKIP() << "skipped: " << *reason;
        harness.emplace(corvane::test::ourPrograms({}, CRVN_IPC_PEER, true));
        previousSink = platform::log::installSink(capture);
        // The test body blocks while it waits for peers, so the main queue runs on a thread of its
        // own; otherwise blocks sent to that queue would not run meanwhile.
        mainQueue = std::thread([] { platform::dispatch::runMainQueueUntilStopped(); });

        // Service and tee need each other: the service is created first, with a callback that
        // looks into this shared cell, and the cell is filled once the tee exists. Until then
        // lock() gives null and a flush request does nothing. Both directions hold weak pointers,
        // so neither object keeps the other alive.
        auto teeOfService = std::make_shared<std::weak_ptr<CoreLogTee>>();
        XPCService::Options options;
        options.requestCoreLogFlush = [teeOfService] {
            if (const auto t = teeOfService->lock())
                t->requestCoreLogFlush();
        };
        service = XPCService::create(options);
        service->setDelegate(delegate);
        tee = CoreLogTee::create(CoreLogTee::agentOf([weak = std::weak_ptr<XPCService>(service)] { return weak.lock(); }));
        *teeOfService = tee;
    }
    void TearDown() override
    {
        // gtest runs TearDown even after SetUp has skipped. Without a harness the service is null
        // and mainQueue was not started, so the steps below would dereference null and join a
        // thread that is not joinable.
        if (!harness)
            return;
        peers.clear();
        setCoreLogSink(nullptr);
        setTunnelLogSink(nullptr, false);
        service->listener()->invalidate();
        for (const auto& c : {service->appConnection(), service->userAgentConnection()})
            if (c)
                c->invalidate();
        // Stop before join: the thread leaves its loop once the queue is stopped, so joining first
        // would wait forever. The queue is discarded after the join, when that thread no longer
        // runs it.
        platform::dispatch::stopMainQueue();
        mainQueue.join();
        platform::dispatch::discardMainQueue();
        platform::log::installSink(previousSink);
        harness.reset();
    }

    // The reference stays valid when later peers are added: the vector holds unique_ptrs, so its
    // growth moves the pointers and not the Running objects. It ends when TearDown clears peers.
    AgentHarness::Running& start(Client who, const std::vector<std::string>& args, uid_t uid = U)
    {
        peers.push_back(harness->startClient(who, args, uid));
        return *peers.back();
    }
    std::string run(Client who, const std::vector<std::string>& args, uid_t uid = U)
    {
        const auto result = harness->runClient(who, args, uid);
        EXPECT_EQ(result.status, 0) << result.out;
        return result.out;
    }
    bool logged(const std::string& text) { return capture->contains(text); }
    std::string log() { return testing::PrintToString(capture->messages()); }

    // Sends `event` and waits for its acknowledgement.
    std::optional<bool> deliver(const std::shared_ptr<CRVNEvent>& event)
    {
        // The promise is shared with the callback, so an acknowledgement that comes after the
        // deadline still finds a live object. A promise takes one value: a second acknowledgement
        // would make set_value throw.
        auto promise = std::make_shared<std::promise<bool>>();
        auto future = promise->get_future();
        service->sendEvent(event, nullptr, [promise](bool delivered) { promise->set_value(delivered); });
        if (future.wait_for(ipc_test::kDeadline) != std::future_status::ready)
            return std::nullopt;
        return future.get();
    }

    std::optional<AgentHarness> harness;
    std::shared_ptr<platform::testing::CaptureSink> capture = std::make_shared<platform::testing::CaptureSink>();
    std::shared_ptr<platform::log::Sink> previousSink;
    std::thread mainQueue;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<XPCService> service;
    std::shared_ptr<CoreLogTee> tee;
    std::vector<std::unique_ptr<AgentHarness::Running>> peers;
};

TEST_F(IpcProcess, TheApplicationsCommandsReachTheDelegateAndItsRepliesComeBack)
{
    // The recording delegate answers with a failure whose message spells the call it got, so
    // "failed" here shows a complete round trip. Fields that were not given read (nil): a user and
    // a password leave five of them, and the argument 1 of ack2 arrives as YES.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"app", "connect", "work"}, "result failed connect work\n"},
        {{"app", "creds", "alice", "s3cret"}, "result failed creds alice s3cret (nil) (nil) (nil) (nil) (nil)\n"},
        {{"app", "ack2", "work", "1"}, "result failed ack work YES\n"},
    };
    for (const auto& [args, expected] : cases)
        EXPECT_EQ(run(Client::App, args), expected);
    service->setDelegate({});
    EXPECT_EQ(run(Client::App, {"app", "pause"}), "result failed no active tunnel\n");
    EXPECT_FALSE(logged("s3cret"));
}

TEST_F(IpcProcess, EventsOfEveryTypeArriveWholeAndAreAcknowledgedOnce)
{
    auto& app = start(Client::App, {"app", "snapshot", "--stay"});
    // The answered snapshot shows that the service has taken on this connection; an event sent
    // earlier could find no application and be dropped.
    ASSERT_TRUE(app.waitFor("result failed snapshot\n")) << app.output();

    auto info = std::make_shared<CRVNConnectionInfo>();
    info->serverIP = "198.51.100.7";
    info->vpnIP6 = "fd00::2";
    info->serverPort = 443;
    auto stats = std::make_shared<CRVNStats>();
    stats->bytesIn = 1 << 20;
    stats->speedDownload = platform::foundation::Array{platform::foundation::Value(1.5)};
    stats->connectionStarted = platform::foundation::Date(std::chrono::system_clock::time_point(std::chrono::seconds(1735689600)));
    auto challenge = std::make_shared<CRVNChallengeEvent>();
    challenge->cookie = "CRV1:R:c2Vzc2lvbg==:dXNlcg==:PIN";
    const std::shared_ptr<CRVNEvent> events[] = {
        CRVNEvent::eventWithState(CRVNConnectionStateConnected, info),
        CRVNEvent::eventWithStats(stats),
        CRVNEvent::eventWithError(std::make_shared<CRVNErrorEvent>(CRVNErrorEvent{"USER_CHANGED", "another user"})),
        CRVNEvent::eventWithChallenge(challenge),
        CRVNEvent::eventWithCredentialsRequest(std::make_shared<CRVNCredentialsRequestEvent>(
            CRVNCredentialsRequestEvent{"work", CRVNCredentialsRequestReasonStaticChallenge, true})),
        CRVNEvent::eventWithInfoEvent(std::make_shared<CRVNInfoEvent>(CRVNInfoEvent{"WEB_AUTH", "https://example.net"})),
    };
    for (const auto& event : events) {
        SCOPED_TRACE(event->eventType);
        event->profileId = "work";
        EXPECT_EQ(deliver(event), true);
        EXPECT_TRUE(app.waitFor("event " + hexOf(*event) + "\n"));
    }
    EXPECT_FALSE(logged("PIN"));

    // A newer application holds its acknowledgement and is killed mid-event: NO, once.
    auto& holding = start(Client::App, {"app", "snapshot", "--stay", "--hold"});
    ASSERT_TRUE(holding.waitFor("result failed snapshot\n"));
    std::atomic<int> yes{0}, no{0};
    service->sendEvent(events[0], nullptr, [&](bool delivered) { ++(delivered ? yes : no); });
    // The peer has the event but has not answered. Waiting for this line puts the kill between the
    // two; SIGKILL leaves the process no chance to answer on its way out.
    ASSERT_TRUE(holding.waitFor("event "));
    holding.kill(SIGKILL);
    ASSERT_TRUE(eventually([&] { return no.load() == 1; })) << log();
    // The first NO has been seen; the pause leaves room for a second one, or a late YES, to show
    // in the counts.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(yes.load(), 0);
    EXPECT_EQ(no.load(), 1);
}

TEST_F(IpcProcess, PeersOfAnotherUserOrUnregisteredAreRefusedAndCommandsFollowTheConsole)
{
    const std::string other = run(Client::App, {"app", "pause"}, V);
    EXPECT_EQ(other.rfind("callerror ", 0), 0u) << other;
    EXPECT_TRUE(logged("[XPC] rejecting connection: peerUID=4343 consoleUID=4242")) << log();
    // Runs as U, so the user check passes and the refusal comes from the signature.
    const std::string unsignedPeer = run(Client::Unsigned, {"app", "pause"});
    EXPECT_EQ(unsignedPeer.rfind("callerror ", 0), 0u) << unsignedPeer;
    EXPECT_TRUE(logged("matches neither app nor agent DR")) << log();
    EXPECT_TRUE(delegate->calls().empty());

    // An application admitted as the console user, whose user then leaves the console.
    auto& app = start(Client::App, {"app", "snapshot", "--stay"});
    ASSERT_TRUE(app.waitFor("result failed snapshot\n"));
    // The connection was admitted under U and stays open, which is why the user has to be checked
    // again for a command and not just at admission.
    harness->setConsoleUser(V);
    // This info event makes the waiting peer issue pause on the connection it already has. The
    // event itself is acknowledged YES although the command it brings about is refused.
    auto ask = CRVNEvent::eventWithInfoEvent(std::make_shared<CRVNInfoEvent>(CRVNInfoEvent{"peer-command", "pause"}));
    EXPECT_EQ(deliver(ask), true);
    EXPECT_TRUE(app.waitFor("result failed peer not console user\n")) << app.output();
    EXPECT_TRUE(logged("[XPC] rejecting command: peer UID != console UID"));
    EXPECT_EQ(delegate->calls().size(), 1u);
}

TEST_F(IpcProcess, TheAgentDialsOnTheAnnouncementAndOneAgentAtATimeServesTheConsoleUser)
{
    std::atomic<int> ready{0};
    auto& center = platform::foundation::NotificationCenter::defaultCenter();
    const auto token = center.addObserver(kUserAgentEndpointReadyNotification, service.get(),
                                          [&](const platform::foundation::Notification&) { ++ready; });
    // The line logged next has no agent to go to yet and waits in the tee; its arrival later shows
    // that adopting an agent triggers a flush.
    tee->setCoreLogSessionOwner(U);
    tee->logAndBufferLines(platform::log::Logger::get("corvane.connect", "ne.core"), "before the agent");

    auto& first = start(Client::Agent, {"agent"});
    ASSERT_TRUE(first.waitFor("watching\n"));
    XPCService::announceSysextUp();
    ASSERT_TRUE(first.waitFor("registered\n")) << first.output() << log();
    // Adoption flushed the tee at once.
    EXPECT_TRUE(first.waitFor("\tbefore the agent\n")) << first.output();
    EXPECT_EQ(ready.load(), 1);
    // Holding the old connection keeps its address in use, so the pointer comparison after the
    // replacement can't be fooled by a new object at the same place.
    const auto adopted = service->userAgentConnection();
    ASSERT_NE(adopted, nullptr);
    EXPECT_EQ(adopted->effectiveUserIdentifier(), U);

    auto& second = start(Client::Agent, {"agent", "--now"});
    ASSERT_TRUE(second.waitFor("registered\n"));
    ASSERT_TRUE(eventually([&] { return ready.load() == 2; }));
    EXPECT_NE(service->userAgentConnection(), adopted);
    EXPECT_TRUE(logged("[Creds] replaced prior agent connection"));
    EXPECT_TRUE(first.waitFor("interrupted\n")) << first.output();
    EXPECT_FALSE(logged("[Creds] agent connection invalidated"));
    center.removeObserver(token);

    const auto agent = service->userAgentConnection();
    EXPECT_EQ(service->consoleValidatedUserAgentConnection(), agent);
    // Uid 0 withholds the agent but keeps the connection; a different user at the console, V
    // below, drops it. Hence userAgentConnection() still answers after the first check and is null
    // after the second.
    harness->setConsoleUser(0);
    EXPECT_EQ(service->consoleValidatedUserAgentConnection(), nullptr);
    EXPECT_EQ(service->userAgentConnection(), agent);
    harness->setConsoleUser(V);
    EXPECT_EQ(service->consoleValidatedUserAgentConnection(), nullptr);
    EXPECT_TRUE(logged("[Creds] dropping agent connection \xe2\x80\x94 console is a different user: peerUID=4242 consoleUID=4343"));
    EXPECT_EQ(service->userAgentConnection(), nullptr);
}

TEST_F(IpcProcess, CoreLogLinesReachTheOwnersAgentAsRecords)
{
    tee->installAsLogSinks();
    tee->setCoreLogSessionOwner(U);
    for (int i = 0; i < 450; ++i)
        logCore("line " + std::to_string(i) + "\r\n");
    // No agent yet: the records wait.
    ASSERT_TRUE(eventually([&] { return tee->bufferedRecords() == 450; }));

    auto& agent = start(Client::Agent, {"agent", "--now"});
    ASSERT_TRUE(agent.waitFor("record ")) << agent.output();
    ASSERT_TRUE(agent.waitFor("\tline 449\n")) << agent.output();
    std::vector<std::string> counts;
    const std::string out = agent.output();
    // Collects the number after "send ". For "send 200\n" at offset 0 the newline is at 8, so the
    // text starts at 5 and is 8 - 0 - 5 = 3 characters long: "200".
    for (std::size_t at = out.find("send "); at != std::string::npos; at = out.find("send ", at + 1))
        counts.push_back(out.substr(at + 5, out.find('\n', at) - at - 5));
    // The backlog of 450 leaves as two batches of 200 and a rest of 50.
    EXPECT_EQ(counts, (std::vector<std::string>{"200", "200", "50"}));
    EXPECT_NE(out.find("\tline 0\n"), std::string::npos);

    // An owner without an agent keeps what it logs; changing the owner again discards and reports it.
    tee->setCoreLogSessionOwner(V);
    logCore("for nobody\n");
    logTunnel(TunnelLogLevel::Default, "also for nobody");
    ASSERT_TRUE(eventually([&] { return tee->bufferedRecords() == 2; }));
    // U's agent is still connected here. The wait shows that the two records stay in the tee
    // instead of going to the agent of a user who no longer owns the session.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(tee->bufferedRecords(), 2u);
    // Two records are waiting when the owner changes, which gives the 2 in the line the agent gets
    // in their place.
    tee->setCoreLogSessionOwner(U);
    logCore("back\n");
    ASSERT_TRUE(agent.waitFor("\tback\n")) << agent.output();
    EXPECT_NE(agent.output().find("\t[2 core log line(s) discarded \xe2\x80\x94 session owner changed]\n"),
              std::string::npos);
    EXPECT_EQ(agent.output().find("nobody"), std::string::npos);
}

}  // namespace
