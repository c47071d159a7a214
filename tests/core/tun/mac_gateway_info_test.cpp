// The default-gateway lookup against the system: the record's flag rules for routing answers, and the
// lookup itself against what `ip -j route get` and `ip -j addr` say, in this namespace and in a fresh
// one with a veth pair of fixed hardware addresses.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/corvane/foundation/ip_addr.hpp"
#include "core/corvane/tun/mac_gateway_info.hpp"
#include "tests/platform/support/run_command.hpp"
#include "tests/support/expect_what.hpp"

namespace corvane {
namespace {

using platform::test::runCommand;

// Compares the gateway record with an independent account of the same route, both flattened to one
// line of text so that a mismatch shows all fields at once. One line comes from the MacGatewayInfo
// object, the other from the ip tool's JSON output. The same comparison runs in the current
// network namespace and in a forked child that builds its own, which reports back through a pipe.
// Fixed routing answers cover the flag rules separately, with lo as an interface that is expected
// to exist.
std::string mac_text(const std::array<std::uint8_t, 6>& hw)
{
    char s[18];
    std::snprintf(s, sizeof s, "%02x:%02x:%02x:%02x:%02x:%02x", hw[0], hw[1], hw[2], hw[3], hw[4], hw[5]);
    return s;
}

// The record as one line.
std::string describe(const MacGatewayInfo& g)
{
    // A field is printed only when its flag is set, so a value left in an undefined field cannot
    // cause a mismatch. The bits, as the expected lines show, are 1 gateway, 2 netmask, 4 hardware
    // address and 8 interface.
    std::ostringstream s;
    s << "flags=" << g.flags;
    s << " gateway=" << (g.flags & MacGatewayInfo::ADDR_DEFINED ? g.gateway.to_string() : "-");
    s << " netmask=" << (g.flags & MacGatewayInfo::NETMASK_DEFINED ? g.netmask.to_string() : "-");
    s << " iface=" << (g.flags & MacGatewayInfo::IFACE_DEFINED ? std::string(g.iface) : "-");
    s << " hwaddr=" << (g.flags & MacGatewayInfo::HWADDR_DEFINED ? mac_text(g.hwaddr) : "-");
    return s.str();
}

Json::Value ip_json(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"ip", "-j"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = runCommand(argv);
    Json::Value root;
    std::istringstream in(r.out);
    // A failed command, bad JSON and an empty list all end as a null value, which callers test
    // with isObject or read as empty strings.
    if (r.status != 0 || !Json::parseFromStream(Json::CharReaderBuilder(), in, &root, nullptr) || !root.isArray() ||
        root.empty())
        return Json::Value();
    return root[0];
}

// The same line made from `ip -j` and the interface's hardware address. Empty when there is no route.
std::string describe_by_ip(const std::string& dest, bool mac_from_sysfs)
{
    const Json::Value route = ip_json({"route", "get", dest});
    if (!route.isObject() || !route.isMember("dev"))
        return {};
    const std::string dev = route["dev"].asString();
    std::string gateway = route.get("gateway", "").asString();
    unsigned flags = MacGatewayInfo::IFACE_DEFINED;
    std::string netmask = "-";
    if (!gateway.empty()) {
        flags |= MacGatewayInfo::ADDR_DEFINED;
        // The ip tool prints a link-local gateway without its zone, while the record carries it,
        // as in fe80::1%v0.
        if (gateway.rfind("fe80:", 0) == 0)
            gateway += "%" + dev;
        // No colon means IPv4, the only family whose record has a netmask. It comes from the
        // interface's first inet address, not from the route: prefix length 24 gives
        // 255.255.255.0.
        if (gateway.find(':') == std::string::npos) {
            flags |= MacGatewayInfo::NETMASK_DEFINED;
            const Json::Value link = ip_json({"addr", "show", "dev", dev});
            for (const Json::Value& a : link["addr_info"])
                if (a["family"].asString() == "inet") {
                    netmask = IPv4::Addr::netmask_from_prefix_len(a["prefixlen"].asUInt()).to_string();
                    break;
                }
        }
    }
    std::string mac;
    // A mounted /sys keeps showing the interfaces of the network namespace it was mounted in, so a
    // child that has moved to a new one must ask the ip tool instead.
    if (mac_from_sysfs)
        std::getline(std::ifstream("/sys/class/net/" + dev + "/address"), mac);
    else
        mac = ip_json({"link", "show", "dev", dev})["address"].asString();
    // Six bytes print as 17 characters. Missing addresses, other lengths and loopback's zeros
    // count as no hardware address.
    if (mac.size() == 17 && mac != "00:00:00:00:00:00")
        flags |= MacGatewayInfo::HWADDR_DEFINED;
    else
        mac = "-";
    return "flags=" + std::to_string(flags) + " gateway=" + (gateway.empty() ? "-" : gateway) + " netmask=" + netmask +
           " iface=" + dev + " hwaddr=" + mac;
}

TEST(MacGatewayInfo, CompletesRoutingAnswers)
{
    struct Case {
        const char* name;
        RouteAnswer answer;
        std::string record;
    };
    const auto v4 = IP::Addr::from_string("10.0.0.1");
    const auto v6 = IP::Addr::from_string("fd00::1");
    const std::vector<Case> cases = {
        {"no gateway", {false, v4, "lo"}, "flags=0 gateway=- netmask=- iface=- hwaddr=-"},
        // Loopback's all-zero hardware address is none.
        {"IPv4 gateway: netmask", {true, v4, "lo"}, "flags=11 gateway=10.0.0.1 netmask=255.0.0.0 iface=lo hwaddr=-"},
        {"zero gateway: still the netmask", {true, IP::Addr::from_string("0.0.0.0"), "lo"},
         "flags=10 gateway=- netmask=255.0.0.0 iface=lo hwaddr=-"},
        {"IPv6 gateway: no netmask", {true, v6, "lo"}, "flags=9 gateway=fd00::1 netmask=- iface=lo hwaddr=-"},
        {"link-level gateway", {true, IP::Addr(), "lo"}, "flags=8 gateway=- netmask=- iface=lo hwaddr=-"},
        {"no interface", {true, v4, ""}, "flags=1 gateway=10.0.0.1 netmask=- iface=- hwaddr=-"},
        {"interface name too long", {true, v6, "abcdefghijklmnop"}, "flags=1 gateway=fd00::1 netmask=- iface=- hwaddr=-"},
        {"unknown interface", {true, v6, "crvnzz9"}, "flags=9 gateway=fd00::1 netmask=- iface=crvnzz9 hwaddr=-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(MacGatewayInfo(c.answer)), c.record);
    }
    // The unknown interface passes with an IPv6 gateway in the table above, but an IPv4 gateway
    // needs a netmask, and failing to get one is an error.
    test::expect_what<MacGatewayInfo::route_gateway_error>([&] { MacGatewayInfo(RouteAnswer{true, v4, "crvnzz9"}); },
                                                           "route_gateway_error: GDG: ioctl SIOCGIFNETMASK failed");
    EXPECT_THROW(MacGatewayInfo{IP::Addr()}, IP::ip_exception);
}

TEST(MacGatewayInfo, AgreesWithIpInThisNamespace)
{
    int checked = 0;
    for (const char* dest : {"198.51.100.1", "2001:db8::1", "127.0.0.1"}) {
        SCOPED_TRACE(dest);
        // Asked first, because an empty line means there is no route and the lookup has nothing to
        // be compared with.
        const std::string expected = describe_by_ip(dest, true);
        if (expected.empty())
            continue;  // no route
        EXPECT_EQ(describe(MacGatewayInfo(IP::Addr::from_string(dest))), expected);
        ++checked;
    }
    if (checked == 0)
        GTEST_SKIP() << "this namespace has no routes";
}

// In a child process that entered a new network namespace: a veth pair with fixed hardware addresses,
// an IPv4 default route via a gateway and an IPv6 one via a link-local gateway. The child prints, for
// each destination, the record and the line made from `ip -j`; or "SKIP <why>".
std::string run_in_fresh_namespace(const std::vector<std::string>& dests)
{
    int out[2];
    if (::pipe(out) != 0)
        return "SKIP pipe";
    // A process changes namespace for itself only, so doing it in a child leaves the test runner's
    // network as it was.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        std::string report;
        if (::unshare(CLONE_NEWNET) != 0) {
            report = "SKIP cannot enter a new network namespace (needs root)";
        } else {
            // Order matters: the pair must exist before it is configured, both ends must be up for
            // the link to have a carrier, and the address must be there before a default route can
            // name a gateway in its subnet. The nodad option makes the IPv6 address usable at
            // once, without waiting for duplicate detection.
            const std::vector<std::vector<std::string>> setup = {
                {"ip", "link", "set", "lo", "up"},
                {"ip", "link", "add", "v0", "address", "02:00:00:00:26:01", "type", "veth", "peer", "name", "v1", "address",
                 "02:00:00:00:26:02"},
                {"ip", "link", "set", "v0", "up"},
                {"ip", "link", "set", "v1", "up"},
                {"ip", "addr", "add", "10.99.0.2/24", "dev", "v0"},
                {"ip", "-6", "addr", "add", "fd99::2/64", "dev", "v0", "nodad"},
                {"ip", "route", "add", "default", "via", "10.99.0.1", "dev", "v0"},
                {"ip", "-6", "route", "add", "default", "via", "fe80::1", "dev", "v0"},
            };
            try {
                // The remaining commands still run after a failure, but only the first failure is
                // reported.
                for (const auto& cmd : setup)
                    if (runCommand(cmd).status != 0 && report.empty())
                        report = "SKIP cannot set up the namespace: " + cmd[1] + " " + cmd[2] + " " + cmd[3];
                if (report.empty())
                    for (const auto& d : dests)
                        report += describe(MacGatewayInfo(IP::Addr::from_string(d))) + "\n" + describe_by_ip(d, false) + "\n";
            } catch (const std::exception& e) {
                // Replaces any partial report, and keeps the exception from unwinding into the
                // child's copy of the test runner.
                report = std::string("ERROR ") + e.what();
            }
        }
        // The child leaves through _exit, so it neither runs the parent's exit handlers nor
        // flushes output buffers copied by the fork.
        const ssize_t n = ::write(out[1], report.data(), report.size());
        ::_exit(n == static_cast<ssize_t>(report.size()) ? 0 : 1);
    }
    ::close(out[1]);
    std::string report;
    char buf[4096];
    ssize_t n;
    // Ends when the child exits, which works only because the parent has closed its own write end;
    // otherwise read would wait forever.
    while ((n = ::read(out[0], buf, sizeof buf)) > 0)
        report.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    // Waiting comes after the pipe is drained: a child blocked on a full pipe could not exit.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return report;
}

TEST(MacGatewayInfo, AgreesWithIpInAFreshNamespace)
{
    // The order is fixed by the pinned lines below: an IPv4 destination through the gateway, one
    // on the link, then the same for IPv6.
    const std::vector<std::string> dests = {"198.51.100.7", "10.99.0.7", "2001:db8::9", "fd99::7"};
    const std::string report = run_in_fresh_namespace(dests);
    if (report.rfind("SKIP", 0) == 0)
        GTEST_SKIP() << report.substr(5);
    ASSERT_EQ(report.rfind("ERROR", 0), std::string::npos) << report;
    std::istringstream in(report);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // Each destination gives two lines, the record at 2i and the ip tool's version at 2i + 1, so
    // four destinations make eight.
    ASSERT_EQ(lines.size(), 2 * dests.size()) << report;
    for (std::size_t i = 0; i < dests.size(); ++i) {
        SCOPED_TRACE(dests[i]);
        EXPECT_EQ(lines[2 * i], lines[2 * i + 1]);
    }
    // Pinned, so that an oracle that went wrong the same way cannot hide it.
    EXPECT_EQ(lines[0], "flags=15 gateway=10.99.0.1 netmask=255.255.255.0 iface=v0 hwaddr=02:00:00:00:26:01");
    // An on-link destination has no gateway and therefore no netmask: 4 + 8 = 12. The IPv6 route
    // through a gateway adds 1 and gives 13.
    EXPECT_EQ(lines[2], "flags=12 gateway=- netmask=- iface=v0 hwaddr=02:00:00:00:26:01");
    EXPECT_EQ(lines[4], "flags=13 gateway=fe80::1%v0 netmask=- iface=v0 hwaddr=02:00:00:00:26:01");
    EXPECT_EQ(lines[6], "flags=12 gateway=- netmask=- iface=v0 hwaddr=02:00:00:00:26:01");
}

}  // namespace
}  // namespace corvane
