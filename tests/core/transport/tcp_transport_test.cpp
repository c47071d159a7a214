// The stream transport on real TCP connections: a peer written in the test, and dnsmasq, whose DNS over
// TCP uses the very same 2-byte framing.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include <array>
#include <string>
#include <vector>

#include "core/corvane/transport/tcp_transport.hpp"
#include "tests/core/transport/tcp_transport_fixture.hpp"
#include "tests/support/dns_peers.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scripted_lookup.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using test::framed;
using test::run_until;
using test::TcpFixture;
using test::TcpPeer;

// One client goes through its whole life here: before start, connected, one echoed packet, stop.
// The checks read f.parent.calls by position: entries 0 and 1 are the connection states, entry 2
// the drained queue and the last one the received packet, so a new notification before the drain
// shifts the later checks.
TEST(TcpTransport, ConnectsWithNagleOffAndCarriesFramedPackets)
{
    test::LogCapture log;
    TcpFixture f;
    TcpPeer peer(f.io);
    // The peer sends back the same bytes it read, length prefix included, so the client receives a
    // well-formed packet that the test never has to frame itself.
    peer.echo = true;
    // The peer binds to port 0 and the system picks the port, so the peer has to exist before the
    // server list can be filled.
    f.config->server_list = test::one_server("127.0.0.1", peer.port(), Protocol(Protocol::TCPv4), "127.0.0.1");
    // The client is created here without being started, because the next checks need one that
    // exists but has no connection yet.
    f.client = f.config->create_client(f.io, &f.parent);

    std::string host, port, proto, addr;
    f.client->remote_endpoint_info(host, port, proto, addr);
    EXPECT_EQ(addr, "0.0.0.0");
    EXPECT_FALSE(f.send("early"));
    EXPECT_FALSE(f.client->send_queue_empty());
    EXPECT_TRUE(f.client->has_send_queue());

    f.client->start();
    ASSERT_TRUE(f.connected()) << testing::PrintToString(f.parent.calls);
    EXPECT_EQ(f.parent.calls, (std::vector<std::string>{"transport_waiting", "transport_connecting"}));
    EXPECT_EQ(log.lines.at(0), "Contacting 127.0.0.1:" + std::to_string(peer.port()) + " via TCPv4\n");
    // Starting from 0 means the check below can pass only if the kernel reports the option as on.
    // It tests for non-zero, as the value of a set option need not be 1.
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    ASSERT_EQ(getsockopt(f.client->native_handle(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_NE(nodelay, 0);
    f.client->remote_endpoint_info(host, port, proto, addr);
    EXPECT_EQ(host + " " + port + " " + proto + " " + addr,
              "127.0.0.1 " + std::to_string(peer.port()) + " TCPv4 127.0.0.1");

    ASSERT_TRUE(f.send("ABC"));
    ASSERT_TRUE(run_until(f.io, [&] { return f.parent.packets.size() == 1; }));
    // The explicit length of 5 is needed because the expected bytes begin with a NUL, where a
    // plain C string would end. The literal is split because "\x03ABC" would be read as one long
    // hex escape.
    EXPECT_EQ(peer.received, std::string("\x00\x03" "ABC", 5));
    EXPECT_EQ(f.parent.packets[0], "ABC");
    EXPECT_TRUE(f.client->send_queue_empty());
    EXPECT_EQ(f.parent.calls.at(2), "send_queue_drained");

    f.client->set_align_adjust(4);
    using PlainLink = TCPTransport::LinkCommon<asio::ip::tcp::socket, TCPTransport::Client, false>;
    // The 6 matches the 4 set above plus the 2 bytes of the length prefix. The cast is unchecked,
    // so the alias must go on naming the link type that the client really creates.
    EXPECT_EQ(static_cast<PlainLink&>(*f.tcp().link()).frame_context().align_offset(), 6u);

    // A second start does nothing; after stop nothing more is sent or heard.
    f.client->start();
    f.client->stop();
    f.client->start();
    // Still -1 after the last start, so a stopped client does not open a new socket.
    EXPECT_EQ(f.client->native_handle(), -1);
    EXPECT_FALSE(f.send("late"));
    test::drain(f.io);
    // The packet is still the last entry, so neither stop() nor the handlers run by the drain told
    // the parent anything.
    EXPECT_EQ(f.parent.calls.back(), "transport_recv(3)");
}

TEST(TcpTransport, PeerClosingTheStreamIsReportedOnce)
{
    test::LogCapture log;
    TcpFixture f;
    TcpPeer peer(f.io);
    f.config->server_list = test::one_server("127.0.0.1", peer.port(), Protocol(Protocol::TCPv4), "127.0.0.1");
    f.start();
    ASSERT_TRUE(f.connected());
    // The kernel can complete a connection before the peer's accept handler has run, so
    // connected() on the client side is not enough: peer.conn is usable only once accepted is set.
    ASSERT_TRUE(run_until(f.io, [&] { return peer.accepted; }));
    // Shutting down only the sending side gives the client an orderly end of stream instead of a
    // reset.
    peer.conn.shutdown(asio::ip::tcp::socket::shutdown_send);
    // Three calls are the two connection states and the error. The drain that follows gives a
    // second report the chance to show up before the size is checked again.
    ASSERT_TRUE(run_until(f.io, [&] { return f.parent.calls.size() == 3; }));
    test::drain(f.io);
    EXPECT_EQ(f.parent.calls.back(), "transport_error(TRANSPORT_ERROR, Transport error on '127.0.0.1: NETWORK_EOF_ERROR)");
    EXPECT_EQ(f.parent.calls.size(), 3u);
    EXPECT_EQ(f.stats->get_error_count(Error::NETWORK_EOF_ERROR), 1u);
    EXPECT_NE(log.text().find("TCP recv EOF\n"), std::string::npos);
    EXPECT_EQ(f.client->native_handle(), -1);  // stopped before the parent heard
}

TEST(TcpTransport, ZeroLengthPrefixEndsTheTransport)
{
    test::LogCapture log;
    TcpFixture f;
    TcpPeer peer(f.io);
    f.config->server_list = test::one_server("127.0.0.1", peer.port(), Protocol(Protocol::TCPv4), "127.0.0.1");
    f.start();
    ASSERT_TRUE(f.connected());
    ASSERT_TRUE(run_until(f.io, [&] { return peer.accepted; }));
    // One write carries 00 02 "ok", then 00 00, then 00 05 "never". The packet before the bad
    // prefix must still be delivered, and the one behind it must not.
    peer.write(framed("ok") + std::string("\x00\x00", 2) + framed("never"));
    ASSERT_TRUE(run_until(f.io, [&] { return f.parent.calls.size() == 4; }));
    EXPECT_EQ(f.parent.calls[2], "transport_recv(2)");
    EXPECT_EQ(f.parent.calls[3], "transport_error(TRANSPORT_ERROR, Transport error on '127.0.0.1: TCP_SIZE_ERROR)");
    EXPECT_EQ(f.stats->get_error_count(Error::TCP_SIZE_ERROR), 1u);
    EXPECT_NE(log.text().find("TLS-TCP packet extract error: embedded_packet_size_error\n"), std::string::npos);
}

TEST(TcpTransport, ParentDroppingTheClientOnTheFirstOfThreePacketsGetsOne)
{
    TcpFixture f;
    TcpPeer peer(f.io);
    f.config->server_list = test::one_server("127.0.0.1", peer.port(), Protocol(Protocol::TCPv4), "127.0.0.1");
    f.start();
    ASSERT_TRUE(f.connected());
    ASSERT_TRUE(run_until(f.io, [&] { return peer.accepted; }));
    // The callback destroys the client while its link is still unpacking what it read, so the link
    // must stop there without touching the client again. After this f.client is null and must not
    // be used.
    f.parent.on_recv = [&](BufferAllocated&) { f.client.reset(); };
    peer.write(framed("1") + framed("2") + framed("3"));
    ASSERT_TRUE(run_until(f.io, [&] { return !f.client; }));
    test::drain(f.io);
    EXPECT_EQ(f.parent.packets, std::vector<std::string>{"1"});
}

TEST(TcpTransport, StopRequeueingDeliversTheCurrentReadThenReceivesNoMore)
{
    TcpFixture f;
    TcpPeer peer(f.io);
    f.config->server_list = test::one_server("127.0.0.1", peer.port(), Protocol(Protocol::TCPv4), "127.0.0.1");
    f.start();
    ASSERT_TRUE(f.connected());
    ASSERT_TRUE(run_until(f.io, [&] { return peer.accepted; }));
    // Called from inside the receive callback, while the current read is still being handled.
    f.parent.on_recv = [&](BufferAllocated&) { f.client->stop_requeueing(); };
    peer.write(framed("1"));
    ASSERT_TRUE(run_until(f.io, [&] { return f.parent.packets.size() == 1; }));
    peer.write(framed("2"));
    // The expected outcome is that nothing happens, so there is no condition to wait for and the
    // loop simply runs for a fixed time.
    f.io.run_for(100ms);
    EXPECT_EQ(f.parent.packets, std::vector<std::string>{"1"});
    EXPECT_EQ(f.parent.calls.back(), "transport_recv(1)");  // and no failure: the link stays open
    EXPECT_NE(f.client->native_handle(), -1);
}

TEST(TcpTransport, ParentWithoutTunnelProtocolGetsTheStreamUnframed)
{
    TcpFixture f;
    TcpPeer peer(f.io);
    // Set before f.start(), so that the connection is unframed from its first byte.
    f.parent.carries_tunnel = false;
    f.config->server_list = test::one_server("127.0.0.1", peer.port(), Protocol(Protocol::TCPv4), "127.0.0.1");
    f.start();
    ASSERT_TRUE(f.connected());
    ASSERT_TRUE(f.send("CONNECT x"));
    ASSERT_TRUE(run_until(f.io, [&] { return peer.received == "CONNECT x"; }));
    peer.write("HTTP/1.1 200 OK\r\n");
    ASSERT_TRUE(run_until(f.io, [&] { return f.parent.packets.size() == 1; }));
    EXPECT_EQ(f.parent.packets[0], "HTTP/1.1 200 OK\r\n");
    // The 17 bytes of the reply reached the parent, yet on an unframed stream they leave this
    // counter at zero.
    EXPECT_EQ(f.stats->get_stat(SessionStats::BYTES_IN), 0u);
}

TEST(TcpTransport, FailuresBeforeTheLinkStopAndReportOnce)
{
    test::ScriptedLookup lookup;
    lookup.answer_now("nowhere.test", {test::ScriptedLookup::host_not_found(), {}});
    test::TestSocketProtect refuse(false);
    const int closed_port = test::free_port(SOCK_STREAM);
    const std::string closed = "127.0.0.1:" + std::to_string(closed_port);
    struct Case {
        const char* name;
        RemoteList::Ptr list;
        BaseSocketProtect* protect;
        Error::Type counted;
        std::vector<std::string> calls;
    };
    // The first call shows the path taken: a list with an address goes straight to
    // "transport_waiting", one with only a name to "transport_resolving". In the last case
    // host:port appears twice because the server's name and its address are both 127.0.0.1.
    const std::vector<Case> cases = {
        {"protect refused", test::one_server("127.0.0.1", 9, Protocol(Protocol::TLSv4), "127.0.0.1"), &refuse,
         Error::SOCKET_PROTECT_ERROR,
         {"transport_waiting", "transport_error(SUCCESS, socket_protect error (TLS/TCPv4))"}},
        {"lookup failed", test::one_server("nowhere.test", 9, Protocol(Protocol::TCPv4)), nullptr, Error::RESOLVE_ERROR,
         {"transport_resolving", "transport_error(SUCCESS, DNS resolve error on 'nowhere.test' for TCPv4 session: " +
                                     test::ScriptedLookup::host_not_found().message() + ")"}},
        {"connect refused", test::one_server("127.0.0.1", closed_port, Protocol(Protocol::TCPv4), "127.0.0.1"),
         nullptr, Error::TCP_CONNECT_ERROR,
         {"transport_waiting", "transport_error(SUCCESS, TCPv4 connect error on '" + closed + "' (" + closed +
                                   "): " + std::error_code(ECONNREFUSED, std::system_category()).message() + ")"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case starts with an empty call list and fresh counters, so the
        // count of 1 belongs to this case alone.
        TcpFixture f(c.list);
        f.config->socket_protector = c.protect;
        f.start();
        // The result is left unchecked because the comparison of the calls below fails with more
        // detail if the wait runs out.
        run_until(f.io, [&] { return f.parent.calls.size() == c.calls.size(); });
        test::drain(f.io);
        EXPECT_EQ(f.parent.calls, c.calls);
        EXPECT_EQ(f.stats->get_error_count(c.counted), 1u);
        EXPECT_EQ(f.client->native_handle(), -1);
    }
}

TEST(TcpTransport, DnsmasqAnswersThreeQueriesAsThreePackets)
{
    test::Dnsmasq dns;
    TcpFixture f(test::one_server("127.0.0.1", dns.port(), Protocol(Protocol::TCPv4), "127.0.0.1"));
    f.start();
    ASSERT_TRUE(f.connected());
    for (std::uint16_t id : {0x101, 0x102, 0x103})
        ASSERT_TRUE(f.send(test::dns_query(id, "peer.test")));
    ASSERT_TRUE(run_until(f.io, [&] { return f.parent.packets.size() == 3; }));
    // Packet i must answer query 0x101 + i, so packets[2] must carry 0x103. This checks the order
    // as well as the split into packets.
    for (std::uint16_t i = 0; i < 3; ++i)
        EXPECT_TRUE(test::dns_answers_peer(f.parent.packets[i], static_cast<std::uint16_t>(0x101 + i))) << i;
}

}  // namespace
}  // namespace corvane
