/*
 * Checks the small texts and numbers a client session derives for its events, logs and peer
 * information. Most tests are tables whose rows build their own input, so they can be changed
 * independently. A fake transport and a scripted gateway lookup take the place of the network, and
 * a log capture shows when a bad pushed value is reported instead of thrown.
 */
#include "core/corvane/client/session_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/corvane/protocol/peer_info.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/transport_fakes.hpp"

using namespace corvane;
using namespace corvane::ClientProto;

// Names and IPv4 addresses are bracketed as well as IPv6 ones, so the port can be split off in the
// same way for any host.
TEST(SessionText, EndpointBracketsEveryHost)
{
    struct Case {
        const char* host;
        const char* addr;
        Protocol::Type proto;
        const char* expected;
    };
    const Case cases[] = {
        {"vpn.example.net", "192.0.2.7", Protocol::UDPv4, "[vpn.example.net]:443 (192.0.2.7) via UDPv4"},
        {"192.0.2.9", "192.0.2.9", Protocol::TCPv4, "[192.0.2.9]:443 (192.0.2.9) via TCPv4"},
        {"2001:db8::1", "2001:db8::1", Protocol::TLSv6, "[2001:db8::1]:443 (2001:db8::1) via TLS/TCPv6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        test::FakeTransport::Ptr t(new test::FakeTransport);
        t->host = c.host;
        t->addr = IP::Addr::from_string(c.addr);
        t->proto = Protocol(c.proto);
        EXPECT_EQ(server_endpoint_text(*t), c.expected);
    }
}

namespace {

// Makes a lookup that gives a fixed answer and counts its calls. The address is filled in whatever
// the flags say, so a row without HWADDR_DEFINED shows that the flag decides and not the bytes.
GatewayLookup answering(std::uint32_t flags, std::array<std::uint8_t, 6> hwaddr, int* calls)
{
    // The capture copies flags and address, but of the counter just the pointer, so the caller's
    // int must outlive the lookup.
    return [=](const IP::Addr&) {
        ++*calls;
        MacGatewayInfo info{RouteAnswer{}};
        info.flags = flags;
        info.hwaddr = hwaddr;
        return info;
    };
}

}  // namespace

TEST(SessionText, HardwareAddressPeerInfo)
{
    // Lower-case hex with a leading zero: 0x00 gives "00" and 0xAB gives "ab".
    EXPECT_EQ(hwaddr_text({0x00, 0x1b, 0x2c, 0xAB, 0xcd, 0xef}), "00:1b:2c:ab:cd:ef");

    const IP::Addr server = IP::Addr::from_string("192.0.2.7");
    const std::array<std::uint8_t, 6> mac = {0x52, 0x54, 0x00, 0x0a, 0xff, 0x01};
    struct Case {
        const char* name;
        bool push_peer_info;
        bool configured_hwaddr;
        std::uint32_t flags;
        // Zero shows that the gateway is not asked at all when its answer would not be used.
        int lookups;
        std::string expected;  // the connect-time set rendered
    };
    const Case cases[] = {
        {"switched on, found", true, false, MacGatewayInfo::HWADDR_DEFINED, 1, "IV_HWADDR=52:54:00:0a:ff:01\n"},
        {"switched on, no hardware address", true, false, MacGatewayInfo::ADDR_DEFINED, 1, ""},
        {"switched off", false, false, MacGatewayInfo::HWADDR_DEFINED, 0, ""},
        {"configured one wins", true, true, MacGatewayInfo::HWADDR_DEFINED, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProtoConfig config;
        config.push_peer_info = c.push_peer_info;
        config.client_peer_info.reset(new PeerInfo::Set);
        // A longer key with the same beginning must not count as a configured IV_HWADDR; if it
        // did, the first row would make no lookup.
        config.client_peer_info->append("IV_HWADDRX", "near miss");
        if (c.configured_hwaddr)
            config.client_peer_info->append("IV_HWADDR", "02:00:00:00:00:01");
        config.transport_peer_info.reset(new PeerInfo::Set);
        config.transport_peer_info->append("IV_HWADDR", "stale");  // from an earlier connect: replaced
        int calls = 0;
        add_hwaddr_peer_info(config, server, answering(c.flags, mac, &calls));
        EXPECT_EQ(calls, c.lookups);
        // ASSERT, because the next line dereferences the pointer.
        ASSERT_TRUE(config.transport_peer_info);
        EXPECT_EQ(config.transport_peer_info->render(), c.expected);
    }

    // A failing lookup passes its error on.
    ProtoConfig config;
    // Has to be on: with it off the lookup is not called, and nothing would be thrown.
    config.push_peer_info = true;
    EXPECT_THROW(add_hwaddr_peer_info(config, server,
                                      [](const IP::Addr&) -> MacGatewayInfo {
                                          // The lambda names its return type because its body only
                                          // throws and would otherwise be deduced as void.
                                          throw MacGatewayInfo::route_gateway_error("GDG: socket #1 failed");
                                      }),
                 MacGatewayInfo::route_gateway_error);
}

TEST(SessionText, KeepaliveSeconds)
{
    struct Case {
        Time duration;
        std::uint32_t seconds;
    };
    // Raw time counts 1/1024 seconds and is rounded down: 10 * 1024 + 1023 is 11263, just under 11
    // seconds, and gives 10. Infinite becomes 0. 4294967296 seconds do not fit 32 bits and are
    // capped at 4294967295 instead of wrapping to 0.
    const Case cases[] = {
        {Time(), 0},
        {Time::infinite(), 0},
        {Time::from_raw(1023), 0},
        {Time::seconds(10), 10},
        {Time::from_raw(10 * 1024 + 1023), 10},
        {Time::seconds(4294967295ul), 4294967295u},
        {Time::seconds(4294967296ul), 4294967295u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.duration.raw());
        EXPECT_EQ(keepalive_seconds(c.duration), c.seconds);
    }
}

TEST(SessionText, ConnectedClientIp)
{
    struct Case {
        const char* pushed;
        const char* expected;
        const char* log;
    };
    // Addresses come out in normal form, so "2001:db8::0:1" is reported as "2001:db8::1". A bad or
    // missing argument gives an empty result and one log line, not an exception.
    const Case cases[] = {
        {"", "", ""},
        {"client-ip 198.51.100.4", "198.51.100.4", ""},
        {"client-ip 10.0.0.1,client-ip 2001:db8::0:1", "2001:db8::1", ""},  // the last one counts
        {"client-ip 0.0.0.0", "UNSPEC", ""},
        {"client-ip ::", "UNSPEC", ""},
        {"client-ip not-an-address", "", "exception parsing client-ip: "},
        {"client-ip", "", "exception parsing client-ip: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pushed);
        // Parsed before the capture starts, so that the line count covers connected_client_ip
        // alone.
        OptionList opts = OptionList::parse_pushed_text(c.pushed, nullptr);
        test::LogCapture log;
        EXPECT_EQ(connected_client_ip(opts), c.expected);
        // Just the beginning is compared, leaving the rest of the exception text free. For an
        // empty expectation this is always true, and the line count below does the checking.
        EXPECT_EQ(log.text().substr(0, std::string(c.log).size()), c.log);
        EXPECT_EQ(log.lines.size(), std::string(c.log).empty() ? 0u : 1u);
    }
}

// The argument is a set of bits: 1 stands for MD5 and 2 for SHA1, so 3 gives both texts, in that
// order.
TEST(SessionText, TlsWarningsMd5First)
{
    EXPECT_TRUE(tls_warning_texts(0).empty());
    const auto both = tls_warning_texts(3);
    ASSERT_EQ(both.size(), 2u);
    // rfind with position 0 can match at the start alone, so this tests the beginning of the text.
    EXPECT_EQ(both[0].rfind("TLS: received certificate signed with MD5.", 0), 0u);
    EXPECT_EQ(both[1].rfind("TLS: received certificate signed with SHA1.", 0), 0u);
    EXPECT_EQ(tls_warning_texts(2), std::vector<std::string>{both[1]});
    EXPECT_EQ(tls_warning_texts(1), std::vector<std::string>{both[0]});
}
