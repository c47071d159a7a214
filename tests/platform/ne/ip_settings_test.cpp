#include "platform/ne/ip_settings.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>

#include "platform/ne/constants.hpp"
#include "platform/ne/network_settings_text.hpp"

namespace platform::ne {
namespace {

const IpTarget kTarget{"crvn3", 1000, 9000, 2000, 9001};

// The commands of `script` without those of the guard table (table 2000), which its own test checks.
std::string tunnelOnly(const std::string& script)
{
    std::string out;
    for (std::size_t at = 0; at < script.size();) {
        const auto end = script.find('\n', at);
        const std::string line = script.substr(at, end - at);
        if (line.find("table 2000") == std::string::npos)
            out += line + "\n";
        at = end == std::string::npos ? script.size() : end + 1;
    }
    return out;
}

// The same for both families of a script.
IpScript tunnelOnly(IpScript script)
{
    script.inet = tunnelOnly(script.inet);
    script.inet6 = tunnelOnly(script.inet6);
    return script;
}

IpState state(const PacketTunnelNetworkSettings& s, int deviceMtu = kTunDefaultMtu, std::string* warning = nullptr)
{
    foundation::Error error;
    std::string said;
    const auto out = renderState(s, deviceMtu, error, said);
    EXPECT_TRUE(out) << error.description;
    if (warning)
        *warning = said;
    else
        EXPECT_EQ(said, "");
    return out.value_or(IpState{});
}

// The commands that take a device without settings to `s`.
IpScript render(const PacketTunnelNetworkSettings& s)
{
    return tunnelOnly(renderChange(IpState{}, state(s), kTarget));
}

PacketTunnelNetworkSettings full()
{
    PacketTunnelNetworkSettings s("203.0.113.5");
    s.mtu = 1400;
    s.ipv4Settings = IPv4Settings({"10.8.0.2"}, {"255.255.255.0"});
    s.ipv4Settings->includedRoutes = std::vector<IPv4Route>{IPv4Route::defaultRoute(), {"10.9.1.7", "255.255.0.0"}};
    s.ipv4Settings->excludedRoutes = std::vector<IPv4Route>{{"198.18.0.0", "255.254.0.0"}};
    s.ipv6Settings = IPv6Settings({"FD00:0::2"}, {64});
    s.ipv6Settings->includedRoutes = std::vector<IPv6Route>{{"2000::1", 3}};
    s.dnsSettings = DNSSettings({"10.8.0.1"});
    return s;
}

TEST(IpSettingsTest, FirstSettingsGiveAddressesRoutesAndOneRulePerFamily)
{
    // A smaller MTU than the device's comes last, after the IPv6 commands.
    const auto script = render(full());
    EXPECT_TRUE(script.inet6First);
    EXPECT_EQ(script.inet6,
              "link set dev crvn3 up\n"
              "addr replace fd00::2/64 dev crvn3 noprefixroute nodad\n"
              "route replace 2000::/3 dev crvn3 table 1000\n"
              "route replace fd00::/64 dev crvn3 table 1000\n"
              "rule add pref 9000 table 1000\n");
    // The addresses' subnets go into the tunnel's table, where the server's throw route comes after them.
    EXPECT_EQ(script.inet,
              "addr replace 10.8.0.2/24 dev crvn3 noprefixroute\n"
              "route replace 0.0.0.0/0 dev crvn3 table 1000\n"
              "route replace 10.9.0.0/16 dev crvn3 table 1000\n"
              "route replace throw 198.18.0.0/15 table 1000\n"
              "route replace 10.8.0.0/24 dev crvn3 table 1000\n"
              "route replace throw 203.0.113.5/32 table 1000\n"
              "rule add pref 9000 table 1000\n"
              "link set dev crvn3 mtu 1400\n");

    // A larger one comes first, with the IPv4 commands.
    auto large = full();
    large.mtu = 9000;
    const auto grown = render(large);
    EXPECT_FALSE(grown.inet6First);
    EXPECT_EQ(grown.inet.substr(0, grown.inet.find("addr")), "link set dev crvn3 mtu 9000\nlink set dev crvn3 up\n");
}

TEST(IpSettingsTest, ServerAddressOnlyRoutedWhenItIsAnAddress)
{
    for (const char* remote : {"UNSPEC", "vpn.example.com", ""}) {
        const auto script = render(PacketTunnelNetworkSettings(remote));
        EXPECT_EQ(script.inet, "link set dev crvn3 up\n") << remote;
        EXPECT_EQ(script.inet6, "") << remote;
    }
    const auto six = render(PacketTunnelNetworkSettings("2001:db8::7"));
    EXPECT_EQ(six.inet6, "route replace throw 2001:db8::7/128 table 1000\nrule add pref 9000 table 1000\n");
}

// Settings that follow applied ones: only what differs is written, what comes before what goes, and
// nothing leaves the table that the new settings keep.
TEST(IpSettingsTest, ChangesWriteOnlyWhatDiffersAddingBeforeRemoving)
{
    struct Case {
        const char* name;
        std::function<void(PacketTunnelNetworkSettings&)> change;
        const char* inet;
        const char* inet6;
    };
    const Case cases[] = {
        {"nothing", [](auto&) {}, "link set dev crvn3 up\n", ""},
        {"a route swapped for another",
         [](auto& s) { s.ipv4Settings->includedRoutes->back() = IPv4Route("10.77.0.0", "255.255.255.0"); },
         "link set dev crvn3 up\n"
         "route replace 10.77.0.0/24 dev crvn3 table 1000\n"
         "route del 10.9.0.0/16 table 1000\n",
         ""},
        {"an excluded route included: retyped in place",
         [](auto& s) {
             s.ipv4Settings->excludedRoutes->clear();
             s.ipv4Settings->includedRoutes->push_back({"198.18.0.0", "255.254.0.0"});
         },
         "link set dev crvn3 up\n"
         "route replace 198.18.0.0/15 dev crvn3 table 1000\n",
         ""},
        {"the IPv4 address moved within its subnet: the old one goes last",
         [](auto& s) { s.ipv4Settings->addresses = {"10.8.0.3"}; },
         "link set dev crvn3 up\n"
         "addr replace 10.8.0.3/24 dev crvn3 noprefixroute\n"
         "addr del 10.8.0.2/24 dev crvn3\n",
         ""},
        {"an IPv6 prefix length changed: the address goes and comes back at once, its subnet follows",
         [](auto& s) { s.ipv6Settings->networkPrefixLengths = {112}; },
         "link set dev crvn3 up\n",
         "addr del fd00::2/64 dev crvn3\n"
         "addr replace fd00::2/112 dev crvn3 noprefixroute nodad\n"
         "route replace fd00::/112 dev crvn3 table 1000\n"
         "route del fd00::/64 table 1000\n"},
        {"IPv6 gone: its routes, then its rule, then its address",
         [](auto& s) { s.ipv6Settings.reset(); },
         "link set dev crvn3 up\n",
         "route del 2000::/3 table 1000\n"
         "route del fd00::/64 table 1000\n"
         "rule del pref 9000 table 1000\n"
         "addr del fd00::2/64 dev crvn3\n"},
        {"a new server: its throw route first",
         [](auto& s) { s.tunnelRemoteAddress = "203.0.113.9"; },
         "link set dev crvn3 up\n"
         "route replace throw 203.0.113.9/32 table 1000\n"
         "route del throw 203.0.113.5/32 table 1000\n",
         ""},
    };
    const IpState before = state(full());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = full();
        c.change(s);
        const auto script = tunnelOnly(renderChange(before, state(s), kTarget));
        EXPECT_EQ(script.inet, c.inet);
        EXPECT_EQ(script.inet6, c.inet6);
        EXPECT_FALSE(script.inet6First);
    }
}

// Linux takes no IPv6 address below MTU 1280: such settings keep IPv4 and turn the IPv6 routes the
// tunnel should carry into unreachable ones, with a warning naming the MTU. Dropping below the minimum
// runs the IPv6 removals first and the MTU last; rising above it, the MTU first and IPv6 after.
TEST(IpSettingsTest, AnMtuBelowTheIPv6MinimumKeepsIPv4Alone)
{
    auto small = full();
    small.mtu = 1000;
    small.ipv6Settings->excludedRoutes = std::vector<IPv6Route>{{"2001:db8::", 32}};
    std::string warning;
    const IpState below = state(small, kTunDefaultMtu, &warning);
    EXPECT_EQ(warning, "MTU 1000 is below 1280, the least IPv6 takes: the tunnel carries IPv4 alone, and its IPv6 "
                       "destinations are unreachable");
    EXPECT_TRUE(below.inet6.addresses.empty());
    EXPECT_EQ(below.inet6.routes, (std::vector<IpFamilyState::Route>{
                                      {"2000::/3", "unreachable"}, {"2001:db8::/32", "throw"}, {"fd00::/64", "unreachable"}}));
    EXPECT_TRUE(below.inet6.rule);
    EXPECT_EQ(below.inet, state(full()).inet);

    const auto down = tunnelOnly(renderChange(state(full()), below, kTarget));
    EXPECT_TRUE(down.inet6First);
    EXPECT_EQ(down.inet6,
              "link set dev crvn3 up\n"
              "route replace unreachable 2000::/3 table 1000\n"
              "route replace throw 2001:db8::/32 table 1000\n"
              "route replace unreachable fd00::/64 table 1000\n"
              "addr del fd00::2/64 dev crvn3\n");
    EXPECT_EQ(down.inet, "link set dev crvn3 mtu 1000\n");

    const auto up = tunnelOnly(renderChange(below, state(full()), kTarget));
    EXPECT_FALSE(up.inet6First);
    EXPECT_EQ(up.inet, "link set dev crvn3 mtu 1400\nlink set dev crvn3 up\n");
    EXPECT_EQ(up.inet6,
              "addr replace fd00::2/64 dev crvn3 noprefixroute nodad\n"
              "route replace 2000::/3 dev crvn3 table 1000\n"
              "route replace fd00::/64 dev crvn3 table 1000\n"
              "route del throw 2001:db8::/32 table 1000\n");

    // Settings without an MTU take the device's; 1280 itself carries IPv6.
    auto unset = full();
    unset.mtu.reset();
    EXPECT_TRUE(state(unset, 1000, &warning).inet6.addresses.empty());
    EXPECT_NE(warning.find("MTU 1000"), std::string::npos);
    EXPECT_EQ(state(unset, kIPv6MinimumMtu).inet6.addresses.size(), 1u);
}

TEST(IpSettingsTest, RefusesWhatDoesNotParseTheServersOwnAddressAndNoHostAddresses)
{
    auto v4 = [](std::vector<std::string> addresses, std::vector<std::string> masks) {
        PacketTunnelNetworkSettings s("192.0.2.1");
        s.ipv4Settings = IPv4Settings(std::move(addresses), std::move(masks));
        return s;
    };
    auto v6 = [](std::string address, int prefix, std::string remote = "192.0.2.1") {
        PacketTunnelNetworkSettings s(std::move(remote));
        s.ipv6Settings = IPv6Settings({std::move(address)}, {prefix});
        return s;
    };
    auto route4 = [&](std::string destination, std::string mask) {
        auto s = v4({"10.8.0.2"}, {"255.255.255.0"});
        s.ipv4Settings->excludedRoutes = std::vector<IPv4Route>{{std::move(destination), std::move(mask)}};
        return s;
    };
    struct Case {
        PacketTunnelNetworkSettings settings;
        const char* error;
    };
    const Case cases[] = {
        {v4({"10.8.0.2\nrule flush"}, {"255.255.255.0"}), "invalid IPv4 address \"10.8.0.2\nrule flush\""},
        {v4({"10.8.0.256"}, {"255.255.255.0"}), "invalid IPv4 address \"10.8.0.256\""},
        {v4({"10.8.0.2"}, {"255.0.255.0"}), "invalid IPv4 subnet mask \"255.0.255.0\""},
        {v4({"10.8.0.2", "10.8.0.3"}, {"255.255.255.0"}), "IPv4 addresses and subnet masks differ in number"},
        {v6("fd00::2 dev lo", 64), "invalid IPv6 address \"fd00::2 dev lo\""},
        {v6("fd00::2", 129), "invalid IPv6 prefix length 129"},
        {v6("fd00::2", -1), "invalid IPv6 prefix length -1"},
        {route4("10.1.0.0/16", "255.255.0.0"), "invalid IPv4 route destination \"10.1.0.0/16\""},
        {route4("10.1.0.0", "0.255.255.255"), "invalid IPv4 subnet mask \"0.255.255.255\""},
        // The host would take the carrier's packets to the server for itself.
        {v4({"10.8.0.2", "192.0.2.1"}, {"255.255.255.0", "255.255.255.0"}),
         "the tunnel address 192.0.2.1 is the server's own address"},
        {v6("2001:DB8::7", 64, "2001:db8::7"), "the tunnel address 2001:db8::7 is the server's own address"},
        // No host address of its family: the kernel refuses it, or takes it for something else.
        {v4({"0.0.0.0"}, {"255.255.255.0"}), "the tunnel address 0.0.0.0 is the unspecified address"},
        {v4({"0.1.2.3"}, {"255.0.0.0"}), "the tunnel address 0.1.2.3 is in 0.0.0.0/8, which names no host"},
        {v4({"127.0.0.2"}, {"255.0.0.0"}), "the tunnel address 127.0.0.2 is a loopback address"},
        {v4({"224.0.0.5"}, {"255.255.255.0"}), "the tunnel address 224.0.0.5 is a multicast address"},
        {v4({"240.0.0.1"}, {"255.255.255.0"}), "the tunnel address 240.0.0.1 is in the reserved 240.0.0.0/4"},
        {v4({"255.255.255.255"}, {"255.255.255.255"}), "the tunnel address 255.255.255.255 is the limited broadcast address"},
        {v4({"10.8.0.0"}, {"255.255.255.0"}), "the tunnel address 10.8.0.0 is the network address of 10.8.0.0/24"},
        {v4({"10.8.0.3"}, {"255.255.255.252"}), "the tunnel address 10.8.0.3 is the broadcast address of 10.8.0.0/30"},
        {v6("::", 64), "the tunnel address :: is the unspecified address"},
        {v6("::1", 128), "the tunnel address ::1 is the loopback address"},
        {v6("ff02::5", 64), "the tunnel address ff02::5 is a multicast address"},
        {v6("::ffff:10.0.0.1", 96), "the tunnel address ::ffff:10.0.0.1 is an IPv4-mapped address"},
        {v6("fd00:8::", 64), "the tunnel address fd00:8:: is the subnet-router anycast address of fd00:8::/64"},
    };
    for (const auto& c : cases) {
        foundation::Error error;
        std::string warning;
        EXPECT_FALSE(renderState(c.settings, kTunDefaultMtu, error, warning)) << describe(c.settings);
        EXPECT_EQ(error.domain, kTunnelProviderErrorDomain);
        EXPECT_EQ(error.code, kTunnelProviderErrorNetworkSettingsInvalid);
        EXPECT_EQ(error.description, c.error);
    }
}

// Host addresses at the edges of those ranges; a /31 (RFC 3021), a /32 and a /127 (RFC 6164) have no
// network, broadcast or anycast address, and a host prefix no subnet to route.
TEST(IpSettingsTest, TakesHostAddressesAtTheEdges)
{
    struct Case {
        const char* address;
        int prefix;
        std::vector<IpFamilyState::Route> routes;
    };
    const Case cases[] = {
        {"10.8.0.1", 24, {{"10.8.0.0/24", ""}}},      {"10.8.0.254", 24, {{"10.8.0.0/24", ""}}},
        {"10.8.0.0", 31, {{"10.8.0.0/31", ""}}},      {"10.8.0.1", 31, {{"10.8.0.0/31", ""}}},
        {"10.8.0.0", 32, {}},                         {"169.254.7.1", 16, {{"169.254.0.0/16", ""}}},
        {"223.255.255.1", 8, {{"223.0.0.0/8", ""}}},  {"fd00:8::", 127, {{"fd00:8::/127", ""}}},
        {"fe80::7", 64, {{"fe80::/64", ""}}},         {"fd00:8::1", 128, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address) + "/" + std::to_string(c.prefix));
        PacketTunnelNetworkSettings s("UNSPEC");
        const bool six = std::string(c.address).find(':') != std::string::npos;
        if (six) {
            s.ipv6Settings = IPv6Settings({c.address}, {c.prefix});
        } else {
            in_addr mask{htonl(c.prefix == 0 ? 0 : ~0u << (32 - c.prefix))};
            char text[INET_ADDRSTRLEN];
            s.ipv4Settings = IPv4Settings({c.address}, {::inet_ntop(AF_INET, &mask, text, sizeof text)});
        }
        const IpState rendered = state(s);
        EXPECT_EQ((six ? rendered.inet6 : rendered.inet).routes, c.routes);
    }
}

// The guard table holds the tunnel's routes with each route into the device unreachable, and its rule
// comes after the tunnel's: what the tunnel's table loses (a link gone down takes its routes) is refused
// there instead of leaving by the main table, while the throw routes still lead out. It follows the
// tunnel's table in what comes and goes before it in what goes, so that a destination is refused only
// where the tunnel's table no longer carries it.
TEST(IpSettingsTest, AGuardTableRefusesWhatTheTunnelsTableCarriesShouldItsRoutesGo)
{
    const IpState first = state(full());
    EXPECT_EQ(first.inet.guard, (std::vector<IpFamilyState::Route>{{"0.0.0.0/0", "unreachable"},
                                                                   {"10.9.0.0/16", "unreachable"},
                                                                   {"198.18.0.0/15", "throw"},
                                                                   {"10.8.0.0/24", "unreachable"},
                                                                   {"203.0.113.5/32", "throw"}}));
    EXPECT_TRUE(first.inet.guardRule);
    EXPECT_EQ(renderChange(IpState{}, first, kTarget).inet6,
              "link set dev crvn3 up\n"
              "addr replace fd00::2/64 dev crvn3 noprefixroute nodad\n"
              "route replace 2000::/3 dev crvn3 table 1000\n"
              "route replace fd00::/64 dev crvn3 table 1000\n"
              "rule add pref 9000 table 1000\n"
              "route replace unreachable 2000::/3 table 2000\n"
              "route replace unreachable fd00::/64 table 2000\n"
              "rule add pref 9001 table 2000\n");

    auto next = full();
    next.ipv4Settings->includedRoutes->back() = IPv4Route("10.77.0.0", "255.255.255.0");
    next.ipv6Settings.reset();
    const auto change = renderChange(first, state(next), kTarget);
    EXPECT_EQ(change.inet,
              "link set dev crvn3 up\n"
              "route replace 10.77.0.0/24 dev crvn3 table 1000\n"
              "route replace unreachable 10.77.0.0/24 table 2000\n"
              "route del unreachable 10.9.0.0/16 table 2000\n"
              "route del 10.9.0.0/16 table 1000\n");
    EXPECT_EQ(change.inet6,
              "route del unreachable 2000::/3 table 2000\n"
              "route del unreachable fd00::/64 table 2000\n"
              "route del 2000::/3 table 1000\n"
              "route del fd00::/64 table 1000\n"
              "rule del pref 9000 table 1000\n"
              "rule del pref 9001 table 2000\n"
              "addr del fd00::2/64 dev crvn3\n");
}

// Routes compare by their whole key. What the device was found holding behind the host's back goes
// back to the settings: a route replaced by one elsewhere is put back in its place (the replace takes
// the place of the route of the same destination and metric), one added beside the tunnel's is removed
// by its whole key, and each removal is kept beside its line for a removal the kernel refuses.
TEST(IpSettingsTest, AMendPutsBackReplacedRoutesAndRemovesOthersByTheirWholeKey)
{
    const IpState wanted = state(full());
    IpState held = wanted;
    held.inet.routes[0] = {"0.0.0.0/0", "", "eth0", "192.0.2.1"};
    held.inet.routes.push_back({"10.9.0.0/16", "", "eth0", "", 5});
    // Keyed beyond destination and metric: a tos, a nexthop object, a source prefix. Each is removed by
    // its own key, never by a device's name.
    Route tos{"0.0.0.0/0", "", "eth0", "192.0.2.1"};
    tos.tos = 0x10;
    Route object{"10.79.0.0/16", ""};
    object.nexthopId = 77;
    held.inet.routes.insert(held.inet.routes.end(), {tos, object});
    held.inet6.routes.push_back({"2000::/3", "unreachable", "", "", 7});
    Route from{"2001:db8:5::/64", "", "eth0"};
    from.source = "2001:db8::/64";
    held.inet6.routes.push_back(from);
    const auto script = tunnelOnly(renderChange(held, wanted, kTarget));
    EXPECT_EQ(script.inet,
              "link set dev crvn3 up\n"
              "route replace 0.0.0.0/0 dev crvn3 table 1000\n"
              "route del 10.9.0.0/16 metric 5 table 1000\n"
              "route del 0.0.0.0/0 tos 0x10 via 192.0.2.1 table 1000\n"
              "route del 10.79.0.0/16 nhid 77 table 1000\n");
    EXPECT_EQ(script.inet6,
              "route del unreachable 2000::/3 metric 7 table 1000\n"
              "route del 2001:db8:5::/64 from 2001:db8::/64 table 1000\n");
    EXPECT_NE(held, wanted);

    const auto whole = renderChange(held, wanted, kTarget);
    ASSERT_EQ(whole.inetRemovals.size(), 5u);
    EXPECT_EQ(whole.inetRemovals[0].kind, IpRemoval::Kind::none);
    EXPECT_EQ(whole.inetRemovals[4].kind, IpRemoval::Kind::route);
    EXPECT_EQ(whole.inetRemovals[4].route, held.inet.routes.back());
    EXPECT_EQ(whole.inetRemovals[4].table, 1000u);
}

TEST(IpSettingsTest, FlushRemovesRulesTablesAndAddressesOfBothFamilies)
{
    const auto flush = renderFlush(kTarget);
    const std::string expected = "rule del pref 9000 table 1000\nroute flush table 1000\naddr flush dev crvn3\n"
                                 "rule del pref 9001 table 2000\nroute flush table 2000\n";
    EXPECT_EQ(flush.inet, expected);
    EXPECT_EQ(flush.inet6, expected);
    EXPECT_EQ(IpTarget::forDevice("crvn0", 7).guardTable, kTunnelGuardTableBase + 7);
}

}  // namespace
}  // namespace platform::ne
