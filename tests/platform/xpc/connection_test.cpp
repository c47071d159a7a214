/*
 * Exercises XPC-style connections end to end inside one process: a client dials a named service,
 * calls cross as frames, and replies or errors come back on other threads. A Sandbox comes first
 * because the service's sockets, the code-signing identities and the manual clock belong to it.
 * Tests then wait in one of two ways: await() on a promise for one outcome, or the clock's
 * settle() for whatever is still in flight. Errors appear as 4097 when the peer goes away, 4099
 * when the connection is invalid and 4101 when a reply cannot come. EventLog records the order of
 * errors and handlers, which several tests compare exactly.
 */
#include "platform/xpc/connection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/dispatch/queue.hpp"
#include "platform/foundation/constants.hpp"
#include "platform/runtime/layout.hpp"
#include "platform/testing/sandbox.hpp"
#include "platform/xpc/constants.hpp"
#include "platform/xpc/frame.hpp"
#include "allocation_probe.hpp"
#include "xpc_test_support.hpp"

namespace platform::xpc {
namespace {

using test::await;
using test::EventLog;
using test::InProcessService;
using test::Sample;
using test::TestServer;
using test::TestService;

// One name serves most of the tests, since a Sandbox and a service are made anew in them.
constexpr const char* kService = "test.xpc.service";

// Without a promise, errors are swallowed and the test has to notice a failure by other means.
// With one, the proxy suits a single failing call: a second error would call set_value again,
// which throws std::future_error.
auto proxyOf(const std::shared_ptr<Connection>& c, std::shared_ptr<std::promise<foundation::Error>> failed = nullptr)
{
    return c->remoteObjectProxyWithErrorHandler<TestService>([failed](const foundation::Error& e) {
        if (failed)
            failed->set_value(e);
    });
}

TEST(Connection, CallsAndRepliesKeepTheirOrderAndSettleCoversThem)
{
    // Declared first so that it is destroyed last, after the service and the connections that work
    // inside it.
    testing::Sandbox sandbox;
    auto server = std::make_shared<TestServer>();
    InProcessService service(kService, server);
    auto client = test::dialTestService(kService);
    auto proxy = proxyOf(client);

    std::vector<std::int64_t> replies;  // written on the client's queue, read after settle
    // All twenty calls are issued without waiting in between, so several can be in flight together
    // and a reordering on either path would show in the replies.
    for (std::int64_t i = 0; i < 20; ++i) {
        auto sample = std::make_shared<Sample>();
        sample->count = i;
        // Capturing a local by reference holds up only because settle() returns after the replies
        // have run, while the vector is still in scope.
        proxy->countOf(sample, [&replies](std::int64_t n) { replies.push_back(n); });
    }
    // No waiting on the replies themselves: the manual clock's settle covers calls in flight.
    sandbox.clock().settle();
    // An ASSERT, because the loop below indexes twenty entries and would read past the end if a
    // reply were lost.
    ASSERT_EQ(replies.size(), 20u);
    for (std::int64_t i = 0; i < 20; ++i)
        EXPECT_EQ(replies[static_cast<std::size_t>(i)], i);
    client->invalidate();
}

// Whether a call went whole to the peer, once the connection is ended: never while the service has not
// taken the connection (the call waits for its hello), always once it has read it.
TEST(Connection, ItSaysWhetherEveryCallWentWholeToThePeer)
{
    testing::Sandbox sandbox;
    std::promise<void> release;
    // The delegate blocks on the gate, so the listener has neither taken nor refused the
    // connection while the client is examined. share() turns the move-only future into a copyable
    // one, which lets the lambda holding it be copied.
    auto delegate = std::make_shared<test::FunctionDelegate>([gate = release.get_future().share()](std::shared_ptr<Connection>) {
        gate.wait();
        return false;
    });
    auto listener = Listener::create("test.xpc.undecided");
    listener->setDelegate(delegate);
    listener->resume();
    auto held = test::dialTestService("test.xpc.undecided");
    proxyOf(held)->hold([](bool) {});
    held->invalidate();
    // The call was issued but still waits for the service's hello, so ending the connection now
    // leaves it unsent.
    EXPECT_FALSE(held->everyCallSent());
    // Lets the delegate return its refusal. The answer above had to be read before this, while the
    // connection was still undecided.
    release.set_value();
    listener->invalidate();

    auto server = std::make_shared<TestServer>();
    InProcessService service(kService, server);
    auto client = test::dialTestService(kService);
    proxyOf(client)->hold([](bool) {});
    // Gives the call time to reach the service. Invalidating straight away would race with the
    // sending and make the result below a matter of luck.
    sandbox.clock().settle();
    client->invalidate();
    EXPECT_TRUE(client->everyCallSent());
}

TEST(Connection, BothEndsCallEachOther)
{
    testing::Sandbox sandbox;
    InProcessService service(kService);
    // Calling is set up separately for each direction: the accepted end needs a remote interface
    // before it can make a proxy, just as the client needs an exported interface and object before
    // it can answer.
    service.onAccept([](Connection& c) { c.setRemoteObjectInterface(Interface::of<TestService>()); });
    // The accepted end calls the client's exported object, as the extension calls the agent.
    auto client = Connection::create(kService);
    client->setExportedInterface(Interface::of<TestService>());
    client->setExportedObject<TestService>(std::make_shared<TestServer>());
    client->setRemoteObjectInterface(Interface::of<TestService>());
    client->resume();
    std::promise<std::int64_t> first;
    proxyOf(client)->whoAreYou([&](std::int64_t pid) { first.set_value(pid); });
    auto firstReply = first.get_future();
    // Both ends live in this process, so the expected pid is the same in either direction.
    EXPECT_EQ(await(firstReply), ::getpid());

    // Read only after the first reply, which cannot have come before the service accepted the
    // connection.
    auto accepted = service.accepted();
    ASSERT_EQ(accepted.size(), 1u);
    std::promise<std::int64_t> back;
    proxyOf(accepted[0])->whoAreYou([&](std::int64_t pid) { back.set_value(pid); });
    auto backReply = back.get_future();
    EXPECT_EQ(await(backReply), ::getpid());
    client->invalidate();
}

TEST(Connection, UndecodableCallsAndDroppedRepliesAnswer4101WithoutRunningTheMethod)
{
    testing::Sandbox sandbox;
    auto server = std::make_shared<TestServer>();
    InProcessService service(kService, server);

    // A peer that sends a class the method does not admit.
    auto intruding = Connection::create(kService);
    // IntruderService has a countOf of its own that takes an Intruder, so the call reaches a
    // method the server knows but carries a class that method does not admit.
    intruding->setRemoteObjectInterface(Interface::of<test::IntruderService>());
    intruding->resume();
    // Held by shared_ptr because the handler runs on another thread and keeps its own reference,
    // whatever becomes of this scope.
    auto wrongClass = std::make_shared<std::promise<foundation::Error>>();
    auto replied = std::make_shared<std::atomic<bool>>(false);
    intruding
        ->remoteObjectProxyWithErrorHandler<test::IntruderService>([wrongClass](const foundation::Error& e) { wrongClass->set_value(e); })
        ->countOf(std::make_shared<test::Intruder>(), [replied](std::int64_t) { *replied = true; });
    auto wrongClassError = wrongClass->get_future();
    const auto error = await(wrongClassError);
    EXPECT_EQ(error.domain, foundation::kCocoaErrorDomain);
    EXPECT_EQ(error.code, kConnectionReplyInvalid);
    EXPECT_FALSE(*replied);
    // Zero calls shows that the argument was rejected while decoding, before the method could run.
    EXPECT_EQ(server->calls(), 0);

    // A receiver that drops its reply block.
    auto client = test::dialTestService(kService);
    auto dropped = std::make_shared<std::promise<foundation::Error>>();
    proxyOf(client, dropped)->dropReply([replied](bool) { *replied = true; });
    auto droppedError = dropped->get_future();
    EXPECT_EQ(await(droppedError).code, kConnectionReplyInvalid);
    EXPECT_FALSE(*replied);
    // Here the method did run, once, and the error arose from its reply block being destroyed
    // uncalled. The count is still 1 because the intruder's call never added to it.
    EXPECT_EQ(server->calls(), 1);
    intruding->invalidate();
    client->invalidate();
}

TEST(ConnectionDeathTest, ASecondReplyEndsTheProcess)
{
    // The threadsafe style starts the test program afresh for the child instead of only forking,
    // which matters in a process that may already run other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in the child, and the text is matched against what it writes to stderr.
    // The wait is bounded, so a child that survives the second reply finishes the block and the
    // test fails instead of hanging.
    EXPECT_DEATH(
        {
            testing::Sandbox sandbox;
            InProcessService service(kService);
            auto client = test::dialTestService(kService);
            std::promise<void> never;
            proxyOf(client)->replyTwice([](bool) {});
            never.get_future().wait_for(test::kDeadline);
        },
        "reply block was called twice");
}

TEST(Connection, AFrameThereIsNoMemoryForEndsItsConnectionNotTheProcess)
{
    testing::Sandbox sandbox;
    InProcessService service(kService);
    auto events = std::make_shared<EventLog>();
    auto [client, proxy] = test::observedClient(kService, events);
    auto sample = std::make_shared<Sample>();
    // One mebibyte (1 << 20 bytes) gives the frame a size that other allocations are unlikely to
    // share, so the failure below strikes the frame buffer.
    sample->blob = foundation::Data(std::vector<std::uint8_t>(1u << 20, 0x5a));
    // The size of the call's frame, which the service allocates whole when it begins to arrive.
    FrameBuilder frame(FrameKind::Call, 1, "countOf:reply:");
    Codec<std::shared_ptr<Sample>>::encode(frame.writer(), sample);
    // The call id fills eight bytes whatever its value, so a frame built here with id 1 has the
    // same size as the one the proxy will send.
    const std::size_t frameBytes = frame.finish().size();
    {
        // Allocations of this size fail only within this block. The events are awaited inside it,
        // so the service cannot get its memory after all by being late.
        test::FailingAllocations failing(frameBytes);
        proxy->countOf(sample, [events](std::int64_t) { events->add("reply"); });
        // The pending call fails first, then the interruption handler runs. An interruption,
        // unlike an invalidation, leaves the client usable.
        EXPECT_EQ(events->waitFor(2), (std::vector<std::string>{"error 4097", "interrupted"}));
        EXPECT_EQ(failing.failed(), 1u);
    }
    // The same call on the same client now dials again and succeeds. It answers 0 because the
    // sample's count was never set.
    std::promise<std::int64_t> count;
    proxy->countOf(sample, [&](std::int64_t n) { count.set_value(n); });
    auto reply = count.get_future();
    EXPECT_EQ(await(reply), 0);
    client->invalidate();
}

TEST(Connection, InvalidatingTheAcceptedEndRunsItsHandlerOnceAndInterruptsTheClient)
{
    testing::Sandbox sandbox;
    auto serverEvents = std::make_shared<EventLog>();
    auto clientEvents = std::make_shared<EventLog>();
    InProcessService service(kService);
    // Runs for every accepted connection, so the second one, dialled later in this test, logs to
    // the same place.
    service.onAccept([serverEvents](Connection& c) {
        c.setInvalidationHandler([serverEvents] { serverEvents->add("invalidated"); });
        c.setInterruptionHandler([serverEvents] { serverEvents->add("interrupted"); });
    });
    auto [client, proxy] = test::observedClient(kService, clientEvents);
    // The method keeps its reply, which leaves a call pending for the invalidation to fail.
    proxy->hold([clientEvents](bool) { clientEvents->add("reply"); });
    sandbox.clock().settle();

    auto accepted = service.accepted();
    ASSERT_EQ(accepted.size(), 1u);
    accepted[0]->invalidate();
    // The repeated call must add no second "invalidated" to the server's log.
    accepted[0]->invalidate();
    EXPECT_EQ(clientEvents->waitFor(2), (std::vector<std::string>{"error 4097", "interrupted"}));
    // The end that invalidates itself is told "invalidated" and not "interrupted"; only its peer
    // sees an interruption.
    EXPECT_EQ(serverEvents->waitFor(1), (std::vector<std::string>{"invalidated"}));

    // The next call dials again and reaches the service.
    std::promise<std::int64_t> pid;
    proxy->whoAreYou([&](std::int64_t p) { pid.set_value(p); });
    auto reply = pid.get_future();
    EXPECT_EQ(await(reply), ::getpid());
    // Leaves time for a stray event to arrive before both logs are compared whole: waitFor() above
    // shows that the expected entries came, not that nothing followed them.
    sandbox.clock().settle();
    EXPECT_EQ(serverEvents->events(), (std::vector<std::string>{"invalidated"}));
    EXPECT_EQ(clientEvents->events(), (std::vector<std::string>{"error 4097", "interrupted"}));
    client->invalidate();
}

TEST(Connection, ClearedHandlersStaySilentButEachPendingCallStillFails)
{
    testing::Sandbox sandbox;
    auto events = std::make_shared<EventLog>();
    InProcessService service(kService);
    auto [client, proxy] = test::observedClient(kService, events);
    proxy->hold([events](bool) { events->add("reply"); });
    sandbox.clock().settle();

    // Both handlers are cleared before the invalidation, so neither may log. The proxy's error
    // handler belongs to the call and is not affected.
    client->setInterruptionHandler(nullptr);
    client->setInvalidationHandler(nullptr);
    client->invalidate();
    EXPECT_EQ(events->waitFor(1), (std::vector<std::string>{"error 4099"}));
    // Calls on an invalidated connection fail at once.
    proxy->whoAreYou([events](std::int64_t) { events->add("reply"); });
    sandbox.clock().settle();
    // One error comes from the held call and one from the call made after the end. An
    // "invalidated" or a "reply" between them would break the comparison.
    EXPECT_EQ(events->events(), (std::vector<std::string>{"error 4099", "error 4099"}));
}

TEST(Connection, AReplyRacingInvalidationRunsExactlyOneOfReplyAndErrorHandler)
{
    testing::Sandbox sandbox;
    InProcessService service(kService);
    auto replies = std::make_shared<std::atomic<int>>(0);
    auto errors = std::make_shared<std::atomic<int>>(0);
    for (int round = 0; round < 100; ++round) {
        auto client = test::dialTestService(kService);
        // Counts the outcomes of this round's single call. The counters and the promise are shared
        // pointers, since a callback may still hold them after the round is over.
        auto outcomes = std::make_shared<std::atomic<int>>(0);
        auto done = std::make_shared<std::promise<void>>();
        auto proxy = client->remoteObjectProxyWithErrorHandler<TestService>([outcomes, done, errors](const foundation::Error&) {
            ++*errors;
            // fetch_add returns the earlier value, so only the first outcome sets the promise. A
            // wrong second one would otherwise throw from set_value instead of being reported by
            // the count.
            if (outcomes->fetch_add(1) == 0)
                done->set_value();
        });
        proxy->whoAreYou([outcomes, done, replies](std::int64_t) {
            ++*replies;
            if (outcomes->fetch_add(1) == 0)
                done->set_value();
        });
        // Odd rounds give up the processor first, which gives the reply a better chance to win;
        // even rounds invalidate at once.
        if (round % 2 == 1)
            std::this_thread::yield();
        client->invalidate();
        auto finished = done->get_future();
        await(finished);
        // The promise fires at the first outcome, so this wait is what gives a second one the
        // chance to show up in the count.
        sandbox.clock().settle();
        ASSERT_EQ(outcomes->load(), 1) << "round " << round;
    }
    // Both sides of the race together must make up the 100 rounds, however they are split between
    // replies and errors.
    EXPECT_EQ(*replies + *errors, 100);
}

// Records which connection is current inside the method and again after a hop to a global queue.
// The reply is sent only after both fields are written, so a test that has awaited it may read
// them.
class RecordingServer : public TestServer {
public:
    void whoAreYou(std::function<void(std::int64_t)> reply) override
    {
        inside = Connection::currentConnection();
        // Captures this without owning it, so the server must outlive the queued block; the test
        // holds a reference to it past the reply.
        dispatch::globalQueue()->async([this, reply] {
            afterHop = Connection::currentConnection();
            reply(::getpid());
        });
    }
    std::shared_ptr<Connection> inside, afterHop;
};

TEST(Connection, CurrentConnectionIsSetOnlyWhileAMethodRuns)
{
    testing::Sandbox sandbox;
    auto server = std::make_shared<RecordingServer>();
    InProcessService service(kService, server);
    auto client = test::dialTestService(kService);
    std::promise<std::int64_t> pid;
    proxyOf(client)->whoAreYou([&](std::int64_t p) { pid.set_value(p); });
    auto reply = pid.get_future();
    await(reply);

    EXPECT_FALSE(Connection::currentConnection());
    ASSERT_EQ(service.accepted().size(), 1u);
    // The current connection is the accepted end that carried the call, not the client's end.
    EXPECT_EQ(server->inside, service.accepted()[0]);
    EXPECT_FALSE(server->afterHop);
    EXPECT_EQ(server->inside->processIdentifier(), ::getpid());
    EXPECT_EQ(server->inside->effectiveUserIdentifier(), ::geteuid());
    // A connection keeps its exported object alive, and here that object keeps the connection.
    // Dropping this reference stops the two from holding each other.
    server->inside.reset();
    client->invalidate();
}

TEST(Connection, APeerFailingTheRequirementIsRefusedBeforeItsFirstMessage)
{
    testing::Sandbox sandbox;
    // Labels stand for programs: 1 is the client app and 2 the agent. Label 3, used below, gets no
    // identity and so counts as unsigned.
    sandbox.codeSigning().setIdentity(1, "TEAMID0001", "corvane.client.app");
    sandbox.codeSigning().setIdentity(2, "TEAMID0001", "corvane.client.app.companiond");
    const std::string app = R"(anchor apple generic and certificate leaf[subject.OU] = "TEAMID0001" and identifier "corvane.client.app")";
    const std::string agent =
        R"(anchor apple generic and certificate leaf[subject.OU] = "TEAMID0001" and identifier "corvane.client.app.companiond")";
    auto server = std::make_shared<TestServer>();
    // The listener runs under label 2, so a client that pins the agent's identifier is satisfied
    // and one that pins the app's is not.
    InProcessService service(kService, server, Listener::Options{false, 2});
    service.onAccept([&](Connection& c) { c.setCodeSigningRequirement(app); });

    // The code tells which end objected. A client whose own requirement fails gets the
    // code-signing error, while one refused by the service sees only an invalid connection.
    const struct {
        const char* name;
        std::uint32_t clientLabel;
        std::string clientRequirement;
        std::int64_t expected;  // 0: the call succeeds
    } cases[] = {
        {"both ends satisfied", 1, agent, 0},
        {"the client pins another identifier", 1, app, kConnectionCodeSigningRequirementFailure},
        {"the client pins a form that does not compile", 1, "identifier \"corvane.client.app\"",
         kConnectionCodeSigningRequirementFailure},
        {"the service refuses an unsigned client", 3, agent, kConnectionInvalid},
        {"the service refuses the wrong program", 2, agent, kConnectionInvalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One server lives through all the cases, so its count is compared with the value before
        // the case and not with zero.
        const auto callsBefore = server->calls();
        auto client = Connection::create(kService, Connection::Options{0, c.clientLabel});
        client->setRemoteObjectInterface(Interface::of<TestService>());
        client->setCodeSigningRequirement(c.clientRequirement);
        // Called before the dial: a refusal then fails a pending call with its own code.
        auto failed = std::make_shared<std::promise<foundation::Error>>();
        auto succeeded = std::make_shared<std::promise<void>>();
        proxyOf(client, failed)->whoAreYou([succeeded](std::int64_t) { succeeded->set_value(); });
        client->resume();
        if (c.expected == 0) {
            auto ok = succeeded->get_future();
            await(ok);
            EXPECT_EQ(server->calls(), callsBefore + 1);
        } else {
            auto error = failed->get_future();
            EXPECT_EQ(await(error).code, c.expected);
            // Lets a call that slipped through arrive and be counted, so that an unchanged count
            // means the method never ran.
            sandbox.clock().settle();
            EXPECT_EQ(server->calls(), callsBefore);
        }
        client->invalidate();
    }
}

// The threads of this process.
std::size_t threadCount()
{
    // Linux lists one directory per thread under /proc/self/task, so counting the entries counts
    // the threads.
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

TEST(Connection, EndedConnectionsHoldNoThreadWhileTheirOwnersKeepThem)
{
    testing::Sandbox sandbox;
    InProcessService service(kService);  // keeps every accepted end
    // If either end of a connection kept a thread, 40 of them would add at least 40 threads. The
    // limit used below, 20 above the start, lies well under that and still leaves room for a few
    // idle ones.
    constexpr std::size_t kConnections = 40;
    // Taken after the service has been created, so that threads it already runs belong to the
    // baseline.
    const std::size_t before = threadCount();
    std::vector<std::shared_ptr<Connection>> kept;
    for (std::size_t i = 0; i < kConnections; ++i) {
        auto events = std::make_shared<EventLog>();
        auto [client, proxy] = test::observedClient(kService, events);
        std::promise<std::int64_t> pid;
        proxy->whoAreYou([&](std::int64_t p) { pid.set_value(p); });
        auto reply = pid.get_future();
        // An answered call proves that both ends were really running before they are ended.
        ASSERT_EQ(await(reply), ::getpid());
        client->invalidate();
        EXPECT_EQ(events->waitFor(1), (std::vector<std::string>{"invalidated"}));
        kept.push_back(client);
    }
    ASSERT_EQ(service.accepted().size(), kConnections);
    // Both ends of every connection are still referenced, but none has anything left to do: the
    // threads that ran them end or wait, a few of them, to run later connections.
    const auto deadline = std::chrono::steady_clock::now() + test::kDeadline;
    // Threads wind down on their own time, so the count is polled until it drops or the deadline
    // passes; the check after the loop decides.
    while (threadCount() > before + kConnections / 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_LE(threadCount(), before + kConnections / 2);
}

TEST(Connection, ADialThatFindsNoSafeServiceInvalidates)
{
    testing::Sandbox sandbox;
    const auto& layout = *runtime::layout();
    InProcessService service(kService);  // makes the system folder
    const auto userFolder = layout.xpcUserDirectory(::geteuid());
    std::filesystem::create_directories(userFolder);

    // The cases run in order and their permissions persist. The first sets the user folder to
    // 0700, owner only, which the second inherits; the third opens it to others with 0755; the
    // last makes the system folder group-writable with 0775.
    const struct {
        const char* name;
        std::string service;
        Connection::Options options;
        std::function<void()> prepare;
    } cases[] = {
        {"no such service", "test.xpc.nobody", {}, [&] { ::chmod(userFolder.c_str(), 0700); }},
        {"a name that cannot be a file name", "../test.xpc.service", {}, [] {}},
        {"a user folder others may enter", "test.xpc.nobody", {}, [&] { ::chmod(userFolder.c_str(), 0755); }},
        {"a system folder others may write", kService, {kConnectionPrivileged, 0},
         [&] { ::chmod(layout.xpcSystemDirectory.c_str(), 0775); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The permissions must be in place before resume(), which starts the dial that examines
        // them.
        c.prepare();
        auto events = std::make_shared<EventLog>();
        auto client = Connection::create(c.service, c.options);
        client->setRemoteObjectInterface(Interface::of<TestService>());
        client->setInvalidationHandler([events] { events->add("invalidated"); });
        // Called before the dial, so that the call is pending when it fails (a call made after the
        // invalidation fails after the handler).
        client->remoteObjectProxyWithErrorHandler<TestService>([events](const foundation::Error& e) {
            events->add("error " + std::to_string(e.code));
        })->whoAreYou([events](std::int64_t) { events->add("reply"); });
        client->resume();
        EXPECT_EQ(events->waitFor(2), (std::vector<std::string>{"error 4099", "invalidated"}));
    }
}

TEST(Connection, APrivilegedDialRefusesASystemFolderOfAnotherUser)
{
    // Only root may give a folder away, so chown would fail for an ordinary user and say nothing
    // about the dial.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the folder to another user";
    testing::Sandbox sandbox;
    InProcessService service(kService);
    const auto& folder = runtime::layout()->xpcSystemDirectory;
    // Done after the service has made the folder and its socket, so a live listener exists and the
    // owner is the reason for the refusal.
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    auto events = std::make_shared<EventLog>();
    auto client = Connection::create(kService, Connection::Options{kConnectionPrivileged, 0});
    client->setInvalidationHandler([events] { events->add("invalidated"); });
    client->resume();
    // No call is pending here, so the handler's entry stands alone, without the error 4099 that
    // precedes it in the test above.
    EXPECT_EQ(events->waitFor(1), (std::vector<std::string>{"invalidated"}));
}

}  // namespace
}  // namespace platform::xpc
