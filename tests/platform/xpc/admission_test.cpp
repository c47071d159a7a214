// What a listener gives a peer before its delegate has judged it: nothing at all for a user it could
// never admit; for others a challenge, a deadline for the hello that answers it, nothing read beyond
// that hello, and a share of the waiting slots that it gives back the moment it ends. The peers here
// speak raw bytes, as anyone who can open the socket may.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>
#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/post.hpp>

#include "platform/dispatch/io_context.hpp"
#include "platform/runtime/layout.hpp"
#include "platform/security/code_signing.hpp"
#include "platform/security/peer_looks.hpp"
#include "platform/security/peer_witness.hpp"
#include "platform/testing/sandbox.hpp"
#include "platform/xpc/connection_queue.hpp"
#include "platform/xpc/constants.hpp"
#include "platform/xpc/frame.hpp"
#include "tests/platform/support/stalled_looks.hpp"
#include "xpc_test_support.hpp"
#include "tests/support/eventually.hpp"

namespace platform::xpc {
namespace {

using test::await;
using test::InProcessService;

constexpr const char* kService = "test.xpc.door";

// A hello answering `challenge`.
std::vector<std::uint8_t> hello(std::uint64_t challenge)
{
    return helloFrame(Hello{challenge, 0}).flatten();
}

// The first bytes of a frame announcing `frameBytes`.
std::vector<std::uint8_t> announcing(std::size_t frameBytes, std::uint8_t kind = static_cast<std::uint8_t>(FrameKind::Hello))
{
    const auto length = static_cast<std::uint32_t>(frameBytes - 4);
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                                  static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), kind};
    out.resize(out.size() + 10, 0);
    return out;
}

// A peer speaking raw bytes to the service kService. A child process makes the connections (one, or
// `connections`) and stays until the peer goes, so that the service sees a peer of its own, not one in
// this process (whose bytes it would count as under way for the manual clock). Each call names the
// connection it is about (the first by default).
class RawPeer {
public:
    // As `uid` when given (the test must run as root, and the sandbox be open to others: openToOthers).
    explicit RawPeer(const testing::Sandbox& sandbox, std::optional<uid_t> uid = std::nullopt, std::size_t connections = 1)
        : lines_(connections)
    {
        const auto path = (sandbox.layout().xpcSystemDirectory / (std::string(kService) + ".sock")).string();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        for (auto& line : lines_)
            if ((line.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) < 0)
                throw std::runtime_error("cannot make a socket");
        int connected[2];
        if (::pipe2(connected, O_CLOEXEC) != 0)
            throw std::runtime_error("cannot make a pipe");
        // What the child keeps: its sockets and its end of the pipe, each moved to the lowest numbers
        // (made before the fork, as the child may not allocate).
        std::vector<int> kept;
        for (const auto& line : lines_)
            kept.push_back(line.fd);
        kept.push_back(connected[1]);
        child_ = ::fork();
        if (child_ == 0) {
            // Only async-signal-safe calls in the child of a threaded program. It keeps no other
            // descriptor of ours: a copy of a socket the service closes would keep it open.
            const int base = 1000;
            for (std::size_t i = 0; i < kept.size(); ++i)
                ::dup2(kept[i], base + static_cast<int>(i));
            ::close_range(3, base - 1, 0);
            ::close_range(base + static_cast<unsigned>(kept.size()), ~0u, 0);
            const bool becameUser = !uid || (::setgid(*uid) == 0 && ::setuid(*uid) == 0);
            bool all = becameUser;
            for (std::size_t i = 0; all && i + 1 < kept.size(); ++i)
                all = ::connect(base + static_cast<int>(i), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
            const char ok = all ? 'y' : 'n';
            [[maybe_unused]] const ssize_t n = ::write(base + static_cast<int>(kept.size()) - 1, &ok, 1);
            for (;;)
                ::pause();
        }
        ::close(connected[1]);
        char ok = 'n';
        const ssize_t n = child_ > 0 ? ::read(connected[0], &ok, 1) : -1;
        ::close(connected[0]);
        if (n != 1 || ok != 'y')
            throw std::runtime_error("cannot connect to " + path);
    }
    ~RawPeer()
    {
        for (auto& line : lines_)
            ::close(line.fd);
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    // The process that made the connections.
    pid_t pid() const { return child_; }

    void send(const std::vector<std::uint8_t>& bytes, std::size_t connection = 0)
    {
        // A service that closes first makes the rest fail; what it did is what the tests look at.
        [[maybe_unused]] const ssize_t n = ::send(lines_.at(connection).fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    // Ends the connection from this side.
    void hangUp(std::size_t connection = 0) { ::shutdown(lines_.at(connection).fd, SHUT_RDWR); }

    // The service's challenge, once it came (the outcome is "challenged" until it has).
    std::uint64_t challenge(std::size_t connection = 0)
    {
        EXPECT_EQ(outcome(std::chrono::duration_cast<std::chrono::milliseconds>(test::kDeadline), connection), "challenged");
        return lines_.at(connection).challenge.value_or(0);
    }

    // Waits for what the service does next: "challenged" when it sends its challenge, "closed" when it
    // closes the connection, "hello" when it answers with its hello, "nothing" at the deadline (real
    // time).
    std::string outcome(std::chrono::milliseconds deadline = std::chrono::duration_cast<std::chrono::milliseconds>(test::kDeadline),
                        std::size_t connection = 0)
    {
        Line& line = lines_.at(connection);
        const auto end = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            if (!line.frames.empty()) {
                const Frame frame = line.frames.front();
                line.frames.erase(line.frames.begin());
                if (frame.kind == FrameKind::Challenge) {
                    line.challenge = frame.callId;
                    return "challenged";
                }
                return frame.kind == FrameKind::Hello ? "hello" : "other";
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{line.fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0)
                return "nothing";
            std::uint8_t buffer[4096];
            const ssize_t n = ::recv(line.fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return "closed";
            if (!line.reader.feed(buffer, static_cast<std::size_t>(n), line.frames))
                return "garbage";
        }
    }

private:
    struct Line {
        int fd = -1;
        FrameReader reader;
        std::vector<Frame> frames;
        std::optional<std::uint64_t> challenge;
    };

    std::vector<Line> lines_;
    pid_t child_ = -1;
};

// Lets other users reach the sandbox's system socket folder, as they reach the real one.
void openToOthers(const testing::Sandbox& sandbox)
{
    for (auto folder = sandbox.layout().xpcSystemDirectory; folder != sandbox.root().parent_path(); folder = folder.parent_path())
        ::chmod(folder.c_str(), 0755);
}

// Admits `c` with the tests' service exported; true.
bool serve(Connection& c)
{
    c.setExportedInterface(Interface::of<test::TestService>());
    c.setExportedObject<test::TestService>(std::make_shared<test::TestServer>());
    c.resume();
    return true;
}

// A call through a fresh client: its result, or "error <code>".
std::string call(const std::string& name)
{
    auto client = test::dialTestService(name);
    auto result = std::make_shared<std::promise<std::string>>();
    client->remoteObjectProxyWithErrorHandler<test::TestService>([result](const foundation::Error& e) {
        result->set_value("error " + std::to_string(e.code));
    })->whoAreYou([result](std::int64_t) { result->set_value("answered"); });
    auto future = result->get_future();
    const std::string out = await(future);
    client->invalidate();
    return out;
}

TEST(Admission, APeerMaySayOnlyItsHelloAnsweringTheChallengeBeforeItsVerdict)
{
    testing::Sandbox sandbox;
    InProcessService service(kService);
    {
        RawPeer peer(sandbox);
        peer.send(hello(peer.challenge()));
        EXPECT_EQ(peer.outcome(), "hello") << "a hello that answers the challenge is answered";
    }
    const struct {
        const char* name;
        std::function<std::vector<std::uint8_t>(std::uint64_t)> bytes;
    } refused[] = {
        {"a hello that does not answer the challenge", [](std::uint64_t c) { return hello(c + 1); }},
        {"a hello and one byte more", [](std::uint64_t c) {
             auto bytes = hello(c);
             bytes.push_back(0);
             return bytes;
         }},
        {"a hello of another version", [](std::uint64_t c) {
             auto bytes = hello(c);
             bytes[kChallengeFrameBytes + 8] ^= 1;
             return bytes;
         }},
        {"a hello with a selector", [](std::uint64_t c) {
             FrameBuilder frame(FrameKind::Hello, c, "h");
             frame.writer().integer(kProtocolVersion);
             frame.writer().integer(0);
             return frame.finish().flatten();
         }},
        {"a first frame announcing the largest size", [](std::uint64_t) { return announcing(kMaxFrameBytes); }},
        {"a first frame of no known kind", [](std::uint64_t) { return announcing(15, 9); }},
        {"a call instead of a hello", [](std::uint64_t) {
             FrameBuilder frame(FrameKind::Call, 1, "whoAreYouWithReply:");
             return frame.finish().flatten();
         }},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        RawPeer peer(sandbox);
        peer.send(c.bytes(peer.challenge()));
        EXPECT_EQ(peer.outcome(), "closed");
    }
}

TEST(Admission, ASilentPeerIsClosedAtTheHelloDeadline)
{
    testing::Sandbox sandbox;
    InProcessService service(kService);
    RawPeer silent(sandbox);
    // Peers are taken in the order they came: once a later one is answered, the silent one waits.
    ASSERT_EQ(call(kService), "answered");

    silent.challenge();
    sandbox.clock().advance(kHelloDeadline - std::chrono::milliseconds(1));
    EXPECT_EQ(silent.outcome(std::chrono::milliseconds(0)), "nothing");
    sandbox.clock().advance(std::chrono::milliseconds(1));
    EXPECT_EQ(silent.outcome(), "closed");
}

TEST(Admission, OneUserHasAShareOfTheWaitingSlotsAndALeavingPeerFreesItsSlotAtOnce)
{
    testing::Sandbox sandbox;
    InProcessService service(kService);
    std::vector<std::unique_ptr<RawPeer>> waiting;
    for (std::size_t i = 0; i < kMaxWaitingConnectionsPerUser; ++i)
        waiting.push_back(std::make_unique<RawPeer>(sandbox));

    // The user's share is taken: a further peer of the same user is closed at once, whoever it is.
    RawPeer beyond(sandbox);
    EXPECT_EQ(beyond.outcome(), "closed");
    EXPECT_EQ(call(kService), "error " + std::to_string(kConnectionInvalid));

    // A waiting peer that sends something malformed is gone, and its slot with it.
    waiting.back()->challenge();
    waiting.back()->send(announcing(15, 9));
    EXPECT_EQ(waiting.back()->outcome(), "closed");
    EXPECT_EQ(call(kService), "answered");
}

// Waits in real time, within the same 20 s as the tests' other deadlines.
using corvane::test::eventually;

// A peer holds its slot from its accept until its verdict, whatever it waits for, and leaves it however
// its wait ends; from its hello on, its verdict must begin within kVerdictDeadline. For each row, a
// user's whole share waits at one stage (for its hello, for the look at its process, for the delegate's
// verdict): a further connection of the user is closed at once. Then each ends the row's way, and every
// slot is free again.
TEST(Admission, APeerHoldsItsSlotUntilItsVerdict)
{
    testing::Sandbox sandbox;
    // The delegate's verdicts wait until the test lets them go, then admit or refuse.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
        bool admit = true;
        std::size_t deciding = 0;  // verdicts at the gate
    };
    auto gate = std::make_shared<Gate>();
    auto delegate = std::make_shared<test::FunctionDelegate>([gate](std::shared_ptr<Connection> c) {
        std::unique_lock lock(gate->mutex);
        ++gate->deciding;
        gate->changed.wait(lock, [&] { return gate->open; });
        --gate->deciding;
        if (!gate->admit)
            return false;
        return serve(*c);
    });
    auto listener = Listener::create(kService);
    listener->setDelegate(delegate);
    listener->resume();
    const auto letVerdictsGo = [gate](bool open, bool admit) {
        std::lock_guard lock(gate->mutex);
        gate->open = open;
        gate->admit = admit;
        gate->changed.notify_all();
    };

    enum class Stage { Hello, Look, Verdict };
    using Peers = std::vector<std::unique_ptr<RawPeer>>;
    const struct {
        const char* name;
        Stage stage;
        std::function<void(Peers&)> end;
        const char* then;  // what each peer sees; null: it left itself
        // Whose verdict the delegate is making when they leave: that one leaves with its verdict.
        std::size_t beingDecided = 0;
    } cases[] = {
        {"no hello by its deadline", Stage::Hello, [&](Peers&) { sandbox.clock().advance(kHelloDeadline); }, "closed"},
        {"leaves before its hello", Stage::Hello, [](Peers& peers) { peers.clear(); }, nullptr},
        {"its look does not answer by its deadline", Stage::Look,
         [&](Peers&) { sandbox.clock().advance(security::kLookDeadline); }, "closed"},
        // A look is kept once its peer left, and ends by its deadline.
        {"leaves while its process is looked at", Stage::Look, [&](Peers& peers) {
             peers.clear();
             sandbox.clock().advance(security::kLookDeadline);
         }, nullptr},
        {"says more than its hello", Stage::Look, [&](Peers& peers) {
             for (auto& p : peers)
                 p->send({0});
             sandbox.clock().advance(security::kLookDeadline);
         }, "closed"},
        {"leaves while its verdict waits its turn", Stage::Verdict, [](Peers& peers) {
             for (auto& p : peers)
                 p->hangUp();
         }, nullptr, 1},
        // The one being decided keeps its slot until its verdict; the rest are refused at their deadline.
        {"its verdict does not begin by its deadline", Stage::Verdict,
         [&](Peers&) { sandbox.clock().advance(kVerdictDeadline); }, nullptr, 1},
        {"admitted", Stage::Verdict, [&](Peers&) { letVerdictsGo(true, true); }, "hello"},
        {"refused", Stage::Verdict, [&](Peers&) { letVerdictsGo(true, false); }, "closed"},
    };
    test::StalledLooks stalled(sandbox.root());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The user's rate of looks is whole again.
        sandbox.clock().advance(std::chrono::seconds(security::kLookBurstPerUser / security::kLooksPerSecondPerUser));
        letVerdictsGo(false, true);
        Peers peers;
        std::vector<pid_t> pids;
        for (std::size_t i = 0; i < kMaxWaitingConnectionsPerUser; ++i) {
            peers.push_back(std::make_unique<RawPeer>(sandbox));
            pids.push_back(peers.back()->pid());
        }
        stalled.stall(c.stage == Stage::Look ? pids : std::vector<pid_t>{});
        for (auto& p : peers) {
            const auto challenge = p->challenge();
            if (c.stage != Stage::Hello)
                p->send(hello(challenge));
        }
        // Every look waits; or every one ended, and the delegate decides one while the rest wait their turn.
        EXPECT_TRUE(eventually([&] {
            return stalled.running() == (c.stage == Stage::Look ? peers.size() : 0);
        }));
        if (c.stage == Stage::Verdict) {
            EXPECT_TRUE(eventually([&] {
                std::lock_guard lock(gate->mutex);
                return gate->deciding == 1;
            }));
        }
        EXPECT_EQ(listener->waitingForVerdict(), kMaxWaitingConnectionsPerUser);
        {
            RawPeer beyond(sandbox);
            EXPECT_EQ(beyond.outcome(), "closed");
        }
        c.end(peers);
        if (c.then) {
            for (auto& p : peers)
                EXPECT_EQ(p->outcome(), c.then);
        }
        EXPECT_TRUE(eventually([&] { return listener->waitingForVerdict() == c.beingDecided; }))
            << listener->waitingForVerdict() << " still wait";
        letVerdictsGo(true, true);
        EXPECT_TRUE(eventually([&] { return listener->waitingForVerdict() == 0; }));
        peers.clear();
        EXPECT_EQ(call(kService), "answered");
    }
    listener->invalidate();
}

// One process holds a share of its user's slots: its connections beyond it are closed at once, while
// another process of the same user is still let in.
TEST(Admission, OneProcessHasAShareOfItsUsersSlots)
{
    testing::Sandbox sandbox;
    InProcessService service(kService);
    RawPeer many(sandbox, std::nullopt, kMaxWaitingConnectionsPerProcess + 1);
    std::size_t challenged = 0, closed = 0;
    for (std::size_t i = 0; i <= kMaxWaitingConnectionsPerProcess; ++i) {
        const std::string outcome = many.outcome(std::chrono::duration_cast<std::chrono::milliseconds>(test::kDeadline), i);
        challenged += outcome == "challenged" ? 1 : 0;
        closed += outcome == "closed" ? 1 : 0;
    }
    EXPECT_EQ(challenged, kMaxWaitingConnectionsPerProcess);
    EXPECT_EQ(closed, 1u);
    RawPeer another(sandbox);
    EXPECT_EQ(another.outcome(), "challenged");
}

// The delegate's checks of one admission (which signed program the peer runs, then the requirement its
// connection is pinned to) judge the look the listener took for it: its process is looked at once, also
// when the checks come later than a look is shared with other askers.
TEST(Admission, APeerIsLookedAtOncePerAdmission)
{
    testing::Sandbox sandbox;
    std::vector<security::OSStatus> checks;
    std::atomic<bool> deciding{false};
    std::promise<void> go;
    auto delegate = std::make_shared<test::FunctionDelegate>([&](std::shared_ptr<Connection> c) {
        deciding = true;
        go.get_future().wait();
        for (int i = 0; i < 3; ++i)
            checks.push_back(security::checkAuditToken(c->auditToken(), nullptr, {}));
        return serve(*c);
    });
    auto listener = Listener::create(kService);
    listener->setDelegate(delegate);
    listener->resume();
    test::StalledLooks lookers(sandbox.root());
    const std::size_t before = lookers.startedCount();
    {
        RawPeer peer(sandbox);
        peer.send(hello(peer.challenge()));
        EXPECT_TRUE(eventually([&] { return deciding.load(); }));
        sandbox.clock().advance(security::kLookReuse);
        go.set_value();
        EXPECT_EQ(peer.outcome(), "hello");
    }
    // Its hello was this process's words for it: it is no running code at all.
    EXPECT_EQ(checks, std::vector<security::OSStatus>(3, security::errSecCSNoSuchCode));
    EXPECT_EQ(lookers.startedCount() - before, 1u);
    listener->invalidate();
}

// A listener ended while its delegate decides: the socket is the admitted connection's from its verdict
// on, so it is answered, and it learns when its peer leaves (nothing of it is left behind).
TEST(Admission, AListenerEndedDuringAVerdictLeavesTheConnectionItsSocket)
{
    testing::Sandbox sandbox;
    std::atomic<bool> deciding{false};
    std::promise<void> go;
    auto events = std::make_shared<test::EventLog>();
    auto delegate = std::make_shared<test::FunctionDelegate>([&, events](std::shared_ptr<Connection> c) {
        deciding = true;
        go.get_future().wait();
        c->setInvalidationHandler([events] { events->add("invalidated"); });
        return serve(*c);
    });
    auto listener = Listener::create(kService);
    listener->setDelegate(delegate);
    listener->resume();
    RawPeer peer(sandbox);
    peer.send(hello(peer.challenge()));
    EXPECT_TRUE(eventually([&] { return deciding.load(); }));
    listener->invalidate();
    // What the listener's end handed to the I/O loop has run once this has.
    auto drained = std::make_shared<std::promise<void>>();
    asio::post(dispatch::ioContext(), [drained] { drained->set_value(); });
    const bool ended = drained->get_future().wait_for(test::kDeadline) == std::future_status::ready;
    go.set_value();
    ASSERT_TRUE(ended) << "the I/O loop did not come round";
    EXPECT_EQ(peer.outcome(), "hello");
    peer.hangUp();
    EXPECT_EQ(events->waitFor(1), std::vector<std::string>{"invalidated"});
}

// A peer whose look waits holds up no other peer's verdict: another is admitted meanwhile. At the look's
// deadline the peer is refused, and so is, without another look, a connection its process made before.
TEST(Admission, APeerWhoseLookWaitsHoldsUpNoOtherVerdict)
{
    testing::Sandbox sandbox;
    InProcessService service(kService);
    RawPeer waits(sandbox, std::nullopt, 2);
    test::StalledLooks stalled(sandbox.root());
    stalled.stall({waits.pid()});
    waits.send(hello(waits.challenge(0)), 0);
    const auto later = waits.challenge(1);
    EXPECT_TRUE(eventually([&] { return service.listener().waitingForVerdict() == 2; }));

    RawPeer other(sandbox);
    other.send(hello(other.challenge()));
    EXPECT_EQ(other.outcome(), "hello") << "admitted while the first peer's look waits";
    EXPECT_EQ(waits.outcome(std::chrono::milliseconds(0), 0), "nothing");
    EXPECT_EQ(stalled.running(), 1u);

    sandbox.clock().advance(security::kLookDeadline);
    EXPECT_EQ(waits.outcome(std::chrono::duration_cast<std::chrono::milliseconds>(test::kDeadline), 0), "closed");
    // Its look would answer now: only the memory of the one that did not refuses it.
    stalled.stall({});
    waits.send(hello(later), 1);
    EXPECT_EQ(waits.outcome(std::chrono::duration_cast<std::chrono::milliseconds>(test::kDeadline), 1), "closed");
}

// A peer whose look found its process gone (or in another exec) is refused at the door: its verdict,
// which judges by that look alone, never comes.
TEST(Admission, APeerWhoseLookFoundItGoneHasNoVerdict)
{
    testing::Sandbox sandbox;
    InProcessService service(kService);
    std::atomic<int> verdicts{0};
    service.onAccept([&](Connection&) { ++verdicts; });
    RawPeer peer(sandbox);
    const auto challenge = peer.challenge();
    // Its process ends (this one keeps its socket open), and then its hello comes.
    ASSERT_EQ(::kill(peer.pid(), SIGKILL), 0);
    siginfo_t ended{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(peer.pid()), &ended, WEXITED | WNOWAIT), 0);
    peer.send(hello(challenge));
    EXPECT_EQ(peer.outcome(), "closed");
    EXPECT_EQ(verdicts.load(), 0);
}

// A listener whose process has no descriptor left cannot accept: it says so once, with the count of its
// tries, and tries again (every 100 ms) until it can; then the peers that waited in the backlog are
// taken.
TEST(Admission, AFailureToAcceptIsCountedAndTheListenerGoesOn)
{
    testing::Sandbox sandbox;
    InProcessService service(kService);
    constexpr int kFailures = 5;
    detail::failAcceptsForTests(kFailures);
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < 3; ++i)
        peers.push_back(std::make_unique<RawPeer>(sandbox));
    for (auto& p : peers)
        EXPECT_EQ(p->outcome(), "challenged");
    EXPECT_EQ(call(kService), "answered");
    std::size_t lines = 0;
    for (const auto& message : sandbox.log().messages())
        lines += message.find("cannot accept a connection: Too many open files") != std::string::npos ? 1 : 0;
    EXPECT_EQ(lines, 1u) << "one line a minute, whose count tells the tries";
    detail::failAcceptsForTests(0);
}

TEST(Admission, AllUsersTogetherHaveAFixedNumberOfWaitingSlots)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as other users";
    testing::Sandbox sandbox;
    InProcessService service(kService);
    openToOthers(sandbox);
    std::vector<std::unique_ptr<RawPeer>> waiting;
    constexpr uid_t kFirstUser = 61000;
    const auto users = static_cast<uid_t>(kMaxWaitingConnections / kMaxWaitingConnectionsPerUser);
    for (uid_t user = kFirstUser; user < kFirstUser + users; ++user)
        for (std::size_t i = 0; i < kMaxWaitingConnectionsPerUser; ++i)
            waiting.push_back(std::make_unique<RawPeer>(sandbox, user));

    RawPeer another(sandbox, kFirstUser + users);
    EXPECT_EQ(another.outcome(), "closed");
    waiting.front()->challenge();
    waiting.front()->send(announcing(15, 9));
    EXPECT_EQ(waiting.front()->outcome(), "closed");
    EXPECT_EQ(call(kService), "answered");
}

// A user the delegate says it could never admit is closed as it is accepted: it is not even challenged,
// and however many of its connections come, they take no slot from anyone else.
TEST(Admission, AUserThatCouldNeverBeAdmittedIsClosedAtAccept)
{
    testing::Sandbox sandbox;
    class Door : public test::FunctionDelegate {
    public:
        using FunctionDelegate::FunctionDelegate;
        bool mayAdmitUser(Listener&, uid_t) override { return open; }
        std::atomic<bool> open{false};
    };
    auto delegate = std::make_shared<Door>([](std::shared_ptr<Connection> c) {
        return serve(*c);
    });
    auto listener = Listener::create(kService);
    listener->setDelegate(delegate);
    listener->resume();

    std::vector<std::unique_ptr<RawPeer>> refused;
    for (std::size_t i = 0; i < kMaxWaitingConnections + 1; ++i)
        refused.push_back(std::make_unique<RawPeer>(sandbox));
    for (auto& peer : refused)
        EXPECT_EQ(peer->outcome(), "closed");
    delegate->open = true;
    EXPECT_EQ(call(kService), "answered");
    listener->invalidate();
}

// The listener witnesses who wrote each hello, from the credentials the kernel passed with it: the raw
// peers' hellos are written by this process for its children's connections, a client's by itself.
TEST(Admission, AHelloIsWitnessedAsItsWritersOwnOrNot)
{
    testing::Sandbox sandbox;
    InProcessService service(kService);
    auto events = std::make_shared<test::EventLog>();
    service.onAccept([events](Connection& c) {
        for (const auto& seen : security::PeerWitness::of(c.auditToken()))
            events->add(seen.ownWords ? "its own" : "another's");
    });
    {
        RawPeer peer(sandbox);
        peer.send(hello(peer.challenge()));
        EXPECT_EQ(peer.outcome(), "hello");
    }
    EXPECT_EQ(call(kService), "answered");
    EXPECT_EQ(events->waitFor(2), (std::vector<std::string>{"another's", "its own"}));
}

// A connection whose thread cannot start (the system has none to give) is closed; its invalidation
// handler still runs once a thread can be had, and the listener goes on admitting.
TEST(Admission, AConnectionWithoutAThreadIsClosedAndTheListenerGoesOn)
{
    testing::Sandbox sandbox;
    InProcessService service(kService);
    auto events = std::make_shared<test::EventLog>();
    service.onAccept([events](Connection& c) { c.setInvalidationHandler([events] { events->add("invalidated"); }); });
    {
        RawPeer peer(sandbox);
        const auto challenge = peer.challenge();
        detail::failThreadStartsForTests(1);
        peer.send(hello(challenge));
        EXPECT_EQ(peer.outcome(), "closed");
        EXPECT_EQ(events->waitFor(1), std::vector<std::string>{"invalidated"});
    }
    EXPECT_EQ(call(kService), "answered");
}

}  // namespace
}  // namespace platform::xpc
