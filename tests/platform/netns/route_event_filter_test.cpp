// The filters that keep a host's route churn elsewhere from waking tunnelext, on real rtnetlink sockets
// in the test's own network namespace: what each socket that subscribes to route events is given by
// the kernel as routes and rules change, and what it is given of messages sent to it whole.

#include "platform/net/route_event_filter.hpp"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/ne/tun_device_watch.hpp"
#include "tests/platform/support/own_namespace.hpp"
#include "tests/platform/support/run_command.hpp"

// A namespace of its own: the directory's tests are compiled together.
namespace platform::net::filter_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

void ip(const std::string& line)
{
    std::vector<std::string> argv{"ip"};
    for (std::size_t at = 0; at < line.size();) {
        const auto end = std::min(line.find(' ', at), line.size());
        argv.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    const auto r = test::runCommand(argv);
    ASSERT_EQ(r.status, 0) << line << ": " << r.out;
}

// A non-blocking rtnetlink socket subscribed to `groups`, and to `extra` by its number.
int subscribed(unsigned groups, int extra = 0)
{
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    EXPECT_GE(fd, 0);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = groups;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    if (extra)
        EXPECT_EQ(::setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &extra, sizeof extra), 0);
    return fd;
}

// Whether the socket holds anything (emptied), or an overrun.
bool given(int fd)
{
    bool any = false;
    std::uint8_t buffer[16384];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EAGAIN)
            return any;
        any = true;
    }
}

// A route message of `table` as the kernel writes it (RTA_TABLE beside rtm_table) or, `attribute`
// false, with rtm_table alone.
Bytes routeMessage(unsigned table, bool attribute = true, unsigned char destinationLength = 16)
{
    Bytes out(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(rtmsg)) + (attribute ? RTA_SPACE(4) : 0));
    auto* header = reinterpret_cast<nlmsghdr*>(out.data());
    header->nlmsg_len = static_cast<std::uint32_t>(out.size());
    header->nlmsg_type = RTM_NEWROUTE;
    auto* route = reinterpret_cast<rtmsg*>(out.data() + NLMSG_HDRLEN);
    route->rtm_family = AF_INET;
    route->rtm_dst_len = destinationLength;
    route->rtm_table = static_cast<unsigned char>(table < 256 ? table : RT_TABLE_COMPAT);
    if (attribute) {
        auto* a = reinterpret_cast<rtattr*>(out.data() + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(rtmsg)));
        a->rta_len = RTA_LENGTH(4);
        a->rta_type = RTA_TABLE;
        const std::uint32_t t = table;
        std::memcpy(RTA_DATA(a), &t, sizeof t);
    }
    return out;
}

class RouteEventFilterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const auto why = test::cannotChangeNetwork())
            GTEST_SKIP() << *why;
        ip("link set lo up");
        ip("link add crvn-fa type veth peer name crvn-fb");
        // No IPv6 link-local addresses, whose local routes the kernel would add whenever it comes to them.
        ip("link set crvn-fa addrgenmode none");
        ip("link set crvn-fb addrgenmode none");
        ip("addr add 192.0.2.2/24 dev crvn-fa");
        ip("link set crvn-fa up");
        ip("link set crvn-fb up");
    }
    // The routes went with the link; the rules would stay, ahead of the next test's tunnel: the tests
    // of the program share one network namespace when it runs whole.
    void TearDown() override
    {
        if (test::cannotChangeNetwork())
            return;
        (void)test::runCommand({"ip", "link", "del", "crvn-fa"});
        (void)test::runCommand({"ip", "rule", "del", "pref", "100", "lookup", "600"});
        (void)test::runCommand({"ip", "-6", "rule", "del", "pref", "100", "lookup", "600"});
    }
};

// Each socket is given what it reads and no other route's event: the device watch the events of the
// tunnel's tables, of the local one and of those that rules ahead look up (widened and narrowed as
// those change), with every link and rule event; the path monitor default routes' and links'; the
// local route watch the local table's.
TEST_F(RouteEventFilterTest, EachSocketIsGivenTheRouteEventsItReadsAndNoOthers)
{
    const unsigned routeGroups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    const int device = subscribed(RTMGRP_LINK | routeGroups | RTMGRP_IPV4_RULE, RTNLGRP_IPV6_RULE);
    const int path = subscribed(RTMGRP_LINK | routeGroups);
    const int local = subscribed(RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_ROUTE);
    // The tunnel's tables above 255, as the kernel numbers a device's, which only RTA_TABLE names.
    ne::ExpectedRouting expected(0, {"crvn-x", 70000, 9000, 70001, 9001});
    expected.onReadTables([&](const std::set<unsigned>& tables) { ASSERT_EQ(filterRouteEvents(device, {tables}, "test"), ""); });
    ASSERT_EQ(filterRouteEvents(path, {{}, true}, "test"), "");
    ASSERT_EQ(filterRouteEvents(local, {{RT_TABLE_LOCAL}}, "test"), "");

    int sender = subscribed(0);
    const auto send = [&](const Bytes& datagram) {
        return [&, datagram] {
            for (const int to : {device, path, local}) {
                sockaddr_nl at{};
                socklen_t size = sizeof at;
                ASSERT_EQ(::getsockname(to, reinterpret_cast<sockaddr*>(&at), &size), 0);
                ASSERT_EQ(::sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&at), sizeof at),
                          static_cast<ssize_t>(datagram.size()));
            }
        };
    };
    const auto concatenated = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* name;
        std::function<void()> change;
        bool device, path, local;
    };
    const Case cases[] = {
        {"a route of another table", [] { ip("route add 10.1.0.0/16 dev crvn-fa table 600"); }, false, false, false},
        {"an IPv6 route of another table", [] { ip("-6 route add 2001:db8:1::/64 dev crvn-fa table 600"); }, false, false, false},
        {"a route of another table removed", [] { ip("route del 10.1.0.0/16 table 600"); }, false, false, false},
        {"a default route of another table", [] { ip("route add default via 192.0.2.1 table 600"); }, false, true, false},
        {"a route of the tunnel's table", [] { ip("route add 10.2.0.0/16 dev crvn-fa table 70000"); }, true, false, false},
        {"an IPv6 route of its guard's", [] { ip("-6 route add unreachable 2001:db8:2::/64 table 70001"); }, true, false, false},
        {"a route of the local table", [] { ip("route add 10.77.0.0/16 via 192.0.2.1 table local"); }, true, false, true},
        {"a route of the main table, not yet ahead", [] { ip("route add 10.3.0.0/16 via 192.0.2.1"); }, false, false, false},
        {"a rule", [] { ip("rule add pref 100 lookup 600"); }, true, false, false},
        {"an IPv6 rule", [] { ip("-6 rule add pref 100 lookup 600"); }, true, false, false},
        {"a link's change", [] { ip("link set crvn-fa mtu 1400"); }, true, true, false},
        {"table 600 ahead", [&] { expected.expect(nullptr, {600}); }, false, false, false},
        {"a route of the table ahead", [] { ip("route add 10.4.0.0/16 dev crvn-fa table 600"); }, true, false, false},
        {"an IPv6 route of the table ahead removed", [] { ip("-6 route del 2001:db8:1::/64 table 600"); }, true, false, false},
        {"table 600 no longer ahead", [&] { expected.expect(nullptr, {}); }, false, false, false},
        {"a route of the table no longer ahead", [] { ip("route add 10.5.0.0/16 dev crvn-fa table 600"); }, false, false, false},
        // Sent whole: what the kernel never sends is kept for the reader to judge.
        {"a route message of another table", send(routeMessage(600)), false, false, false},
        {"a route message of a table below 256 without RTA_TABLE", send(routeMessage(7, false)), false, false, false},
        {"a route message of the local table without RTA_TABLE", send(routeMessage(RT_TABLE_LOCAL, false)), true, false, true},
        {"a route message of a table above 255 without RTA_TABLE", send(routeMessage(600, false)), true, false, true},
        {"two route messages of another table in one datagram", send(concatenated(routeMessage(600), routeMessage(600))), true,
         true, true},
        {"a datagram too short for a route message", send(Bytes(NLMSG_HDRLEN + 4)), true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(c.change());
        EXPECT_EQ(given(device), c.device);
        EXPECT_EQ(given(path), c.path);
        EXPECT_EQ(given(local), c.local);
    }
    for (const int fd : {device, path, local, sender})
        ::close(fd);
}

}  // namespace
}  // namespace platform::net::filter_test
