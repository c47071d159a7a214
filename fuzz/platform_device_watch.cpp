// Feeds arbitrary bytes to the device watch as one datagram of rtnetlink events about a tunnel of
// interface index 7 with tables 1000 and 2000, whose host expects a route, an address and a rule of
// each family, and rules ahead that look up the main and local tables; and each of its messages to the
// host's parsers of routes, rules, links and addresses, as a look's dumps and the kernel's answers to
// its lookups reach them, each route then weighed as one of a table that rules ahead look up. No input may read outside the datagram; a parsed route names a prefix no
// longer than its family's addresses.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <linux/fib_rules.h>
#include <sys/socket.h>

#include "platform/ne/route_netlink.hpp"
#include "platform/ne/rules_ahead.hpp"
#include "platform/ne/tun_device_watch.hpp"

using namespace platform::ne;

namespace {

// The kernel's rules of a family with lookups of the local and main tables ahead of the tunnel's.
std::vector<Rule> aheadRules(int family)
{
    std::vector<Rule> out;
    for (const auto& [priority, table] : {std::pair{0u, 255u}, std::pair{100u, 254u}, std::pair{9000u, 1000u}, std::pair{9001u, 2000u}}) {
        Rule r;
        r.family = family;
        r.priority = priority;
        r.table = table;
        r.action = FR_ACT_TO_TBL;
        out.push_back(r);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const IpState expected = [] {
        IpState s;
        s.inet.addresses = {{"10.8.0.2", 24}};
        s.inet.routes = {{"0.0.0.0/0", ""}, {"203.0.113.5/32", "throw"}};
        s.inet.guard = {{"0.0.0.0/0", "unreachable"}};
        s.inet.rule = s.inet.guardRule = true;
        s.inet6.addresses = {{"fd00::2", 64}};
        s.inet6.routes = {{"::/0", ""}};
        s.inet6.rule = true;
        return s;
    }();
    static ExpectedRouting* const watched = [] {
        auto* w = new ExpectedRouting(7, {"crvn0", 1000, 9000, 2000, 9001});
        w->expect(&expected, {254, 255});
        return w;
    }();
    (void)watched->holdsChange(data, size);
    // What the rules ahead take of both families' carried default routes, each parsed route weighed as
    // a route of the local and the main table.
    static const IpTarget target{"crvn0", 1000, 9000, 2000, 9001, 7};
    static const std::vector<Rule> rules[2] = {aheadRules(AF_INET), aheadRules(AF_INET6)};
    AheadWalk walks[2] = {AheadWalk(rules[0], target, {{"0.0.0.0/0", ""}}, {*IpPrefix::parse("192.0.2.2/24")}),
                          AheadWalk(rules[1], target, {{"::/0", ""}}, {*IpPrefix::parse("2001:db8::2/64")})};
    platform::net::forEachNetlinkMessage(platform::net::NetlinkWindow(data, size), [&](const nlmsghdr&, const auto& body) {
        RouteMessage route;
        if (parseRouteMessage(body, 7, route).empty() && route.family != 0) {
            const auto slash = route.route.destination.rfind('/');
            if (slash == std::string::npos || std::stoi(route.route.destination.substr(slash + 1)) > (route.family == AF_INET6 ? 128 : 32))
                std::abort();
            for (const unsigned table : {255u, 254u})
                walks[route.family == AF_INET6].route(table, route.route);
        }
        Rule rule;
        (void)parseRuleMessage(body, rule);
        LinkMessage link;
        (void)parseLinkMessage(body, link);
        AddressMessage address;
        (void)parseAddressMessage(body, address);
        return true;
    });
    for (auto& walk : walks)
        (void)walk.finish();
    return 0;
}
