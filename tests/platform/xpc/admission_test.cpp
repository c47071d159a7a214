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
#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/layout.hpp"
#include "platform/security/peer_witness.hpp"
#include "platform/testing/sandbox.hpp"
#include "platform/xpc/connection_queue.hpp"
#include "platform/xpc/constants.hpp"
#include "platform/xpc/frame.hpp"
#include "xpc_test_support.hpp"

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

// A peer speaking raw bytes to the service kService. A child process makes the connection and stays
// until the peer goes, so that the service sees a peer of its own, not one in this process (whose
// bytes it would count as under way for the manual clock).
class RawPeer {
public:
    // As `uid` when given (the test must run as root, and the sandbox be open to others: openToOthers).
    explicit RawPeer(const testing::Sandbox& sandbox, std::optional<uid_t> uid = std::nullopt)
    {
        const auto path = (sandbox.layout().xpcSystemDirectory / (std::string(kService) + ".sock")).string();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int connected[2];
        if (fd_ < 0 || ::pipe2(connected, O_CLOEXEC) != 0)
            throw std::runtime_error("cannot make a socket");
        child_ = ::fork();
        if (child_ == 0) {
            // Only async-signal-safe calls in the child of a threaded program. It keeps no other
            // descriptor of ours: a copy of a socket the service closes would keep it open.
            const unsigned lo = static_cast<unsigned>(std::min(fd_, connected[1]));
            const unsigned hi = static_cast<unsigned>(std::max(fd_, connected[1]));
            ::close_range(3, lo - 1, 0);
            ::close_range(lo + 1, hi - 1, 0);
            ::close_range(hi + 1, ~0u, 0);
            const bool becameUser = !uid || (::setgid(*uid) == 0 && ::setuid(*uid) == 0);
            const char ok =
                becameUser && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 'y' : 'n';
            [[maybe_unused]] const ssize_t n = ::write(connected[1], &ok, 1);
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
        ::close(fd_);
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    void send(const std::vector<std::uint8_t>& bytes)
    {
        // A service that closes first makes the rest fail; what it did is what the tests look at.
        [[maybe_unused]] const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

    // The service's challenge, once it came (the outcome is "challenged" until it has).
    std::uint64_t challenge()
    {
        EXPECT_EQ(outcome(), "challenged");
        return challenge_.value_or(0);
    }

    // Waits for what the service does next: "challenged" when it sends its challenge, "closed" when it
    // closes the connection, "hello" when it answers with its hello, "nothing" at the deadline (real
    // time).
    std::string outcome(std::chrono::milliseconds deadline = std::chrono::duration_cast<std::chrono::milliseconds>(test::kDeadline))
    {
        const auto end = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            if (!frames_.empty()) {
                const Frame frame = frames_.front();
                frames_.erase(frames_.begin());
                if (frame.kind == FrameKind::Challenge) {
                    challenge_ = frame.callId;
                    return "challenged";
                }
                return frame.kind == FrameKind::Hello ? "hello" : "other";
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0)
                return "nothing";
            std::uint8_t buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                return "closed";
            if (!reader_.feed(buffer, static_cast<std::size_t>(n), frames_))
                return "garbage";
        }
    }

private:
    int fd_ = -1;
    pid_t child_ = -1;
    FrameReader reader_;
    std::vector<Frame> frames_;
    std::optional<std::uint64_t> challenge_;
};

// Lets other users reach the sandbox's system socket folder, as they reach the real one.
void openToOthers(const testing::Sandbox& sandbox)
{
    for (auto folder = sandbox.layout().xpcSystemDirectory; folder != sandbox.root().parent_path(); folder = folder.parent_path())
        ::chmod(folder.c_str(), 0755);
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
        c->setExportedInterface(Interface::of<test::TestService>());
        c->setExportedObject<test::TestService>(std::make_shared<test::TestServer>());
        c->resume();
        return true;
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
