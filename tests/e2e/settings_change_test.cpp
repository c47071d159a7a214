// The tunnel's settings as the server changes them and as the host can take them, against the real
// programs: PUSH_UPDATE messages re-apply the settings while traffic flows, and no packet meant for the
// tunnel leaves by the physical link meanwhile; a pushed MTU below IPv6's minimum connects with IPv4
// alone, saying why; a tunnel address the host cannot take (the server's own, no host address) fails
// the start once, with the reason, and in an update is refused alone while the session and its
// settings stay, and the options in force with them; pushed DNS and proxy settings the tunnel cannot
// take are left out alone and said; a tunnel subnet that holds the server never captures it; a
// server's flood of long INFO messages costs the log little.

#include <csignal>
#include <filesystem>
#include <utility>

#include "tests/e2e/e2e_fixture.hpp"
#include "tests/e2e/link_capture.hpp"
#include "tests/support/eventually.hpp"

namespace corvane::e2e {
namespace {

constexpr const char* kServer6 = "2001:db8::1";

// The test server's usual push, with the client's addresses `ifconfig` and `ifconfig6` (none: IPv4
// alone) and `extra` options.
std::string push(const std::string& extra, const std::string& ifconfig = "10.8.0.2 255.255.255.0",
                 const std::string& ifconfig6 = "fd00:8::2/64 fd00:8::1")
{
    return "PUSH_REPLY,route-gateway 10.8.0.1,topology subnet,ping 10,ping-restart 60,ifconfig " + ifconfig +
           (ifconfig6.empty() ? std::string() : ",ifconfig-ipv6 " + ifconfig6) + ",cipher AES-256-GCM" + extra;
}

// Packets the kernel sent into `device` (to the tunnel). Read with `ip`: this namespace's own devices
// are not the ones /sys shows.
std::uint64_t sentInto(const std::string& device)
{
    const auto link = TunnelLab::ipJson({"-s", "link", "show", "dev", device});
    return link.size() == 1 ? link[0]["stats64"]["tx"]["packets"].asUInt64() : 0;
}

std::size_t count(const std::string& text, const std::string& word)
{
    std::size_t n = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size()))
        ++n;
    return n;
}

// The destinations of the routes in the tunnel's table of `device`, both families.
std::vector<std::string> tunnelTable(const std::string& device)
{
    const auto link = TunnelLab::ipJson({"link", "show", "dev", device});
    const std::string table = std::to_string(0x63720000u + (link.size() == 1 ? link[0]["ifindex"].asUInt() : 0));
    std::vector<std::string> out;
    // Every table: `ip` fails to show one that holds no route (the IPv6 one of a tunnel of IPv4 alone).
    for (const char* family : {"-4", "-6"})
        for (const auto& route : TunnelLab::ipJson({family, "route", "show", "table", "all"}))
            if (route["table"] == table)
                out.push_back((route.isMember("type") ? route["type"].asString() + " " : "") + route["dst"].asString());
    return out;
}

Json::Value jsonArray(const std::vector<std::string>& items)
{
    Json::Value out(Json::arrayValue);
    for (const auto& item : items)
        out.append(item);
    return out;
}

bool contains(const std::vector<std::string>& items, const std::string& item)
{
    return std::find(items.begin(), items.end(), item) != items.end();
}

unsigned interfaceIndex(const std::string& device)
{
    const auto link = TunnelLab::ipJson({"link", "show", "dev", device});
    return link.size() == 1 ? link[0]["ifindex"].asUInt() : 0;
}

// Every redirected destination reaches the physical link's default route when the tunnel's table
// does not take it; the server sends 100 updates, each swapping the one pushed route for another,
// while two pings (IPv4 and IPv6, every 2 ms) go to addresses only the redirection sends into the
// tunnel. A capture on the physical link sees none of them, nor any other packet for the tunnel.
TEST_F(E2E, PushUpdatesLetNoPacketOutsideTheTunnel)
{
    ASSERT_EQ(run({"ip", "route", "add", "default", "via", kServer4}).status, 0);
    ASSERT_EQ(run({"ip", "-6", "route", "add", "default", "via", kServer6}).status, 0);
    ASSERT_NO_FATAL_FAILURE(connect({"--echo", "icmp", "--push", push(",redirect-gateway def1 ipv6")}));
    ASSERT_TRUE(contains(tunnelTable(device), "default")) << testing::PrintToString(tunnelTable(device));

    LinkCapture capture("veth-cli", kServer4, kServer6);
    ChildProcess ping4({"ping", "-n", "-q", "-i", "0.002", "198.51.100.7"}, lab->dir() / "ping4.log");
    ChildProcess ping6({"ping", "-6", "-n", "-q", "-i", "0.002", "2001:db8:ffff::7"}, lab->dir() / "ping6.log");
    // Both pings run, into the tunnel, before the first update comes.
    const std::uint64_t before = sentInto(device);
    ASSERT_TRUE(test::eventually([&] { return sentInto(device) >= before + 40; }, 60s));
    const std::uint64_t leakedBefore = capture.leaked();

    for (int i = 1; i <= 100; ++i)
        lab->peer().type("send PUSH_UPDATE,route 10.77." + std::to_string(i) + ".0 255.255.255.0");
    // The last update has been applied once its route is in the table.
    ASSERT_TRUE(test::eventually([&] { return contains(tunnelTable(device), "10.77.100.0/24"); }, 120s))
        << lab->logs();
    const std::uint64_t sent = sentInto(device) - before;
    ping4.signal(SIGINT);
    ping6.signal(SIGINT);
    capture.stop();

    const auto table = tunnelTable(device);
    EXPECT_FALSE(contains(table, "10.77.99.0/24")) << testing::PrintToString(table);
    EXPECT_TRUE(contains(table, "default")) << testing::PrintToString(table);
    EXPECT_EQ(leakedBefore, 0u);
    EXPECT_EQ(capture.leaked(), 0u) << "of " << capture.outgoing() << " packets on the link, e.g. "
                                    << testing::PrintToString(capture.leakedSamples());
    std::cout << "[ figure ] 100 PUSH_UPDATEs: " << capture.leaked() << " packets outside the tunnel ("
              << capture.leakedIPv6() << " of them IPv6), " << capture.outgoing() << " on the physical link, " << sent
              << " into the tunnel" << std::endl;
    EXPECT_EQ(lab->tunnelext().log().find("settings refused"), std::string::npos);
    EXPECT_EQ(lab->tunnelext().log().find("settings lost"), std::string::npos);
    stopAndExpectNothingLeft();
}

// tun-mtu 1000 with an IPv6 address: Linux takes no IPv6 address below MTU 1280. The tunnel comes up
// with IPv4 alone and the log says so, naming the MTU; the tunnel's IPv6 destinations are unreachable
// rather than sent around the tunnel.
TEST_F(E2E, MtuBelowTheIPv6MinimumConnectsWithIPv4Alone)
{
    ASSERT_EQ(run({"ip", "-6", "route", "add", "default", "via", kServer6}).status, 0);
    ASSERT_NO_FATAL_FAILURE(connect({"--echo", "icmp", "--push", push(",tun-mtu 1000,redirect-gateway ipv6")}));
    EXPECT_TRUE(lab->tunnelext().waitFor("MTU 1000", 10s)) << lab->logs();
    // The operator is told, where the start is reported and in the status, which shows only what the
    // tunnel holds: no IPv6 address, its IPv6 routes as unreachable ones.
    const std::string why = "MTU 1000 is below 1280, the least IPv6 takes: the tunnel carries IPv4 alone, and its IPv6 "
                            "destinations are unreachable";
    EXPECT_NE(startOutput.find("\nIPv6 left out: " + why + "\n"), std::string::npos) << startOutput;
    EXPECT_NE(startOutput.find("event: WARN: IPv6 left out: " + why), std::string::npos) << startOutput;
    const auto connected = startOutput.find("event: CONNECTED");
    ASSERT_NE(connected, std::string::npos) << startOutput;
    const std::string connectedLine = startOutput.substr(connected, startOutput.find('\n', connected) - connected);
    EXPECT_NE(connectedLine.find("/10.8.0.2/ "), std::string::npos) << connectedLine;
    const auto ipv6 = lab->status()["settings"]["ipv6"];
    EXPECT_EQ(ipv6["leftOut"].asString(), why) << ipv6;
    EXPECT_FALSE(ipv6.isMember("addresses")) << ipv6;
    EXPECT_EQ(ipv6["unreachableRoutes"], jsonArray({"::/0", "fd00:8::/64"})) << ipv6;

    const auto link = TunnelLab::ipJson({"addr", "show", "dev", device});
    ASSERT_EQ(link.size(), 1u) << link;
    EXPECT_EQ(link[0]["mtu"].asInt(), 1000) << link;
    std::vector<std::string> addresses;
    for (const auto& a : link[0]["addr_info"])
        addresses.push_back(a["local"].asString());
    EXPECT_EQ(addresses, std::vector<std::string>{kTunnelClient4}) << link;

    const auto r = lab->ping({"-c", "3", "-i", "0.2", "-W", "2", kTunnelServer4});
    EXPECT_EQ(r.status, 0) << r.out;
    LinkCapture capture("veth-cli", kServer4, kServer6);
    for (const char* address : {kTunnelServer6, "2001:db8:ffff::7"}) {
        const auto six = lab->ping({"-6", "-c", "1", "-W", "2", address});
        EXPECT_NE(six.status, 0) << six.out;
    }
    capture.stop();
    EXPECT_EQ(capture.leaked(), 0u) << testing::PrintToString(capture.leakedSamples());
    stopAndExpectNothingLeft();
}

// Tunnel addresses the host cannot take: the server's own (the device would take the carrier's packets
// for itself) and addresses that are no host of their family. Each start fails once, its session ends
// with TUN_SETUP_FAILED and the reason, and nothing retries the same settings.
TEST_F(E2E, TunnelAddressesTheHostCannotTakeFailTheStartOnceWithTheReason)
{
    struct Case {
        const char* ifconfig;
        const char* ifconfig6;
        const char* reason;
    };
    const Case cases[] = {
        {"192.0.2.1 255.255.255.0", "fd00:8::2/64 fd00:8::1", "the tunnel address 192.0.2.1 is the server's own address"},
        {"10.8.0.2 255.255.255.0", "ff02::5/64 fd00:8::1", "the tunnel address ff02::5 is a multicast address"},
        {"10.8.0.255 255.255.255.0", "fd00:8::2/64 fd00:8::1",
         "the tunnel address 10.8.0.255 is the broadcast address of 10.8.0.0/24"},
    };
    password = lab->newPassword();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.reason);
        if (i > 0)
            lab->killPeer();
        lab->startPeer(withUser({"--echo", "icmp", "--push", push("", c.ifconfig, c.ifconfig6)}));
        if (i == 0)
            lab->startTunnelext();
        const auto started = lab->start({{"crvn_username", "e2e"}, {"crvn_password", password}});
        EXPECT_EQ(started.status, 1) << started.out;

        const std::string event = "EVENT: TUN_SETUP_FAILED network settings refused: " + std::string(c.reason);
        ASSERT_TRUE(lab->tunnelext().waitFor(event, 10s)) << lab->logs();
        ASSERT_TRUE(lab->waitStatus([](const Json::Value& s) { return s["phase"] == "idle"; }, 30s)) << lab->status();
        const std::string log = lab->tunnelext().log();
        EXPECT_EQ(count(log, event), 1u) << log;
        EXPECT_EQ(count(log, "applyConfig failed"), i + 1) << log;
        EXPECT_EQ(count(log, "EVENT: RECONNECTING"), 0u) << log;

        // The start's line and host control's status give the reason: the session's last error, and the
        // error the provider cancelled the tunnel with.
        EXPECT_NE(started.out.find("start failed: TUN_SETUP_FAILED: network settings refused: " + std::string(c.reason)),
                  std::string::npos)
            << started.out;
        const auto status = lab->status();
        EXPECT_NE(status["lastError"].asString().find(c.reason), std::string::npos) << status;
        EXPECT_NE(status["stop"]["error"]["description"].asString().find(c.reason), std::string::npos) << status;
        EXPECT_TRUE(lab->waitStatus([&](const Json::Value&) { return lab->tunnelLinks().empty(); }, 10s));
        EXPECT_EQ(lab->tunnelRouting(), std::vector<std::string>{});
    }
}

// The same addresses in an update, while pings go to addresses only the tunnel's default route takes:
// each update is refused alone (a WARN event says why), the session, its device and its addresses
// stay, nothing reconnects, and no packet leaves by the physical link. A refused update leaves the
// options in force as they were, so the next update is judged on its own (the refused IPv6 address
// comes first, and refuses none of the IPv4 ones after it), and a later update that only adds a route
// is applied.
TEST_F(E2E, TunnelAddressesTheHostCannotTakeAreRefusedInAnUpdateAndTheSettingsStay)
{
    ASSERT_EQ(run({"ip", "route", "add", "default", "via", kServer4}).status, 0);
    ASSERT_EQ(run({"ip", "-6", "route", "add", "default", "via", kServer6}).status, 0);
    ASSERT_NO_FATAL_FAILURE(connect({"--echo", "icmp", "--push", push(",redirect-gateway def1 ipv6")}));
    LinkCapture capture("veth-cli", kServer4, kServer6);
    ChildProcess ping4({"ping", "-n", "-q", "-i", "0.002", "198.51.100.7"}, lab->dir() / "ping4.log");
    ChildProcess ping6({"ping", "-6", "-n", "-q", "-i", "0.002", "2001:db8:ffff::7"}, lab->dir() / "ping6.log");
    const std::uint64_t before = sentInto(device);
    ASSERT_TRUE(test::eventually([&] { return sentInto(device) >= before + 40; }, 60s));

    struct Case {
        const char* update;
        const char* reason;
    };
    const Case cases[] = {
        {"ifconfig-ipv6 ff02::5/64 fd00:8::1", "the tunnel address ff02::5 is a multicast address"},
        {"ifconfig 10.8.0.0 255.255.255.0", "the tunnel address 10.8.0.0 is the network address of 10.8.0.0/24"},
        {"ifconfig 127.0.0.2 255.0.0.0", "the tunnel address 127.0.0.2 is a loopback address"},
        {"ifconfig 192.0.2.1 255.255.255.0", "the tunnel address 192.0.2.1 is the server's own address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        lab->peer().type("send PUSH_UPDATE," + std::string(c.update));
        const std::string warned = "WARN: push update refused: " + std::string(c.reason);
        ASSERT_TRUE(lab->waitStatus([&](const Json::Value& s) { return s["lastEvent"] == warned; }, 60s)) << lab->status();
        const auto status = lab->status();
        EXPECT_EQ(status["phase"], "started") << status;
        EXPECT_EQ(status["interface"], device) << status;
        EXPECT_EQ(status["settings"]["ipv4"]["addresses"], jsonArray({"10.8.0.2/255.255.255.0"})) << status;
    }
    lab->peer().type("send PUSH_UPDATE,route 10.77.1.0 255.255.255.0");
    ASSERT_TRUE(test::eventually([&] { return contains(tunnelTable(device), "10.77.1.0/24"); }, 60s)) << lab->logs();
    ping4.signal(SIGINT);
    ping6.signal(SIGINT);
    capture.stop();

    const std::string log = lab->tunnelext().log();
    // The first refused update whole (its WARN event and the tunnel's line). The others, when they come
    // within the interval after it, are only counted (the status has each WARN event); on a slow machine
    // a later one may come after it and be logged whole too.
    EXPECT_EQ(count(log, "push update refused: " + std::string(cases[0].reason)), 1u) << log;
    EXPECT_EQ(count(log, "push update refused, the settings in force stay: " + std::string(cases[0].reason)), 1u) << log;
    EXPECT_LE(count(log, "push update refused"), 2 * std::size(cases)) << log;
    EXPECT_EQ(count(log, "RECONNECTING"), 0u) << log;
    const auto link = TunnelLab::ipJson({"addr", "show", "dev", device});
    std::vector<std::string> addresses;
    for (const auto& a : link[0]["addr_info"])
        if (a["scope"] != "link")
            addresses.push_back(a["local"].asString());
    EXPECT_EQ(addresses, (std::vector<std::string>{kTunnelClient4, "fd00:8::2"})) << link;
    EXPECT_EQ(capture.leaked(), 0u) << "of " << capture.outgoing() << " packets on the link, e.g. "
                                    << testing::PrintToString(capture.leakedSamples());
    std::cout << "[ figure ] " << std::size(cases) << " refused updates: " << capture.leaked()
              << " packets outside the tunnel, " << capture.outgoing() << " on the physical link, "
              << sentInto(device) - before << " into the tunnel" << std::endl;
    stopAndExpectNothingLeft();
}

// A pushed domain of 32 KiB, DNS servers that are no address, domains holding a C1 or a C0 control, a proxy
// auto-configuration URL that is no URL and a route that is no network: the tunnel connects with the
// sound DNS server, the other domain and the sound route, leaves out the others alone, and says so
// (escaped) in a WARN event for each kind, in start's output and in status (the part of the settings
// they belong to).
TEST_F(E2E, PushedSettingsTheTunnelCannotTakeAreLeftOutAndSaid)
{
    const std::string domain(32 * 1024, 'd');
    ASSERT_NO_FATAL_FAILURE(connect({"--echo", "icmp", "--push",
                                     push(",dhcp-option DNS 10.8.0.1,dhcp-option DOMAIN corp.test,dhcp-option DOMAIN " +
                                          domain + ",dhcp-option PROXY_AUTO_CONFIG_URL http://%zz/x.pac,"
                                          "route 10.66.0.1 255.255.0.0,route 10.67.0.0 255.255.0.0,"
                                          "dhcp-option DNS 999.1.1.1,dhcp-option DNS6 ::zz,dhcp-option DOMAIN c\u0085orp.test,"
                                          "dhcp-option DOMAIN-SEARCH ev\x01il.test")}));
    const std::string dns = "a pushed domain of 32768 bytes: option 'dhcp-option' is too long; "
                            "a pushed DNS server: Invalid address '999.1.1.1'; a pushed DNS server: Invalid address '::zz'; "
                            "a pushed domain \"c\\u0085orp.test\": it holds a byte no DNS name holds; "
                            "a pushed domain \"ev\\u0001il.test\": it holds a byte no DNS name holds";
    const std::string proxy = "PROXY_AUTO_CONFIG_URL: \"http://%zz/x.pac\" is no URL";
    const std::string routes = "[route] [10.66.0.1] [255.255.0.0]: route is not canonical";
    for (const auto& [title, reason] : {std::pair{"pushed DNS settings left out: ", dns},
                                        std::pair{"pushed proxy settings left out: ", proxy},
                                        std::pair{"pushed routes left out: ", routes}}) {
        EXPECT_NE(startOutput.find("event: WARN: " + std::string(title) + reason + "\n"), std::string::npos) << startOutput;
        EXPECT_NE(startOutput.find("\n" + std::string(title) + reason + "\n"), std::string::npos) << startOutput;
    }
    const auto settings = lab->status()["settings"];
    EXPECT_EQ(settings["dns"]["leftOut"], dns) << settings;
    EXPECT_EQ(settings["dns"]["servers"], jsonArray({"10.8.0.1"})) << settings;
    // The profile's DHCP domains are the server's own (split DNS).
    EXPECT_EQ(settings["dns"]["matchDomains"], jsonArray({"corp.test"})) << settings;
    EXPECT_EQ(settings["proxy"]["leftOut"], proxy) << settings;
    EXPECT_EQ(settings["routes"]["leftOut"], routes) << settings;
    EXPECT_EQ(settings["ipv4"]["includedRoutes"], jsonArray({"10.67.0.0/255.255.0.0", "10.8.0.0/255.255.255.0"})) << settings;
    expectPings(1);
    stopAndExpectNothingLeft();
}

// Changes behind the host's back, made as an operator, a script or a network manager makes them, to a
// session of IPv4 alone (whose IPv6 tables hold nothing) and then to one of both families. The link set
// down and up (the kernel takes every route through the device and its IPv6 address) while pings go to
// addresses only the tunnel's default route takes and the main table has a default route of its own:
// the host puts the routes back (a DEVICE_MENDED event), and no packet leaves by the physical link
// meanwhile. An update that follows, removing a route gone behind the host's back again, is applied.
// The tunnel's default route replaced by one through the physical link is put back, and no packet
// leaves once it is; a rule ahead of the tunnel's that sends a carried range to the main table is said
// (a WARN event and status) within seconds, and forgotten once gone. IPv6 disabled on the device
// (dual-stack): the tunnel goes on with IPv4 alone, says so, and refuses IPv6 rather than send it around
// the tunnel. The device removed: the session ends with the reason (a DEVICE_LOST error event, the last error,
// the stop's error), and nothing of the tunnel is left.
TEST_F(E2E, ChangesBehindTheHostsBackAreMendedOrEndTheSessionWithTheReason)
{
    ASSERT_EQ(run({"ip", "route", "add", "default", "via", kServer4}).status, 0);
    ASSERT_EQ(run({"ip", "-6", "route", "add", "default", "via", kServer6}).status, 0);
    const std::string routes = ",route 10.77.0.0 255.255.0.0";
    ASSERT_NO_FATAL_FAILURE(connect({"--echo", "icmp", "--push", push(",redirect-gateway def1" + routes, "10.8.0.2 255.255.255.0", "")}));
    // The host's event, the latest of the session (nothing else happens meanwhile) and later than event
    // `after`; once the session has ended, its last error too.
    const auto eventNamed = [](const Json::Value& status, const std::string& name) {
        const std::string event = status["lastEvent"].asString();
        return event.rfind(name + ": ", 0) == 0 ? event : std::string();
    };
    const auto waitForEvent = [&](const std::string& name, bool ended, std::int64_t after = 0) {
        Json::Value status;
        const bool told = lab->waitStatus(
            [&](const Json::Value& s) {
                status = s;
                return ended ? s["phase"] == "idle" && s["lastError"].asString().rfind(name + ": ", 0) == 0
                             : !eventNamed(s, name).empty() && s["eventCount"].asInt64() > after;
            },
            60s);
        EXPECT_TRUE(told) << status << lab->logs();
        return status;
    };
    const auto table = [&] { return std::to_string(0x63720000u + interfaceIndex(device)); };

    for (const bool six : {false, true}) {
        SCOPED_TRACE(six ? "both families" : "IPv4 alone");
        if (six) {
            ASSERT_EQ(lab->hostctl({"stop"}).status, 0);
            lab->killPeer();
            lab->startPeer(withUser({"--echo", "icmp", "--push", push(",redirect-gateway def1 ipv6" + routes)}));
            const auto started = lab->start({{"crvn_username", "e2e"}, {"crvn_password", password}});
            ASSERT_EQ(started.status, 0) << started.out;
            ASSERT_TRUE(lab->waitConnected(connectDeadline)) << lab->status();
            device = lab->status()["interface"].asString();
        }
        SCOPED_TRACE("the link set down and up");
        LinkCapture capture("veth-cli", kServer4, kServer6);
        ChildProcess ping4({"ping", "-n", "-q", "-i", "0.002", "198.51.100.7"}, lab->dir() / "ping4.log");
        std::optional<ChildProcess> ping6;
        if (six)
            ping6.emplace(std::vector<std::string>{"ping", "-6", "-n", "-q", "-i", "0.002", "2001:db8:ffff::7"},
                          lab->dir() / "ping6.log");
        const std::uint64_t before = sentInto(device);
        ASSERT_TRUE(test::eventually([&] { return sentInto(device) >= before + 40; }, 60s));
        ASSERT_EQ(run({"ip", "link", "set", "dev", device, "down"}).status, 0);
        ASSERT_EQ(run({"ip", "link", "set", "dev", device, "up"}).status, 0);
        const auto status = waitForEvent("DEVICE_MENDED", false);
        EXPECT_NE(eventNamed(status, "DEVICE_MENDED").find(device + " was changed behind the tunnel's back ("), std::string::npos)
            << status;
        ASSERT_TRUE(test::eventually([&] { return contains(tunnelTable(device), "default"); }, 30s));
        const std::uint64_t mended = sentInto(device);
        ASSERT_TRUE(test::eventually([&] { return sentInto(device) >= mended + 40; }, 60s));

        // The pushed route gone again, and an update that replaces it.
        ASSERT_EQ(run({"ip", "route", "del", "10.77.0.0/16", "table", table()}).status, 0);
        lab->peer().type("send PUSH_UPDATE,route 10.78.0.0 255.255.0.0");
        ASSERT_TRUE(test::eventually([&] { return contains(tunnelTable(device), "10.78.0.0/16"); }, 60s)) << lab->logs();
        EXPECT_TRUE(test::eventually([&] { return !contains(tunnelTable(device), "10.77.0.0/16"); }, 30s));
        const std::uint64_t updated = sentInto(device);
        ASSERT_TRUE(test::eventually([&] { return sentInto(device) >= updated + 40; }, 60s));
        if (six) {
            ASSERT_EQ(run({"sysctl", "-qw", "net.ipv6.conf." + device + ".disable_ipv6=1"}).status, 0);
            const std::string why =
                "IPv6 is disabled on the device: the tunnel carries IPv4 alone, and its IPv6 destinations are unreachable";
            Json::Value alone;
            EXPECT_TRUE(lab->waitStatus(
                [&](const Json::Value& s) {
                    alone = s;
                    return s["settings"]["ipv6"]["leftOut"] == why;
                },
                60s))
                << alone << lab->logs();
            EXPECT_NE(eventNamed(alone, "DEVICE_MENDED").find(": its settings are back, but for IPv6 (" + why + ")"),
                      std::string::npos)
                << alone;
            EXPECT_TRUE(contains(tunnelTable(device), "unreachable default")) << testing::PrintToString(tunnelTable(device));
            const std::uint64_t ipv4Alone = sentInto(device);
            EXPECT_TRUE(test::eventually([&] { return sentInto(device) >= ipv4Alone + 40; }, 60s));
        }
        const std::uint64_t leakedBeforeReplace = capture.leaked();

        if (six) {
            SCOPED_TRACE("the tunnel's default route replaced by one through the physical link");
            const auto count = lab->status()["eventCount"].asInt64();
            ASSERT_EQ(run({"ip", "route", "replace", "default", "via", kServer4, "dev", "veth-cli", "table", table()}).status, 0);
            const auto replaced = waitForEvent("DEVICE_MENDED", false, count);
            EXPECT_NE(eventNamed(replaced, "DEVICE_MENDED").find("not of its settings: 1 route"), std::string::npos) << replaced;
            EXPECT_EQ(TunnelLab::ipJson({"route", "get", "198.51.100.7"})[0]["dev"].asString(), device);
            const std::uint64_t leakedUntilMended = capture.leaked();
            const std::uint64_t put = sentInto(device);
            ASSERT_TRUE(test::eventually([&] { return sentInto(device) >= put + 40; }, 60s));
            EXPECT_EQ(capture.leaked(), leakedUntilMended);
            std::cout << "[ figure ] the tunnel's default route replaced: " << leakedUntilMended - leakedBeforeReplace
                      << " packets outside the tunnel until it was put back, " << capture.leaked() - leakedUntilMended
                      << " after" << std::endl;

            SCOPED_TRACE("a rule ahead of the tunnel's");
            const auto before = lab->status()["eventCount"].asInt64();
            ASSERT_EQ(run({"ip", "rule", "add", "pref", "100", "to", "198.51.100.0/24", "lookup", "main"}).status, 0);
            const std::string said = "rule \"pref 100 to 198.51.100.0/24 lookup main\" takes 198.51.100.0/24";
            Json::Value ahead;
            EXPECT_TRUE(lab->waitStatus(
                [&](const Json::Value& s) {
                    ahead = s;
                    return s["rulesAhead"] == jsonArray({said}) && s["eventCount"].asInt64() > before &&
                           !eventNamed(s, "WARN").empty();
                },
                10s))
                << ahead;
            EXPECT_EQ(eventNamed(ahead, "WARN"), "WARN: " + device + ": " + said + " around the tunnel, ahead of its rules")
                << ahead;
            EXPECT_EQ(ahead["phase"], "started") << ahead;
            ASSERT_EQ(run({"ip", "rule", "del", "pref", "100"}).status, 0);
            EXPECT_TRUE(lab->waitStatus([&](const Json::Value& s) { return !s.isMember("rulesAhead"); }, 10s)) << lab->status();
        }
        ping4.signal(SIGINT);
        if (ping6)
            ping6->signal(SIGINT);
        capture.stop();
        const auto after = lab->status();
        EXPECT_EQ(after["phase"], "started") << after;
        EXPECT_EQ(after["reasserting"], false) << after;
        EXPECT_FALSE(after.isMember("lastError")) << after;
        EXPECT_EQ(after["settings"].isMember("ipv6"), six) << after;
        EXPECT_EQ(leakedBeforeReplace, 0u) << "of " << capture.outgoing() << " packets on the link, e.g. "
                                           << testing::PrintToString(capture.leakedSamples());
        std::cout << "[ figure ] the link set down and up, a route deleted" << (six ? ", IPv6 disabled: " : ": ")
                  << leakedBeforeReplace << " packets outside the tunnel, " << capture.outgoing() << " on the physical link, " << sentInto(device) - before << " into the tunnel"
                  << std::endl;
        const std::string log = lab->tunnelext().log();
        EXPECT_EQ(count(log, "RECONNECTING"), 0u) << log;
        EXPECT_EQ(count(log, "push update refused"), 0u) << log;
        EXPECT_EQ(count(log, "DEVICE_LOST"), 0u) << log;
    }

    struct Case {
        const char* name;
        std::vector<std::string> change;  // "DEVICE" stands for the tunnel's device
        const char* reason;
    };
    const Case cases[] = {
        {"the device removed", {"ip", "link", "del", "DEVICE"}, " was removed: the tunnel cannot go on without it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (lab->status()["phase"] != "started") {
            const auto started = lab->start({{"crvn_username", "e2e"}, {"crvn_password", password}});
            ASSERT_EQ(started.status, 0) << started.out;
            ASSERT_TRUE(lab->waitConnected(connectDeadline)) << lab->status();
            device = lab->status()["interface"].asString();
        }
        std::vector<std::string> change;
        for (std::string word : c.change) {
            if (const auto at = word.find("DEVICE"); at != std::string::npos)
                word.replace(at, 6, device);
            change.push_back(word);
        }
        ASSERT_EQ(run(change).status, 0);
        const auto status = waitForEvent("DEVICE_LOST", true);
        const std::string lost = status["lastError"].asString();
        EXPECT_NE(lost.find(c.reason), std::string::npos) << status;
        EXPECT_EQ(status["stop"]["reasonName"], "unrecoverableNetworkChange") << status;
        EXPECT_EQ(lost, "DEVICE_LOST: " + status["stop"]["error"]["description"].asString()) << status;
        EXPECT_FALSE(status.isMember("settings")) << status;
        EXPECT_TRUE(lab->waitStatus([&](const Json::Value&) { return lab->tunnelLinks().empty(); }, 10s));
        EXPECT_EQ(lab->tunnelRouting(), std::vector<std::string>{});
    }
}

// A tunnel address in the server's own subnet (192.0.2.77/24, the server 192.0.2.1): the carrier's
// packets still reach the server by the physical link, so the session connects and its pings are
// answered, while the subnet's other hosts are reached through the tunnel.
TEST_F(E2E, ATunnelSubnetThatHoldsTheServerNeverCapturesIt)
{
    ASSERT_NO_FATAL_FAILURE(
        connect({"--echo", "icmp", "--push", push(",route 10.8.0.0 255.255.255.0", "192.0.2.77 255.255.255.0")}));
    EXPECT_EQ(TunnelLab::ipJson({"route", "get", kServer4})[0]["dev"].asString(), "veth-cli");
    EXPECT_EQ(TunnelLab::ipJson({"route", "get", "192.0.2.9"})[0]["dev"].asString(), device);
    LinkCapture capture("veth-cli", kServer4, kServer6);
    const std::uint64_t before = sentInto(device);
    const auto r = lab->ping({"-c", "3", "-i", "0.2", "-W", "2", kTunnelServer4});
    EXPECT_EQ(r.status, 0) << r.out;
    lab->ping({"-c", "1", "-W", "1", "192.0.2.9"});
    capture.stop();
    EXPECT_GE(sentInto(device) - before, 4u);
    EXPECT_EQ(capture.leaked(), 0u) << testing::PrintToString(capture.leakedSamples());
    EXPECT_EQ(count(lab->tunnelext().log(), "RECONNECTING"), 0u) << lab->logs();
    stopAndExpectNothingLeft();
}

// INFO messages of 64 KiB: the log keeps the first KiB of each and its length, about 1.2 KiB a
// message with the lines around it (300 of them add about 360 KiB where they added 19 MiB). 100 of
// them here: 6 MiB through the control channel take a minute on a busy machine.
TEST_F(E2E, ServerInfoFloodAddsLittleToTheLog)
{
    constexpr std::size_t kMessages = 100;
    ASSERT_NO_FATAL_FAILURE(connect({"--echo", "icmp"}));
    const auto log = lab->tunnelext().logPath();
    // The connection's own INFO hold and events have passed once pings come back.
    expectPings(1);
    const auto before = std::filesystem::file_size(log);

    lab->peer().type("repeat " + std::to_string(kMessages) + " send INFO," + std::string(64 * 1024 - 8, 'i'));
    lab->peer().type("send INFO,end-of-the-flood");
    // As long as messages keep coming: only a flood that stops for a minute fails.
    auto size = before;
    auto moved = std::chrono::steady_clock::now();
    while (!lab->tunnelext().waitFor("end-of-the-flood", 1s)) {
        const auto now = std::filesystem::file_size(log);
        if (now != size) {
            size = now;
            moved = std::chrono::steady_clock::now();
        }
        ASSERT_LT(std::chrono::steady_clock::now() - moved, 60s) << lab->logs();
    }
    const auto added = std::filesystem::file_size(log) - before;
    std::cout << "[ figure ] " << kMessages << " INFO messages of 64 KiB: " << added << " bytes of log" << std::endl;
    EXPECT_LE(added, kMessages * 2048);
    EXPECT_EQ(count(lab->tunnelext().log(), "EVENT: INFO iiii"), kMessages);
    stopAndExpectNothingLeft();
}

}  // namespace
}  // namespace corvane::e2e
