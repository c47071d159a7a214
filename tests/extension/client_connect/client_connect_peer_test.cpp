// The connection driver end to end: the client options' own transports over real sockets on 127.0.0.1
// to the loopback test server, servers that never answer or refuse, on the manual clock.

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

#include "tests/extension/client_connect/driver_harness.hpp"
#include "tests/peer/test_peer.hpp"
#include "tests/support/loopback_profile.hpp"
#include "tests/support/proxy_peers.hpp"
#include "tests/support/scripted_lookup.hpp"

namespace corvane
{
namespace
{

using namespace std::chrono_literals;
using test::DriverHarness;
using test::loopback_profile;

DriverHarness::Setup real_transports()
{
    DriverHarness::Setup setup;
    setup.real_transports = true;
    return setup;
}

// The test servers run on threads of their own and read the process-wide clock, which is the harness's
// manual clock until the harness goes; a server still answering the client's goodbye then could read a
// clock already destroyed. Declared after the harness, this stops the servers before it goes.
class ServersStopFirst {
public:
    explicit ServersStopFirst(std::initializer_list<peer::TestPeer*> peers) : peers_(peers) {}
    ~ServersStopFirst()
    {
        for (peer::TestPeer* p : peers_) p->stop();
    }
    ServersStopFirst(const ServersStopFirst&) = delete;
    ServersStopFirst& operator=(const ServersStopFirst&) = delete;

private:
    std::vector<peer::TestPeer*> peers_;
};

std::unique_ptr<peer::TestPeer> start_peer(peer::Transport transport, peer::PeerHooks hooks = {})
{
    peer::PeerOptions po;
    po.transport = transport;
    po.protection = peer::Protection::TLS_CRYPT;
    auto p = std::make_unique<peer::TestPeer>(po, std::move(hooks));
    p->start();
    return p;
}

// The first two events other than the transport's RESOLVE and WAIT.
std::vector<std::string> progress(const DriverHarness& h)
{
    std::vector<std::string> out;
    for (const std::string& e : h.record().events())
        if (e != "RESOLVE" && e != "WAIT" && out.size() < 2)
            out.push_back(e);
    return out;
}

std::string entry(unsigned short port, const char* proto)
{
    return "127.0.0.1 " + std::to_string(port) + " " + proto;
}

std::size_t connected_events(const DriverHarness& h)
{
    std::size_t n = 0;
    for (const std::string& e : h.record().events()) n += e.rfind("CONNECTED ", 0) == 0;
    return n;
}

bool wait_connected(const DriverHarness& h, std::size_t n)
{
    return h.record().wait([&] { return connected_events(h) >= n; });
}

// The delay of the newest "Client terminated, restarting in N ms..." line, once there are `n` of them.
std::optional<std::chrono::milliseconds> restart_delay(const DriverHarness& h, std::size_t n)
{
    const std::string head = "Client terminated, restarting in ";
    std::vector<std::string> lines;
    const bool seen = h.record().wait([&] {
        lines.clear();
        for (const std::string& l : h.record().log())
            if (l.rfind(head, 0) == 0)
                lines.push_back(l);
        return lines.size() >= n;
    });
    if (!seen)
        return std::nullopt;
    return std::chrono::milliseconds(std::stoll(lines.back().substr(head.size())));
}

// A connected session that the server drops: the next attempt goes to the same entry, whose name is
// looked up afresh; the other entry is never tried.
TEST(ClientConnectPeer, DroppedConnectedSessionRestartsOnTheSameEntryResolvedAfresh)
{
    test::ScriptedLookup lookup;
    lookup.answer_now("peer.test", {{}, {"127.0.0.1"}});
    auto peer = start_peer(peer::Transport::TCP);
    auto other = start_peer(peer::Transport::TCP);
    DriverHarness h(
        loopback_profile({"peer.test " + std::to_string(peer->port()) + " tcp", entry(other->port(), "tcp")}),
        real_transports());
    const ServersStopFirst servers_first{peer.get(), other.get()};
    h.start();
    ASSERT_TRUE(wait_connected(h, 1)) << h.record().log_text();
    EXPECT_EQ(lookup.hosts(), std::vector<std::string>{"peer.test"});

    peer->drop();
    const auto delay = restart_delay(h, 1);
    ASSERT_TRUE(delay) << h.record().log_text();
    h.advance(*delay);
    ASSERT_TRUE(wait_connected(h, 2)) << h.record().log_text();
    EXPECT_EQ(h.current_entry(), 0u);
    EXPECT_EQ(lookup.hosts(), (std::vector<std::string>{"peer.test", "peer.test"}));
    EXPECT_EQ(peer->record().sessions, 2u);
    EXPECT_EQ(other->record().sessions, 0u);
    EXPECT_EQ(h.record().count_event("RECONNECTING"), 1u);
}

// A temporary authentication failure ends the session without an error type; the restart waits for the
// server's back-off, not the default delay.
TEST(ClientConnectPeer, TemporaryAuthFailureRestartsAfterTheServersBackoff)
{
    peer::PeerHooks hooks;
    hooks.push_request = [] { return false; };
    auto peer = start_peer(peer::Transport::UDP, hooks);
    DriverHarness h(loopback_profile({entry(peer->port(), "udp")}), real_transports());
    const ServersStopFirst servers_first{peer.get()};
    h.start();
    ASSERT_TRUE(h.record().wait_log("Session is ACTIVE")) << h.record().log_text();
    peer->send_control("AUTH_FAILED,TEMP[backoff 7]:busy");
    ASSERT_TRUE(h.record().wait_log("Client terminated, restarting in 7000 ms...")) << h.record().log_text();
    h.advance(6900ms);
    h.settle();
    EXPECT_EQ(peer->record().sessions, 1u);
    h.advance(100ms);
    ASSERT_TRUE(peer->wait_until([](const peer::PeerRecord& r) { return r.sessions >= 2; }))
        << h.record().log_text();
    EXPECT_EQ(h.record().count_event("RECONNECTING"), 1u);
}

// The connection time-out stops while a session is connected and starts afresh with the attempt after
// it drops.
TEST(ClientConnectPeer, FreshConnectionTimeoutAfterAConnectedSessionDrops)
{
    auto silent = std::make_shared<std::atomic<bool>>(false);
    peer::PeerHooks hooks;
    hooks.from_client = peer::drop_while(silent);
    auto peer = start_peer(peer::Transport::TCP, hooks);
    DriverHarness::Setup setup = real_transports();
    setup.config = [](ClientOptions::Config& c) { c.clientconf.connect_timeout = 30; };
    DriverHarness h(
        loopback_profile(std::vector<std::string>{entry(peer->port(), "tcp")}, "server-poll-timeout 1000\n"),
        setup);
    const ServersStopFirst servers_first{peer.get()};
    h.start();
    ASSERT_TRUE(wait_connected(h, 1)) << h.record().log_text();
    h.advance(25s);  // connected past most of the first attempt's time-out
    h.settle();

    silent->store(true);
    peer->drop();
    const auto delay = restart_delay(h, 1);
    ASSERT_TRUE(delay) << h.record().log_text();
    h.advance(*delay);
    ASSERT_TRUE(h.record().wait_event("RECONNECTING")) << h.record().log_text();
    h.advance(29900ms);
    h.settle();
    EXPECT_EQ(h.record().count_event("CONNECTION_TIMEOUT"), 0u) << h.record().log_text();
    h.advance(100ms);
    ASSERT_TRUE(h.record().wait_event("CONNECTION_TIMEOUT")) << h.record().log_text();
    EXPECT_EQ(h.errors(Error::CONNECTION_TIMEOUT), 1u);
}

// A relay-mode profile whose server answers RELAY: the event, TUN_ERROR counted, no RECONNECTING, and the
// next session runs with the main configuration over the same TCP connection (the relay configuration
// would refuse the pushed options; the server accepts no second connection).
TEST(ClientConnectPeer, RelayHandsTheLiveConnectionToTheMainSession)
{
    // The relay session's push request is held (the hook is asked once per session), the main
    // session's answered. A flag the test set after seeing the request could be read by the server
    // only after it, answering the relay session's request.
    auto sessionsAsked = std::make_shared<std::atomic<int>>(0);
    peer::PeerHooks hooks;
    hooks.push_request = [sessionsAsked] { return sessionsAsked->fetch_add(1) > 0; };
    peer::PeerOptions po;
    po.transport = peer::Transport::TCP;
    auto peer = std::make_unique<peer::TestPeer>(po, hooks);
    const unsigned short port = peer->start();
    DriverHarness::Setup setup = real_transports();
    setup.config = [port](ClientOptions::Config& c) { c.clientconf.port_override = std::to_string(port); };
    DriverHarness h(test::loopback_profile("relay-mode.crvn", true), setup);
    const ServersStopFirst servers_first{peer.get()};
    h.start();
    ASSERT_TRUE(h.record().wait_log("Session is ACTIVE")) << h.record().log_text();
    ASSERT_TRUE(peer->wait_until([](const peer::PeerRecord& r) {
        return std::find(r.control_messages.begin(), r.control_messages.end(), "PUSH_REQUEST") !=
               r.control_messages.end();
    }));
    peer->send_control("RELAY");
    ASSERT_TRUE(h.record().wait_log("Client terminated, restarting in 0 ms...")) << h.record().log_text();
    ASSERT_TRUE(wait_connected(h, 1)) << h.record().log_text();
    const std::vector<std::string> events = h.record().events();
    EXPECT_NE(std::find(events.begin(), events.end(), "RELAY"), events.end());
    EXPECT_EQ(h.record().count_event("RECONNECTING"), 0u);
    h.sync();
    EXPECT_EQ(h.errors(Error::TUN_ERROR), 1u);
    EXPECT_EQ(peer->record().sessions, 2u);
    EXPECT_EQ(peer->record().connections, 1u);
}

// A UDP server that never answers: after the 10 s server poll the next entry is tried at once.
TEST(ClientConnectPeer, SilentServerIsGivenUpForTheNextEntry)
{
    asio::io_context quiet_io;
    asio::ip::udp::socket quiet(quiet_io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const unsigned short quiet_port = quiet.local_endpoint().port();
    auto peer = start_peer(peer::Transport::UDP);

    DriverHarness h(loopback_profile({entry(quiet_port, "udp"), entry(peer->port(), "udp")}),
                    real_transports());

    const ServersStopFirst servers_first{peer.get()};
    h.start();
    const std::string first =
        "Connecting to [127.0.0.1]:" + std::to_string(quiet_port) + " (127.0.0.1) via UDP";
    ASSERT_TRUE(h.record().wait_log(first)) << h.record().log_text();
    h.settle();
    EXPECT_FALSE(h.record().logged("Session is ACTIVE"));
    h.advance(10s);
    ASSERT_TRUE(h.record().wait_log("Server poll timeout, trying next remote entry..."))
        << h.record().log_text();
    ASSERT_TRUE(h.record().wait_log("Session is ACTIVE")) << h.record().log_text();
    EXPECT_EQ(h.current_entry(), 1u);
    EXPECT_EQ(peer->record().sessions, 1u);
    EXPECT_EQ(progress(h), (std::vector<std::string>{"RECONNECTING", "CONNECTING"}));
}

// A TCP server that refuses the connection ends the attempt without an error type (the connect failure
// is the transport's own); the restart after the default delay goes to the next entry.
TEST(ClientConnectPeer, RefusedServerMovesToTheNextEntry)
{
    unsigned short closed_port = 0;
    {
        asio::io_context io;
        asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        closed_port = a.local_endpoint().port();
    }
    auto peer = start_peer(peer::Transport::TCP);

    DriverHarness h(loopback_profile({entry(closed_port, "tcp"), entry(peer->port(), "tcp")}),
                    real_transports());

    const ServersStopFirst servers_first{peer.get()};
    h.start();
    ASSERT_TRUE(h.record().wait_log("Client terminated, restarting in 2000 ms...")) << h.record().log_text();
    h.advance(2s);
    ASSERT_TRUE(h.record().wait_log("Session is ACTIVE")) << h.record().log_text();
    EXPECT_EQ(h.current_entry(), 1u);
    EXPECT_EQ(progress(h), (std::vector<std::string>{"RECONNECTING", "CONNECTING"}));
}

// With address caching the server name is looked up once, before the first attempt; a renegotiation
// that the server starts runs the bulk lookup again once the cached addresses have decayed, and starts
// no second attempt.
TEST(ClientConnectPeer, RenegotiationRepeatsTheBulkLookup)
{
    test::ScriptedLookup lookup;
    lookup.answer_now("peer.test", {{}, {"127.0.0.1"}});
    auto peer = start_peer(peer::Transport::TCP);
    DriverHarness::Setup setup = real_transports();
    setup.config = [](ClientOptions::Config& c) { c.clientconf.tun_persist = true; };
    DriverHarness h(
        loopback_profile(std::vector<std::string>{"peer.test " + std::to_string(peer->port()) + " tcp"},
                         "remote-cache-lifetime 30\n"),
        setup);
    const ServersStopFirst servers_first{peer.get()};
    h.start();
    ASSERT_TRUE(h.record().wait_log("Session is ACTIVE")) << h.record().log_text();
    EXPECT_EQ(lookup.hosts(), std::vector<std::string>{"peer.test"});
    ASSERT_TRUE(peer->wait_until([](const peer::PeerRecord& r) { return r.activations >= 1; }));

    h.advance(31s);
    peer->renegotiate();
    ASSERT_TRUE(h.record().wait([&] { return lookup.hosts().size() == 2; })) << h.record().log_text();
    h.settle();
    EXPECT_EQ(peer->record().sessions, 1u);
    EXPECT_EQ(h.record().count_event("RECONNECTING"), 0u);
}

// Through an HTTP proxy there is no server poll: a server behind squid that never answers is not given
// up after 10 s.
TEST(ClientConnectPeer, NoServerPollThroughSquid)
{
    test::Squid squid(test::squid_basic_auth, "alice", "s3cret-pw");
    asio::io_context quiet_io;
    asio::ip::tcp::acceptor quiet(quiet_io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string proxy = "http-proxy 127.0.0.1 " + std::to_string(squid.port) + " auto" +
                              "\n<http-proxy-user-pass>\nalice\ns3cret-pw\n</http-proxy-user-pass>\n";
    DriverHarness h(loopback_profile({entry(quiet.local_endpoint().port(), "tcp")}, proxy),
                    real_transports());
    h.start();
    ASSERT_TRUE(h.record().wait([&] {
        return h.record().log_text().find("Connecting to ") != std::string::npos;
    })) << h.record().log_text();
    h.advance(30s);
    h.settle();
    EXPECT_FALSE(h.record().logged("Server poll timeout, trying next remote entry..."))
        << h.record().log_text();
    EXPECT_EQ(h.record().count_event("RECONNECTING"), 0u);
}

}  // namespace
}  // namespace corvane
