// The client session's way to CONNECTED against the loopback test server over real UDP and TCP sockets:
// the pushed options applied to the extension's tun client (over a fake system interface), the exact
// event sequence, data through the tunnel and back from the reflecting server, and the pushed options in
// several messages.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/extension/client_session/loopback_fixture.hpp"
#include "tests/support/ipv4_packet.hpp"

namespace corvane {
namespace {

using test::alice;
using test::LoopbackSession;
using test::LoopbackSetup;
using Bytes = std::vector<std::uint8_t>;

// An IPv4 UDP packet from the tunnel address to the server's, with `payload` bytes after its 8-byte UDP
// header.
Bytes ipv4_packet(std::size_t payload, std::uint8_t fill)
{
    return test::ipv4_packet(20 + 8 + payload, fill);
}

// Event names without a leading RESOLVE (the transport resolves only a name).
std::vector<std::string> without_resolve(std::vector<std::string> names)
{
    if (!names.empty() && names.front() == "RESOLVE")
        names.erase(names.begin());
    return names;
}

// A session that reaches CONNECTED: Alice's credentials, the push answered.
LoopbackSetup connecting(bool tcp)
{
    LoopbackSetup setup;
    setup.tcp = tcp;
    setup.creds = alice();
    setup.hold_push = false;
    return setup;
}

TEST(SessionConnected, PushedOptionsReachConnectedAndCarryData)
{
    for (const bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "TCP" : "UDP");
        test::LogCapture log;
        LoopbackSession ls(connecting(tcp));
        ASSERT_TRUE(ls.connect()) << log.text();

        EXPECT_EQ(without_resolve(ls.events->names),
                  (std::vector<std::string>{"WAIT", "CONNECTING", "GET_CONFIG", "ASSIGN_IP", "CONNECTED"}));
        EXPECT_EQ(ls.driver.calls, std::vector<std::string>{"connected"});
        const std::string port = std::to_string(ls.peer().port());
        EXPECT_EQ(ls.events->events.back()->render(),
                  "alice@127.0.0.1:" + port + " (127.0.0.1) via /" + (tcp ? "TCP" : "UDP") +
                      " on NetworkExtensionTUN/10.8.0.2/fd00:8::2 gw=[/] mtu=(default)");
        // The profile's multi options first, then the push; one message, ending in an empty line.
        EXPECT_TRUE(LoopbackSession::logged(log, "OPTIONS:\n"
                                                 "0 [route] [10.8.0.0] [255.255.0.0]\n"
                                                 "1 [redirect-gateway] [def1]\n"
                                                 "2 [dhcp-option] [DNS] [10.8.0.1]\n"
                                                 "3 [route-gateway] [10.8.0.1]\n"
                                                 "4 [topology] [subnet]\n"
                                                 "5 [ping] [10]\n"
                                                 "6 [ping-restart] [60]\n"
                                                 "7 [ifconfig] [10.8.0.2] [255.255.255.0]\n"
                                                 "8 [ifconfig-ipv6] [fd00:8::2/64] [fd00:8::1]\n"
                                                 "9 [cipher] [AES-256-GCM]\n\n"))
            << log.text();

        const auto pending = ls.tun.system.last_config();
        using PC = TunConfigBuilder::PendingConfig;
        EXPECT_EQ(pending.ipv4_addresses, (std::vector<PC::IPv4Address>{{"10.8.0.2", "255.255.255.0"}}));
        EXPECT_EQ(pending.ipv6_addresses, (std::vector<PC::IPv6Address>{{"fd00:8::2", 64}}));

        // Packets from the system go to the server, which reflects them; they come back to the system.
        constexpr std::size_t n = 20;
        std::vector<Bytes> sent;
        for (std::size_t i = 0; i < n; ++i)
            sent.push_back(ipv4_packet(100 + i, static_cast<std::uint8_t>(i)));
        ISystemInterface::PacketList batch;
        for (const Bytes& b : sent)
            batch.push_back(std::make_shared<test::FakePacket>(b));
        ls.tun.system.deliver(std::move(batch));
        ASSERT_TRUE(ls.run_until([&] { return ls.tun.system.written().size() >= n; })) << log.text();
        const auto written = ls.tun.system.written();
        ASSERT_EQ(written.size(), n);
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_EQ(written[i].bytes, sent[i]) << i;
            EXPECT_EQ(written[i].version, 4);
        }
        const peer::PeerRecord rec = ls.peer().record();
        EXPECT_EQ(rec.data_in, n);
        EXPECT_EQ(rec.data_out, n);
        EXPECT_EQ(ls.stats->get_stat(SessionStats::TUN_PACKETS_IN), n);
        EXPECT_EQ(ls.stats->get_stat(SessionStats::TUN_PACKETS_OUT), n);
        EXPECT_FALSE(ls.session->is_halted());
        EXPECT_EQ(log.text().find("s3cret"), std::string::npos);
    }
}

// Over TCP, one read of the system that stands for far more packets than the transport's queue may hold
// (a large segment cut apart) is carried whole: the tun client waits at the queue's limit instead of
// handing over packets that the session would drop as TCP_OVERFLOW.
TEST(SessionConnected, OverTcpABurstBeyondTheQueueLimitWaitsInsteadOfBeingDropped)
{
    test::LogCapture log;
    LoopbackSession ls(connecting(true));
    ASSERT_TRUE(ls.connect()) << log.text();
    constexpr std::size_t n = 600;  // the queue's limit is 64
    ISystemInterface::PacketList batch;
    for (std::size_t i = 0; i < n; ++i)
        batch.push_back(std::make_shared<test::FakePacket>(ipv4_packet(300, static_cast<std::uint8_t>(i))));
    ls.tun.system.deliver(std::move(batch));
    ASSERT_TRUE(ls.run_until([&] { return ls.tun.system.written().size() >= n; }))
        << ls.peer().record().data_in << " reached the server, TCP_OVERFLOW "
        << ls.stats->get_error_count(Error::TCP_OVERFLOW);
    const auto written = ls.tun.system.written();
    for (std::size_t i = 0; i < n; ++i)
        EXPECT_EQ(written[i].bytes, ipv4_packet(300, static_cast<std::uint8_t>(i))) << i;
    EXPECT_EQ(ls.peer().record().data_in, n);
    EXPECT_EQ(ls.stats->get_error_count(Error::TCP_OVERFLOW), 0u);
}

}  // namespace
}  // namespace corvane
