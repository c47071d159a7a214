// The datagram transport against an echo on loopback and against dnsmasq.

#include <gtest/gtest.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <asio/ip/udp.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/corvane/transport/transport_relay_factory.hpp"
#include "core/corvane/transport/udp_transport.hpp"
#include "tests/core/transport/transport_test_util.hpp"
#include "tests/support/dns_peers.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scripted_lookup.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using test::RecordingTransportParent;
using test::run_until;

// Sends every datagram back to its sender, and can send on its own to the last sender.
struct UdpEcho {
    asio::ip::udp::socket socket;
    asio::ip::udp::endpoint from;
    std::array<char, 65536> buf{};
    std::vector<std::string> got;

    UdpEcho(asio::io_context& io, const char* address)
        : socket(io, asio::ip::udp::endpoint(asio::ip::make_address(address), 0))
    {
        receive();
    }
    void receive()
    {
        socket.async_receive_from(asio::buffer(buf), from, [this](const std::error_code& error, std::size_t n) {
            if (error)
                return;
            got.emplace_back(buf.data(), n);
            socket.send_to(asio::buffer(buf.data(), n), from);
            receive();
        });
    }
    void send(const std::string& bytes) { socket.send_to(asio::buffer(bytes), from); }
    int port() const { return socket.local_endpoint().port(); }
};

struct UdpFixture : test::TransportClientFixture<UDPTransport::ClientConfig> {
    using TransportClientFixture::TransportClientFixture;
    UDPTransport::Client& udp() { return static_cast<UDPTransport::Client&>(*client); }
    bool send(const std::string& bytes) { return client->send_copy(const_buffer_from(bytes)); }
    std::uint64_t stat(SessionStats::Stats s) const { return stats->get_stat(s); }
};

// A client started towards an echo on 127.0.0.1; connected() says whether it got there.
struct EchoedUdp : UdpFixture {
    UdpEcho echo{io, "127.0.0.1"};
    EchoedUdp()
    {
        config->server_list = test::one_server("127.0.0.1", echo.port(), Protocol(Protocol::UDPv4), "127.0.0.1");
        start();
    }
};

bool ipv6_loopback_usable()
{
    asio::io_context io;
    asio::ip::udp::socket s(io);
    std::error_code error;
    s.open(asio::ip::udp::v6(), error);
    if (!error)
        s.bind(asio::ip::udp::endpoint(asio::ip::make_address("::1"), 0), error);
    return !error;
}

TEST(UdpTransport, ConnectsKeepsEightReceivesAndCarriesDatagrams)
{
    struct Case {
        const char* address;
        Protocol proto;
        const char* shown;
    };
    for (const Case& c : {Case{"127.0.0.1", Protocol(Protocol::UDPv4), "127.0.0.1"},
                          Case{"::1", Protocol(Protocol::UDPv6), "[::1]"}}) {
        SCOPED_TRACE(c.address);
        if (std::string(c.address) == "::1" && !ipv6_loopback_usable()) {
            GTEST_SKIP() << "::1 cannot be bound here";
        }
        test::LogCapture log;
        UdpFixture f;
        UdpEcho echo(f.io, c.address);
        f.config->server_list = test::one_server(c.address, echo.port(), c.proto, c.address);
        test::TestSocketProtect protect(true);
        f.config->socket_protector = &protect;

        EXPECT_FALSE(f.config->is_relay());
        f.client = f.config->create_client(f.io, &f.parent);
        EXPECT_FALSE(f.send("early"));  // no link yet: nothing sent, nothing counted
        f.client->start();
        ASSERT_TRUE(f.connected()) << testing::PrintToString(f.parent.calls);
        EXPECT_EQ(f.parent.calls, (std::vector<std::string>{"transport_waiting", "transport_connecting"}));
        const std::string endpoint = std::string(c.shown) + ":" + std::to_string(echo.port());
        EXPECT_EQ(log.lines.at(0), "Contacting " + endpoint + " via UDP\n");
        EXPECT_EQ(protect.asked_endpoint, c.address);
        EXPECT_EQ(protect.asked_socket, f.client->native_handle());
        EXPECT_EQ(f.udp().link()->reads_outstanding(), 8u);

        std::string host, port, proto, addr;
        f.client->remote_endpoint_info(host, port, proto, addr);
        EXPECT_EQ(host + " " + port + " " + proto + " " + addr,
                  std::string(c.address) + " " + std::to_string(echo.port()) + " " + c.proto.name() + " " + c.address);
        EXPECT_EQ(f.client->remote_port(), echo.port());
        EXPECT_FALSE(f.client->has_send_queue());

        ASSERT_TRUE(f.send("hello"));
        ASSERT_TRUE(run_until(f.io, [&] { return f.parent.packets.size() == 1; }));
        EXPECT_EQ(f.parent.packets[0], "hello");
        EXPECT_EQ(f.stat(SessionStats::BYTES_OUT), 5u);
        EXPECT_EQ(f.stat(SessionStats::PACKETS_OUT), 1u);
        EXPECT_EQ(f.stat(SessionStats::BYTES_IN), 5u);
        EXPECT_EQ(f.stat(SessionStats::PACKETS_IN), 1u);
        EXPECT_EQ(f.udp().link()->reads_outstanding(), 8u);  // the same record went out again

        // A second start does nothing, before and after stop.
        f.client->start();
        EXPECT_EQ(f.parent.calls.size(), 3u);
        f.client->set_align_adjust(3);
        EXPECT_EQ(f.udp().link()->frame_context().align_offset(), 3u);
        f.client->stop();
        f.client->start();
        EXPECT_EQ(f.client->native_handle(), -1);
        EXPECT_FALSE(f.send("late"));
        test::drain(f.io);
        EXPECT_EQ(f.udp().link()->reads_outstanding(), 0u);
        EXPECT_EQ(f.parent.calls.size(), 3u);
    }
}

TEST(UdpTransport, EmptyDatagramIsNeitherCountedNorDelivered)
{
    EchoedUdp f;
    UdpEcho& echo = f.echo;
    ASSERT_TRUE(f.connected());
    ASSERT_TRUE(f.send("x"));  // lets the echo learn the client's address
    ASSERT_TRUE(run_until(f.io, [&] { return f.parent.packets.size() == 1; }));
    echo.send("");
    echo.send("yz");
    ASSERT_TRUE(run_until(f.io, [&] { return f.parent.packets.size() == 2; }));
    EXPECT_EQ(f.parent.packets[1], "yz");
    EXPECT_EQ(f.stat(SessionStats::PACKETS_IN), 2u);
    EXPECT_EQ(f.stat(SessionStats::BYTES_IN), 3u);
    EXPECT_EQ(f.udp().link()->reads_outstanding(), 8u);
}

TEST(UdpTransport, ParentStoppingOrDroppingTheClientInsideRecvEndsReceiving)
{
    for (const bool drop : {false, true}) {
        SCOPED_TRACE(drop ? "dropped" : "stopped");
            UdpFixture f;
        UdpEcho echo(f.io, "127.0.0.1");
        f.config->server_list = test::one_server("127.0.0.1", echo.port(), Protocol(Protocol::UDPv4), "127.0.0.1");
        f.start();
        ASSERT_TRUE(f.connected());
        UDPTransport::UDPLink::Ptr link = f.udp().link();
        std::size_t outstanding_inside = 0;
        f.parent.on_recv = [&](BufferAllocated&) {
            outstanding_inside = link->reads_outstanding();
            if (drop)
                f.client.reset();
            else
                f.client->stop();
        };
        ASSERT_TRUE(f.send("one"));
        ASSERT_TRUE(run_until(f.io, [&] { return f.parent.packets.size() == 1; }));
        EXPECT_EQ(outstanding_inside, 7u);
        EXPECT_LE(link->reads_outstanding(), 7u);  // the delivering receive was not queued again
        test::drain(f.io);
        EXPECT_EQ(link->reads_outstanding(), 0u);
        EXPECT_EQ(f.parent.calls.back(), "transport_recv(3)");
    }
}

TEST(UdpTransport, FailuresBeforeTheLinkStopAndReportOnce)
{
    test::ScriptedLookup lookup;
    lookup.answer_now("nowhere.test", {test::ScriptedLookup::host_not_found(), {}});
    test::TestSocketProtect refuse(false);
    const std::string refused_msg = std::error_code(EACCES, std::system_category()).message();
    struct Case {
        const char* name;
        RemoteList::Ptr list;
        BaseSocketProtect* protect;
        Error::Type counted;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"protect refused", test::one_server("127.0.0.1", 9, Protocol(Protocol::UDPv4), "127.0.0.1"), &refuse,
         Error::SOCKET_PROTECT_ERROR,
         {"transport_waiting", "transport_error(SUCCESS, socket_protect error (UDP))"}},
        {"lookup failed", test::one_server("nowhere.test", 9, Protocol(Protocol::UDPv4)), nullptr, Error::RESOLVE_ERROR,
         {"transport_resolving", "transport_error(SUCCESS, DNS resolve error on 'nowhere.test' for UDP session: " +
                                     test::ScriptedLookup::host_not_found().message() + ")"}},
        {"connect failed", test::one_server("255.255.255.255", 9, Protocol(Protocol::UDPv4), "255.255.255.255"),
         nullptr, Error::UDP_CONNECT_ERROR,
         {"transport_waiting", "transport_error(SUCCESS, UDP connect error on '255.255.255.255:9' "
                               "(255.255.255.255:9): " + refused_msg + ")"}},
        {"no server", RemoteList::Ptr(new RemoteList(nullptr)), nullptr, Error::SUCCESS,
         {"transport_error(SUCCESS, remote_list_error: current remote server item is undefined)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UdpFixture f(c.list);
        f.config->socket_protector = c.protect;
        f.start();
        run_until(f.io, [&] { return f.parent.calls.size() == c.calls.size(); });
        test::drain(f.io);
        EXPECT_EQ(f.parent.calls, c.calls);
        if (c.counted != Error::SUCCESS) {
            EXPECT_EQ(f.stats->get_error_count(c.counted), 1u);
        }
        EXPECT_EQ(f.client->native_handle(), -1);
    }
}

TEST(UdpTransport, LookupResultAfterStopIsDropped)
{
    test::ScriptedLookup lookup;
    UdpFixture f(test::one_server("slow.test", 9, Protocol(Protocol::UDPv4)));
    f.start();
    ASSERT_TRUE(lookup.wait_blocked(1));
    f.client->stop();
    lookup.release({{}, {"127.0.0.1"}});
    ASSERT_TRUE(test::ScriptedLookup::wait_records_alive_at_most(0));
    test::drain(f.io);
    EXPECT_EQ(f.parent.calls, std::vector<std::string>{"transport_resolving"});
}

TEST(UdpTransport, ResolvedServerIsContacted)
{
    test::ScriptedLookup lookup;
    UdpFixture f;
    UdpEcho echo(f.io, "127.0.0.1");
    lookup.answer_now("echo.test", {{}, {"127.0.0.1"}});
    f.config->server_list = test::one_server("echo.test", echo.port(), Protocol(Protocol::UDPv4));
    f.start();
    ASSERT_TRUE(f.connected());
    EXPECT_EQ(f.parent.calls, (std::vector<std::string>{"transport_resolving", "transport_waiting",
                                                        "transport_connecting"}));
    EXPECT_EQ(test::addresses_of(*f.config->server_list->get_item(0)), "127.0.0.1");
}

TEST(UdpTransport, DatagramsFromAnotherSourceAreDroppedUnlessFloatIsOn)
{
    EchoedUdp f;
    UdpEcho& echo = f.echo;
    ASSERT_TRUE(f.connected());

    // A connected socket never hears other sources, so the read handler gets a made-up sender.
    struct Case {
        const char* sender;
        int port;
        bool accept_any;
        bool delivered;
    };
    const Case cases[] = {
        {"127.0.0.1", echo.port(), false, true},
        {"127.0.0.2", echo.port(), false, false},
        {"127.0.0.1", echo.port() + 1, false, false},
        {"192.0.2.1", 7, true, true},
    };
    std::uint64_t bad = 0;
    for (const Case& c : cases) {
        f.config->accept_any_source = c.accept_any;
        UDPTransport::PacketFrom pf;
        pf.buf = BufferAllocated(reinterpret_cast<const unsigned char*>("pkt"), 3);
        pf.sender_endpoint = asio::ip::udp::endpoint(asio::ip::make_address(c.sender), static_cast<std::uint16_t>(c.port));
        const std::size_t before = f.parent.packets.size();
        f.udp().handle_datagram(pf);
        EXPECT_EQ(f.parent.packets.size() - before, c.delivered ? 1u : 0u) << c.sender << ":" << c.port;
        bad += c.delivered ? 0 : 1;
    }
    EXPECT_EQ(f.stats->get_error_count(Error::BAD_SRC_ADDR), bad);
}

// A refused datagram is counted and logged when its batch goes out; the others of the batch still go.
TEST(UdpTransport, SendFailureIsCountedAndLeavesTheTransportUp)
{
    test::LogCapture log;
    EchoedUdp f;
    ASSERT_TRUE(f.connected());
    log.lines.clear();
    EXPECT_TRUE(f.send(std::string(70000, 'x')));  // larger than any datagram
    EXPECT_TRUE(f.send("still up"));
    ASSERT_TRUE(run_until(f.io, [&] { return f.parent.packets.size() == 1; }));
    EXPECT_EQ(f.parent.packets[0], "still up");
    EXPECT_EQ(log.text(), "UDP send exception: send: " +
                              std::error_code(EMSGSIZE, std::system_category()).message() + "\n");
    EXPECT_EQ(f.stats->get_error_count(Error::NETWORK_SEND_ERROR), 1u);
    EXPECT_EQ(f.stat(SessionStats::PACKETS_OUT), 1u);
}

// The datagrams one job sends leave together (a batch holds 64) and arrive in order; each is counted
// alone both ways.
TEST(UdpTransport, ABurstLeavesInBatchesAndArrivesInOrder)
{
    EchoedUdp f;
    UdpEcho& echo = f.echo;
    ASSERT_TRUE(f.connected());
    std::vector<std::string> sent;
    for (int i = 0; i < 100; ++i) {
        sent.push_back("datagram " + std::to_string(i));
        ASSERT_TRUE(f.send(sent.back()));
    }
    EXPECT_EQ(f.udp().link()->send_calls(), 1u);  // the first 64, when the 65th came
    EXPECT_TRUE(echo.got.size() <= 64u);
    ASSERT_TRUE(run_until(f.io, [&] { return f.parent.packets.size() == sent.size(); }));
    EXPECT_EQ(f.udp().link()->send_calls(), 2u);
    EXPECT_EQ(echo.got, sent);
    EXPECT_EQ(f.parent.packets, sent);
    EXPECT_EQ(f.stat(SessionStats::PACKETS_OUT), 100u);
    EXPECT_EQ(f.stat(SessionStats::PACKETS_IN), 100u);
    EXPECT_EQ(f.udp().link()->datagrams_received(), 100u);
}

// What arrives cut short (a datagram larger than the receive buffers) is not the datagram that was sent:
// counted as a receive error and not delivered; receiving goes on.
TEST(UdpTransport, DatagramLargerThanTheReceiveBuffersIsARecvError)
{
    test::LogCapture log;
    EchoedUdp f;
    UdpEcho& echo = f.echo;
    ASSERT_TRUE(f.connected());
    ASSERT_TRUE(f.send("x"));  // lets the echo learn the client's address
    ASSERT_TRUE(run_until(f.io, [&] { return f.parent.packets.size() == 1; }));
    log.lines.clear();
    echo.send(std::string(f.udp().link()->frame_context().payload() + 1, 'y'));
    echo.send("after");
    ASSERT_TRUE(run_until(f.io, [&] { return f.parent.packets.size() == 2; }));
    EXPECT_EQ(f.parent.packets[1], "after");
    EXPECT_EQ(f.stats->get_error_count(Error::NETWORK_RECV_ERROR), 1u);
    EXPECT_EQ(log.text(), "UDP recv error: " + std::error_code(EMSGSIZE, std::system_category()).message() + "\n");
    EXPECT_EQ(f.stat(SessionStats::PACKETS_IN), 2u);
}

// A run of datagrams that the server sent as one segmented message arrives, on a socket that takes such
// runs whole, as one message: each datagram is still delivered on its own, in order, the shorter last one
// too, and counted as one.
TEST(UdpTransport, ARunThatArrivesAsOneMessageIsDeliveredDatagramByDatagram)
{
    EchoedUdp f;
    UdpEcho& echo = f.echo;
    ASSERT_TRUE(f.connected());
    if (!f.udp().link()->receives_coalesced())
        GTEST_SKIP() << "the kernel does not hand over runs of datagrams whole (UDP_GRO)";
    ASSERT_TRUE(f.send("learn"));
    ASSERT_TRUE(run_until(f.io, [&] { return f.parent.packets.size() == 1; }));

    constexpr std::uint16_t kSegment = 300;
    std::vector<std::string> run;
    std::string message;
    for (int i = 0; i < 40; ++i) {
        run.push_back(std::string(i == 39 ? 100 : kSegment, static_cast<char>('a' + i % 26)));
        run.back().replace(0, 2, std::to_string(10 + i));
        message += run.back();
    }
    iovec iov{message.data(), message.size()};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof kSegment)] = {};
    msghdr h{};
    h.msg_name = echo.from.data();
    h.msg_namelen = static_cast<socklen_t>(echo.from.size());
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof kSegment);
    std::memcpy(CMSG_DATA(c), &kSegment, sizeof kSegment);
    const std::uint64_t messages = f.udp().link()->messages_received();
    ASSERT_EQ(::sendmsg(echo.socket.native_handle(), &h, 0), static_cast<ssize_t>(message.size())) << std::strerror(errno);

    ASSERT_TRUE(run_until(f.io, [&] { return f.parent.packets.size() == 1 + run.size(); }));
    EXPECT_EQ(std::vector<std::string>(f.parent.packets.begin() + 1, f.parent.packets.end()), run);
    EXPECT_EQ(f.udp().link()->messages_received(), messages + 1);
    EXPECT_EQ(f.udp().link()->datagrams_received(), 1 + run.size());
    EXPECT_EQ(f.stat(SessionStats::PACKETS_IN), 1 + run.size());
    EXPECT_EQ(f.stat(SessionStats::BYTES_IN), 5 + message.size());
}

TEST(UdpTransport, ParkedByTheRelayItCountsThenDropsDatagrams)
{
    EchoedUdp f;
    UdpEcho& echo = f.echo;
    ASSERT_TRUE(f.connected());
    ASSERT_TRUE(f.send("learn"));
    ASSERT_TRUE(run_until(f.io, [&] { return f.parent.packets.size() == 1; }));

    TransportRelayFactory::Ptr relay(new TransportRelayFactory(f.io, f.client, true));
    echo.send("parked");
    ASSERT_TRUE(run_until(f.io, [&] { return f.stat(SessionStats::PACKETS_IN) == 2; }));
    EXPECT_EQ(f.parent.packets.size(), 1u);  // dropped by the null parent

    RecordingTransportParent next;
    const TransportClient::Ptr taken = relay->create_client(f.io, &next);
    echo.send("taken");
    ASSERT_TRUE(run_until(f.io, [&] { return next.packets.size() == 1; }));
    EXPECT_EQ(next.packets[0], "taken");
}

TEST(UdpTransport, DnsmasqAnswersAQuerySentThroughIt)
{
    test::Dnsmasq dns;
    UdpFixture f(test::one_server("127.0.0.1", dns.port(), Protocol(Protocol::UDPv4), "127.0.0.1"));
    f.start();
    ASSERT_TRUE(f.connected());
    ASSERT_TRUE(f.send(test::dns_query(0x2301, "peer.test")));
    ASSERT_TRUE(run_until(f.io, [&] { return f.parent.packets.size() == 1; }));
    EXPECT_TRUE(test::dns_answers_peer(f.parent.packets[0], 0x2301));
}

}  // namespace
}  // namespace corvane
