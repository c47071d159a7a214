#include "platform/ne/route_netlink.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>

#include <cstring>

#include "tests/platform/support/netlink_bytes.hpp"

namespace platform::ne {
namespace {
// Its own names: the test programs are built in batches of several sources.
namespace parsing {

using test::address;
using test::Bytes;
using test::bytesOf;

// A message body: the family's header, then the attributes as given, each aligned; `length` overrides
// an attribute's length field where it is not 0.
struct Attribute {
    std::uint16_t type;
    Bytes value;
    std::uint16_t length = 0;
};

Bytes body(const Bytes& head, const std::vector<Attribute>& attributes)
{
    Bytes out = head;
    out.resize(NLMSG_ALIGN(out.size()));
    for (const auto& a : attributes) {
        const rtattr h{static_cast<unsigned short>(a.length ? a.length : sizeof(rtattr) + a.value.size()), a.type};
        const Bytes header = bytesOf(h);
        out.insert(out.end(), header.begin(), header.end());
        out.insert(out.end(), a.value.begin(), a.value.end());
        out.resize(NLMSG_ALIGN(out.size()));
    }
    return out;
}

rtmsg routeHead(int family, int dstLength, unsigned char type = RTN_UNICAST)
{
    rtmsg r{};
    r.rtm_family = static_cast<unsigned char>(family);
    r.rtm_dst_len = static_cast<unsigned char>(dstLength);
    r.rtm_type = type;
    r.rtm_table = RT_TABLE_UNSPEC;
    return r;
}

// Every field the kernel keys a route by is read, and a message whose lengths lie, or whose addresses
// are of the wrong size, is said malformed rather than read past or half-read.
TEST(RouteNetlinkTest, RoutesAreReadWholeAndMalformedMessagesAreSaid)
{
    const auto u32 = [](std::uint32_t v) { return bytesOf(v); };
    // A whole route: IPv6, from a source prefix, at a metric, through a gateway on another device.
    rtmsg six = routeHead(AF_INET6, 64);
    six.rtm_src_len = 56;
    const Bytes whole = body(bytesOf(six), {{RTA_DST, address(AF_INET6, "2001:db8:1::")},
                                            {RTA_SRC, address(AF_INET6, "2001:db8:2::")},
                                            {RTA_TABLE, u32(1000)},
                                            {RTA_PRIORITY, u32(5)},
                                            {RTA_OIF, u32(3)},
                                            {RTA_GATEWAY, address(AF_INET6, "fe80::1")}});
    RouteMessage m;
    ASSERT_EQ(parseRouteMessage({whole.data(), whole.size()}, 7, m), "");
    EXPECT_EQ(m.table, 1000u);
    Route whole6{"2001:db8:1::/64", "", "if3", "fe80::1", 5};
    whole6.source = "2001:db8:2::/56";
    EXPECT_EQ(m.route, whole6);
    // The tunnel's own device reads as none; IPv6's default metric as 0; a nexthop object keys the
    // route, whatever the kernel adds of it; a tos is part of the key.
    rtmsg four = routeHead(AF_INET, 0);
    four.rtm_tos = 0x10;
    const Bytes own = body(bytesOf(four), {{RTA_TABLE, u32(1000)}, {RTA_OIF, u32(7)}, {RTA_NH_ID, u32(9)}});
    ASSERT_EQ(parseRouteMessage({own.data(), own.size()}, 7, m), "");
    Route expected{"0.0.0.0/0", ""};
    expected.tos = 0x10;
    expected.nexthopId = 9;
    EXPECT_EQ(m.route, expected);
    // What a route gives the packets it sends is part of it: its source address and its metrics, as
    // `ip` writes them (nested attributes, flagged as such).
    const Bytes metrics = body({}, {{RTAX_LOCK, u32(1u << RTAX_MTU)}, {RTAX_MTU, u32(600)}, {RTAX_ADVMSS, u32(500)}});
    const Bytes given = body(bytesOf(routeHead(AF_INET, 0)), {{RTA_OIF, u32(7)},
                                                               {RTA_PREFSRC, address(AF_INET, "192.0.2.2")},
                                                               {RTA_METRICS | NLA_F_NESTED, metrics}});
    ASSERT_EQ(parseRouteMessage({given.data(), given.size()}, 7, m), "");
    Route withSource{"0.0.0.0/0", ""};
    withSource.preferredSource = "192.0.2.2";
    withSource.metrics = "mtu lock 600 advmss 500";
    EXPECT_EQ(m.route, withSource);
    EXPECT_NE(m.route, (Route{"0.0.0.0/0", ""}));

    struct Case {
        const char* name;
        Bytes message;
        const char* error;
    };
    rtmsg tooLong = routeHead(AF_INET, 33);
    const Case cases[] = {
        {"shorter than its header", Bytes(4), "a route message shorter than its header"},
        {"a prefix longer than the family's", body(bytesOf(tooLong), {}), "a route prefix longer than its family's addresses"},
        {"an attribute longer than the message", body(bytesOf(routeHead(AF_INET, 8)), {{RTA_DST, address(AF_INET, "10.0.0.0"), 64}}),
         "a route message whose attribute lengths do not fit"},
        {"an attribute shorter than its header", body(bytesOf(routeHead(AF_INET, 8)), {{RTA_DST, {}, 2}}),
         "a route message whose attribute lengths do not fit"},
        {"an IPv6 address as an IPv4 destination", body(bytesOf(routeHead(AF_INET, 8)), {{RTA_DST, address(AF_INET6, "::1")}}),
         "a route message with an address of 16 bytes as destination"},
        {"a short metric", body(bytesOf(routeHead(AF_INET, 0)), {{RTA_PRIORITY, Bytes(2)}}), "a route message with a short metric"},
        {"a next hop longer than its attribute",
         body(bytesOf(routeHead(AF_INET, 0)), {{RTA_MULTIPATH, bytesOf(rtnexthop{64, 0, 0, 3})}}),
         "a route message with a next hop whose length does not fit"},
        {"a gateway of no known family", body(bytesOf(routeHead(AF_INET, 0)), {{RTA_VIA, Bytes{9, 0, 1, 2, 3, 4}}}),
         "a route message with a gateway of family 9"},
        {"a metric longer than its metrics", body(bytesOf(routeHead(AF_INET, 0)), {{RTA_METRICS, body({}, {{RTAX_MTU, u32(600), 40}})}}),
         "a route message with metrics whose lengths do not fit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseRouteMessage({c.message.data(), c.message.size()}, 7, m), c.error);
    }

    // Rules alike: every selector read, a lying length said.
    fib_rule_hdr rule{};
    rule.family = AF_INET;
    rule.action = FR_ACT_GOTO;
    rule.dst_len = 16;
    Rule r;
    const Bytes jump = body(bytesOf(rule), {{FRA_PRIORITY, u32(100)}, {FRA_GOTO, u32(32766)}, {FRA_DST, address(AF_INET, "10.77.0.0")}});
    ASSERT_EQ(parseRuleMessage({jump.data(), jump.size()}, r), "");
    EXPECT_EQ(ruleText(r), "pref 100 to 10.77.0.0/16 goto 32766");
    const Bytes lying = body(bytesOf(rule), {{FRA_PRIORITY, u32(100), 40}});
    EXPECT_EQ(parseRuleMessage({lying.data(), lying.size()}, r), "a rule message whose attribute lengths do not fit");
    const Bytes name = body(bytesOf(rule), {{FRA_IIFNAME, Bytes(40, 'a')}});
    EXPECT_EQ(parseRuleMessage({name.data(), name.size()}, r), "a rule message with a device name of 40 bytes");
    // A flagged attribute is read by its type; one the host does not know selects, but leaves the
    // tunnel's own rule its own.
    rule.action = FR_ACT_TO_TBL;
    rule.dst_len = 0;
    const Bytes tunnels = body(bytesOf(rule), {{FRA_PRIORITY | NLA_F_NET_BYTEORDER, u32(9000)}, {FRA_TABLE, u32(1000)}, {250, u32(1)}});
    ASSERT_EQ(parseRuleMessage({tunnels.data(), tunnels.size()}, r), "");
    EXPECT_EQ(ruleText(r), "pref 9000 attribute 250 lookup 1000");
    EXPECT_TRUE(r.looksUpAll(1000));
    EXPECT_TRUE(r.selectsBeyondDestination());
    // What later kernels list (a DSCP and its mask, a flow label and its mask, the masks of ports,
    // which a rule of one port holds whole) is written as `ip rule` writes it; a flow label is a
    // selector the host cannot weigh.
    const auto u8 = [](std::uint8_t v) { return Bytes{v}; };
    const auto u16 = [](std::uint16_t v) { return bytesOf(v); };
    const auto be32 = [](std::uint32_t v) { return bytesOf(htonl(v)); };
    const fib_rule_port_range dns{53, 53}, high{0x100, 0x100};
    const struct {
        const char* name;
        std::vector<Attribute> attributes;
        const char* text;
        bool unweighed;
    } later[] = {
        {"a port and its whole mask", {{FRA_IP_PROTO, u8(17)}, {FRA_DPORT_RANGE, bytesOf(dns)}, {29, u16(0xffff)}},
         "pref 100 ipproto 17 dport 53 lookup main", false},
        {"a port in part of its bits", {{FRA_SPORT_RANGE, bytesOf(high)}, {28, u16(0xff00)}}, "pref 100 sport 0x100/0xff00 lookup main",
         false},
        {"a DSCP", {{25, u8(10)}}, "pref 100 dscp 10 lookup main", false},
        {"a DSCP masked", {{25, u8(8)}, {30, u8(0x38)}}, "pref 100 dscp 8/0x38 lookup main", false},
        {"a flow label", {{26, be32(0x12345)}, {27, be32(0xfffff)}}, "pref 100 flowlabel 0x12345 lookup main", true},
        {"a flow label masked", {{26, be32(0x12300)}, {27, be32(0xfff00)}}, "pref 100 flowlabel 0x12300/0xfff00 lookup main", true},
    };
    for (const auto& c : later) {
        SCOPED_TRACE(c.name);
        std::vector<Attribute> attributes{{FRA_PRIORITY, u32(100)}, {FRA_TABLE, u32(RT_TABLE_MAIN)}};
        attributes.insert(attributes.end(), c.attributes.begin(), c.attributes.end());
        const Bytes message = body(bytesOf(rule), attributes);
        ASSERT_EQ(parseRuleMessage({message.data(), message.size()}, r), "");
        EXPECT_EQ(ruleText(r), c.text);
        EXPECT_EQ(r.selectsUnweighed(), c.unweighed);
        EXPECT_FALSE(r.looksUpAll(RT_TABLE_MAIN));
    }
}

// The kernel's answers to a batch of lookups that overrun the socket are lost: the batch is asked again
// in halves until its answers fit, and each destination gets its own answer, in order.
TEST(RouteNetlinkTest, LookupsWhoseAnswersOverrunTheSocketAreAskedAgainInHalves)
{
    std::string error;
    // Room for some tens of answers (each takes under a kilobyte of the socket's): a first batch of
    // hundreds overruns it, and so do its halves down to one that fits.
    const auto netlink = RouteNetlink::open(error, 32 * 1024);
    ASSERT_TRUE(netlink) << error;
    std::vector<RouteNetlink::Destination> destinations(300);
    for (std::size_t i = 0; i < destinations.size(); ++i) {
        destinations[i].family = AF_INET;
        const std::uint8_t loopback[] = {127, 0, static_cast<std::uint8_t>(i / 200), static_cast<std::uint8_t>(i % 200 + 1)};
        std::memcpy(destinations[i].bytes, loopback, sizeof loopback);
    }
    std::vector<PathAnswer> answers;
    ASSERT_EQ(netlink->wherePacketsGo(destinations, 0, answers), "");
    ASSERT_EQ(answers.size(), destinations.size());
    for (std::size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(answers[i].error, 0);
        EXPECT_EQ(answers[i].route.kind, RTN_LOCAL);
        EXPECT_EQ(answers[i].route.route.destination, "127.0." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1) + "/32");
    }
}

}  // namespace parsing
}  // namespace
}  // namespace platform::ne
