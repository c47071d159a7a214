/*
 * Builds rtnetlink messages by hand and checks which of them ExpectedRouting reports as a change,
 * so no socket or real device is needed. The helpers fill a route or rule header, append
 * attributes with the padding netlink asks for and put the netlink header in front; the resulting
 * bytes go straight to holdsChange. Each verdict depends on the state last given to expect, so the
 * test calls it before the first message and again whenever the settings or the looked-up tables
 * are to differ. The order of those calls, and of the first rows of the case table, therefore
 * matters.
 */
#include "platform/ne/tun_device_watch.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <algorithm>
#include <cstring>

#include "tests/platform/support/netlink_bytes.hpp"

namespace platform::ne {
namespace {

using test::address;
using test::Bytes;
using test::bytesOf;

// One netlink message: its header, `head` (the family's header) and the attributes, each aligned.
Bytes message(std::uint16_t type, const Bytes& head, const std::vector<std::pair<std::uint16_t, Bytes>>& attributes = {})
{
    // Rounds the size up to a multiple of four, filling with zero bytes: 5 becomes 8, and 8 stays
    // 8.
    const auto align = [](Bytes& b) { b.resize((b.size() + 3) & ~std::size_t(3)); };
    Bytes body = head;
    align(body);
    for (const auto& [t, value] : attributes) {
        // The length covers the attribute's header and value but not the padding after it, so a
        // 4-byte value gives 8. A reader rounds it up itself to find the next attribute.
        rtattr a{static_cast<unsigned short>(sizeof(rtattr) + value.size()), t};
        const Bytes header = bytesOf(a);
        body.insert(body.end(), header.begin(), header.end());
        body.insert(body.end(), value.begin(), value.end());
        align(body);
    }
    // Unlike an attribute's length, this total includes the padding, since the body is already
    // aligned. A message's size is thus a multiple of four, and a second one can be appended
    // directly behind it.
    nlmsghdr h{static_cast<std::uint32_t>(sizeof(nlmsghdr) + body.size()), type, 0, 0, 0};
    Bytes out(sizeof h + body.size());
    std::memcpy(out.data(), &h, sizeof h);
    std::copy(body.begin(), body.end(), out.begin() + sizeof h);
    return out;
}

// The interface index of the tunnel's device; the cases use 3 and 1 for other devices.
constexpr unsigned kIndex = 7;

// Builds a route message of either family. The caller's attributes come first, then the table,
// then the destination; the case that breaks the first attribute relies on this order. The default
// protocol is one a program's route may carry, so a route meant to look like the kernel's own must
// pass RTPROT_KERNEL.
Bytes route(std::uint16_t type, int family, unsigned char kind, unsigned table, const char* destination, int length,
            std::vector<std::pair<std::uint16_t, Bytes>> attributes, unsigned char protocol = RTPROT_BOOT)
{
    rtmsg r{};
    r.rtm_family = static_cast<unsigned char>(family);
    r.rtm_dst_len = static_cast<unsigned char>(length);
    // The header's table field has only 8 bits, too few for table 1000, so the number travels in
    // the 32-bit RTA_TABLE attribute, which a reader has to prefer.
    r.rtm_table = RT_TABLE_UNSPEC;
    r.rtm_type = kind;
    r.rtm_protocol = protocol;
    attributes.emplace_back(RTA_TABLE, bytesOf(std::uint32_t(table)));
    // A default route has length 0 and carries no RTA_DST, as in the kernel's own messages; the
    // destination passed for it is then not used.
    if (length > 0)
        attributes.emplace_back(RTA_DST, address(family, destination));
    return message(type, bytesOf(r), attributes);
}

// Builds an IPv4 rule that looks up a table. The header's prefix lengths stay zero, so the rule
// matches all packets unless the caller's attributes narrow it.
Bytes rule(std::uint16_t type, unsigned table, unsigned priority, std::vector<std::pair<std::uint16_t, Bytes>> attributes = {})
{
    fib_rule_hdr h{};
    h.family = AF_INET;
    h.action = FR_ACT_TO_TBL;
    attributes.emplace_back(FRA_TABLE, bytesOf(std::uint32_t(table)));
    attributes.emplace_back(FRA_PRIORITY, bytesOf(std::uint32_t(priority)));
    return message(type, bytesOf(h), attributes);
}

// The watch takes what the host expects its device and tables to hold for its own doing, and anything
// else done to them for a change to look at; what is not the tunnel's counts as nothing.
TEST(TunDeviceWatchTest, AnEventCountsWhereItDepartsFromWhatTheHostExpects)
{
    // The IPv6 side gets a default route and a rule but no address, so the link-local case further
    // down cannot pass by matching an address listed here.
    IpState expected;
    expected.inet.addresses = {{"10.8.0.2", 24}};
    expected.inet.routes = {{"0.0.0.0/0", ""}, {"203.0.113.5/32", "throw"}};
    expected.inet.rule = true;
    expected.inet6.routes = {{"::/0", ""}};
    expected.inet6.rule = true;
    // In the cases below, 1000 is the tunnel's table and 9000 its rule's priority; 2000 is a
    // second table where a foreign route counts, and 9001 is the priority of the guard's rule.
    ExpectedRouting watched(kIndex, {"crvn3", 1000, 9000, 2000, 9001});
    watched.expect(&expected);

    const auto oif = [](unsigned index) { return std::pair<std::uint16_t, Bytes>{RTA_OIF, bytesOf(std::uint32_t(index))}; };
    const std::pair<std::uint16_t, Bytes> gateway{RTA_GATEWAY, address(AF_INET, "192.0.2.1")};
    ifaddrmsg addressHead{};
    addressHead.ifa_family = AF_INET;
    addressHead.ifa_index = kIndex;
    // With no flags set this describes a link that is down. The removal case uses the copy with
    // IFF_UP instead, so that its verdict comes from the message type and not from a missing flag.
    ifinfomsg link{};
    link.ifi_index = kIndex;
    ifinfomsg up = link;
    up.ifi_flags = IFF_UP;
    struct Case {
        const char* name;
        Bytes message;
        bool change;
    };
    // Rows 0 and 3 are used again by index after the loop, so new rows belong behind them. For the
    // rules, a suppress length of 0xffffffff is -1, the kernel's value for no suppression, and
    // leaves the tunnel's rule as expected; 0 would hide default routes, so that rule counts as
    // another one. Priority 100 is looked up before 9000 and counts, while 32000 comes after it
    // and does not.
    const Case cases[] = {
        {"the host's own route added", route(RTM_NEWROUTE, AF_INET, RTN_UNICAST, 1000, "0.0.0.0", 0, {oif(kIndex)}), false},
        {"the host's own IPv6 route, at the default metric",
         route(RTM_NEWROUTE, AF_INET6, RTN_UNICAST, 1000, "::", 0, {oif(kIndex), {RTA_PRIORITY, bytesOf(std::uint32_t(1024))}}),
         false},
        {"a route the host removed", route(RTM_DELROUTE, AF_INET, RTN_UNICAST, 1000, "10.77.0.0", 16, {oif(kIndex)}), false},
        {"a route of the settings removed", route(RTM_DELROUTE, AF_INET, RTN_THROW, 1000, "203.0.113.5", 32, {}), true},
        {"the default route replaced by one elsewhere",
         route(RTM_NEWROUTE, AF_INET, RTN_UNICAST, 1000, "0.0.0.0", 0, {oif(3), gateway}), true},
        {"a route added beside the tunnel's", route(RTM_NEWROUTE, AF_INET, RTN_UNICAST, 2000, "10.9.0.0", 16, {oif(kIndex)}), true},
        {"a route of another table", route(RTM_NEWROUTE, AF_INET, RTN_UNICAST, 254, "0.0.0.0", 0, {oif(3), gateway}), false},
        {"the tunnel's rule added", rule(RTM_NEWRULE, 1000, 9000), false},
        {"the tunnel's rule removed", rule(RTM_DELRULE, 1000, 9000), true},
        {"the tunnel's rule removed, as the kernel says it",
         rule(RTM_DELRULE, 1000, 9000, {{FRA_SUPPRESS_PREFIXLEN, bytesOf(std::uint32_t(0xffffffffu))}}), true},
        {"the tunnel's rule added, as the kernel says it",
         rule(RTM_NEWRULE, 1000, 9000, {{FRA_SUPPRESS_PREFIXLEN, bytesOf(std::uint32_t(0xffffffffu))}}), false},
        // A later kernel may list the rule with more: it is judged by what the host knows.
        {"the tunnel's rule added, with an attribute the host does not know",
         rule(RTM_NEWRULE, 1000, 9000, {{250 | NLA_F_NESTED, bytesOf(std::uint32_t(1))}}), false},
        {"a rule of its table that suppresses prefixes", rule(RTM_NEWRULE, 1000, 9000, {{FRA_SUPPRESS_PREFIXLEN, bytesOf(std::uint32_t(0))}}), true},
        {"a rule of its table that matches less", rule(RTM_NEWRULE, 1000, 9000, {{FRA_FWMARK, bytesOf(std::uint32_t(1))}}), true},
        {"a rule ahead of the tunnel's", rule(RTM_NEWRULE, 254, 100), true},
        {"a rule of the tunnel's priority", rule(RTM_NEWRULE, 254, 9000), true},
        {"a rule of its guard's priority", rule(RTM_NEWRULE, 254, 9001), true},
        {"a rule behind it", rule(RTM_NEWRULE, 254, 32000), false},
        {"a route of the tunnel's table with a tos",
         [&] {
             auto m = route(RTM_NEWROUTE, AF_INET, RTN_UNICAST, 1000, "0.0.0.0", 0, {oif(kIndex)});
             // The type of service has a field in the route header and no attribute, so it is
             // patched into the finished message, right behind the netlink header.
             reinterpret_cast<rtmsg*>(m.data() + sizeof(nlmsghdr))->rtm_tos = 0x10;
             return m;
         }(),
         true},
        {"a route of the tunnel's table by a nexthop object",
         route(RTM_NEWROUTE, AF_INET, RTN_UNICAST, 1000, "0.0.0.0", 0, {oif(kIndex), {RTA_NH_ID, bytesOf(std::uint32_t(5))}}), true},
        {"an IPv6 route of the tunnel's table from a source prefix",
         [&] {
             auto m = route(RTM_NEWROUTE, AF_INET6, RTN_UNICAST, 1000, "::", 0, {oif(kIndex), {RTA_SRC, address(AF_INET6, "2001:db8::")}});
             // A source prefix needs both parts: the address in RTA_SRC and its length here, which
             // the helper leaves at zero.
             reinterpret_cast<rtmsg*>(m.data() + sizeof(nlmsghdr))->rtm_src_len = 64;
             return m;
         }(),
         true},
        {"a route with an attribute whose length does not fit",
         [&] {
             auto m = route(RTM_NEWROUTE, AF_INET, RTN_UNICAST, 1000, "10.9.0.0", 16, {oif(kIndex)});
             // The first attribute, RTA_OIF, starts at byte 16 + 12 = 28 and is really 8 long.
             // Claiming 200 takes it past the end of the 52-byte message, and the table stands
             // behind it, so a reader that respects lengths never learns which table the route is
             // in.
             reinterpret_cast<rtattr*>(m.data() + sizeof(nlmsghdr) + NLMSG_ALIGN(sizeof(rtmsg)))->rta_len = 200;
             return m;
         }(),
         false},
        {"an address of the settings removed",
         message(RTM_DELADDR, bytesOf(addressHead), {{IFA_LOCAL, address(AF_INET, "10.8.0.2")}}), true},
        {"an address the host removed",
         message(RTM_DELADDR, bytesOf(addressHead), {{IFA_LOCAL, address(AF_INET, "10.8.0.3")}}), false},
        {"the link down", message(RTM_NEWLINK, bytesOf(link)), true},
        {"the link up", message(RTM_NEWLINK, bytesOf(up)), false},
        {"the device removed", message(RTM_DELLINK, bytesOf(up)), true},
    };
    // One watch judges all rows with no expect between them, so a verdict must not depend on the
    // messages read before.
    for (const auto& c : cases)
        EXPECT_EQ(watched.holdsChange(c.message.data(), c.message.size()), c.change) << c.name;

    // Of several messages one change counts; a cut message ends the reading.
    Bytes both = cases[0].message;
    // The first message alone is no change, so a true result shows that reading goes on to the
    // second, which starts at byte 44.
    both.insert(both.end(), cases[3].message.begin(), cases[3].message.end());
    EXPECT_TRUE(watched.holdsChange(both.data(), both.size()));
    // The same message counted when whole; one byte short, its header claims 44 bytes where 43 are
    // given.
    EXPECT_FALSE(watched.holdsChange(cases[3].message.data(), cases[3].message.size() - 1));

    // A route of a table that a rule ahead of the tunnel's looks up may change what the rule takes.
    const Bytes mainRoute = route(RTM_NEWROUTE, AF_INET, RTN_UNICAST, 254, "10.77.0.0", 16, {oif(3), gateway});
    // Table 254 is the main table. The same bytes are judged twice, so only the table list passed
    // to expect can turn the verdict.
    EXPECT_FALSE(watched.holdsChange(mainRoute.data(), mainRoute.size()));
    watched.expect(&expected, {RT_TABLE_MAIN});
    EXPECT_TRUE(watched.holdsChange(mainRoute.data(), mainRoute.size()));

    // The local table, looked up before everything, is read whatever the last look found: a route
    // another program puts there counts whatever its type or protocol, as it comes and as it goes; the
    // kernel's own routes of the tunnel's addresses, and IPv6's link-scoped ones, do not.
    watched.expect(&expected);
    const struct {
        const char* name;
        Bytes message;
        bool change;
    } local[] = {
        {"a route elsewhere", route(RTM_NEWROUTE, AF_INET, RTN_UNICAST, RT_TABLE_LOCAL, "10.77.0.0", 16, {oif(3), gateway}), true},
        {"an anycast route", route(RTM_NEWROUTE, AF_INET, RTN_ANYCAST, RT_TABLE_LOCAL, "10.77.0.0", 16, {oif(3)}), true},
        {"a multicast route", route(RTM_NEWROUTE, AF_INET, RTN_MULTICAST, RT_TABLE_LOCAL, "10.77.0.0", 16, {oif(3)}), true},
        {"an IPv6 anycast route", route(RTM_NEWROUTE, AF_INET6, RTN_ANYCAST, RT_TABLE_LOCAL, "fd77::", 64, {oif(3)}), true},
        {"a local route", route(RTM_NEWROUTE, AF_INET, RTN_LOCAL, RT_TABLE_LOCAL, "10.77.0.0", 16, {oif(3)}), true},
        {"the kernel's local route of an address",
         route(RTM_NEWROUTE, AF_INET, RTN_LOCAL, RT_TABLE_LOCAL, "10.8.0.2", 32, {oif(kIndex)}, RTPROT_KERNEL), false},
        {"the kernel's broadcast route of an address",
         route(RTM_NEWROUTE, AF_INET, RTN_BROADCAST, RT_TABLE_LOCAL, "10.8.0.255", 32,
               {oif(kIndex), {RTA_PREFSRC, address(AF_INET, "10.8.0.2")}}, RTPROT_KERNEL),
         false},
        {"the kernel's multicast route of an IPv6 device",
         route(RTM_NEWROUTE, AF_INET6, RTN_MULTICAST, RT_TABLE_LOCAL, "ff00::", 8, {oif(3)}, RTPROT_KERNEL), false},
        {"the kernel's local route of an IPv6 link-local address",
         route(RTM_NEWROUTE, AF_INET6, RTN_LOCAL, RT_TABLE_LOCAL, "fe80::1", 128, {oif(kIndex)}, RTPROT_KERNEL), false},
        {"an anycast route of a prefix, said to be the kernel's",
         route(RTM_NEWROUTE, AF_INET, RTN_ANYCAST, RT_TABLE_LOCAL, "10.77.0.0", 16, {oif(3)}, RTPROT_KERNEL), true},
        // Anyone may say "proto kernel": of the shape of the kernel's own, but for an address the
        // tunnel does not hold, a route comes and goes as another program's.
        {"an anycast route of one address the host does not hold, said to be the kernel's",
         route(RTM_NEWROUTE, AF_INET, RTN_ANYCAST, RT_TABLE_LOCAL, "10.77.1.1", 32, {oif(3)}, RTPROT_KERNEL), true},
        {"the same removed",
         route(RTM_DELROUTE, AF_INET, RTN_ANYCAST, RT_TABLE_LOCAL, "10.77.1.1", 32, {oif(3)}, RTPROT_KERNEL), true},
        {"an IPv6 anycast route of one address, said to be the kernel's",
         route(RTM_NEWROUTE, AF_INET6, RTN_ANYCAST, RT_TABLE_LOCAL, "fd77::5", 128, {oif(3)}, RTPROT_KERNEL), true},
        {"a local route of a prefix on the loopback device, said to be the kernel's",
         route(RTM_NEWROUTE, AF_INET, RTN_LOCAL, RT_TABLE_LOCAL, "10.77.0.0", 16, {oif(1)}, RTPROT_KERNEL), true},
        // Another device's address: the look that follows judges it by the host's addresses.
        {"the kernel's local route of another device's address",
         route(RTM_DELROUTE, AF_INET, RTN_LOCAL, RT_TABLE_LOCAL, "192.0.2.2", 32, {oif(3)}, RTPROT_KERNEL), true},
    };
    for (const auto& c : local)
        EXPECT_EQ(watched.holdsChange(c.message.data(), c.message.size()), c.change) << c.name;

    // Without settings, what the tables lose is no loss.
    watched.expect(nullptr);
    // This removal of the throw route counted as a change while the settings listed it.
    EXPECT_FALSE(watched.holdsChange(cases[3].message.data(), cases[3].message.size()));
}

}  // namespace
}  // namespace platform::ne
