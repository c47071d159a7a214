#include "platform/ne/ip_settings.hpp"

#include <gtest/gtest.h>

#include "platform/ne/constants.hpp"
#include "platform/ne/network_settings_text.hpp"

namespace platform::ne {
namespace {

const IpTarget kTarget{"crvn3", 1000, 9000};

IpScript render(const PacketTunnelNetworkSettings& s)
{
    foundation::Error error;
    const auto script = renderApply(s, kTarget, error);
    EXPECT_TRUE(script) << error.description;
    return script.value_or(IpScript{});
}

TEST(IpSettingsTest, RendersAddressesThenLinkThenRoutesThenOneRulePerFamily)
{
    PacketTunnelNetworkSettings s("203.0.113.5");
    s.mtu = 1400;
    s.ipv4Settings = IPv4Settings({"10.8.0.2"}, {"255.255.255.0"});
    s.ipv4Settings->includedRoutes = std::vector<IPv4Route>{IPv4Route::defaultRoute(), {"10.9.1.7", "255.255.0.0"}};
    s.ipv4Settings->excludedRoutes = std::vector<IPv4Route>{{"198.18.0.0", "255.254.0.0"}};
    s.ipv6Settings = IPv6Settings({"FD00:0::2"}, {64});
    s.ipv6Settings->includedRoutes = std::vector<IPv6Route>{{"2000::1", 3}};
    s.dnsSettings = DNSSettings({"10.8.0.1"});

    const auto script = render(s);
    EXPECT_EQ(script.inet,
              "link set dev crvn3 mtu 1400\n"
              "addr add 10.8.0.2/24 dev crvn3\n"
              "link set dev crvn3 up\n"
              "route replace 0.0.0.0/0 dev crvn3 table 1000\n"
              "route replace 10.9.0.0/16 dev crvn3 table 1000\n"
              "route replace throw 198.18.0.0/15 table 1000\n"
              "route replace throw 203.0.113.5/32 table 1000\n"
              "rule add pref 9000 table 1000\n");
    EXPECT_EQ(script.inet6,
              "addr add fd00::2/64 dev crvn3 nodad\n"
              "route replace 2000::/3 dev crvn3 table 1000\n"
              "rule add pref 9000 table 1000\n");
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

TEST(IpSettingsTest, RefusesWhatDoesNotParse)
{
    auto v4 = [](std::vector<std::string> addresses, std::vector<std::string> masks) {
        PacketTunnelNetworkSettings s("192.0.2.1");
        s.ipv4Settings = IPv4Settings(std::move(addresses), std::move(masks));
        return s;
    };
    auto v6 = [](std::string address, int prefix) {
        PacketTunnelNetworkSettings s("192.0.2.1");
        s.ipv6Settings = IPv6Settings({std::move(address)}, {prefix});
        return s;
    };
    auto route4 = [&](std::string destination, std::string mask) {
        auto s = v4({"10.8.0.2"}, {"255.255.255.0"});
        s.ipv4Settings->excludedRoutes = std::vector<IPv4Route>{{std::move(destination), std::move(mask)}};
        return s;
    };
    const PacketTunnelNetworkSettings cases[] = {
        v4({"10.8.0.2\nrule flush"}, {"255.255.255.0"}),
        v4({"10.8.0.256"}, {"255.255.255.0"}),
        v4({"10.8.0.2"}, {"255.0.255.0"}),
        v4({"10.8.0.2", "10.8.0.3"}, {"255.255.255.0"}),
        v6("fd00::2 dev lo", 64),
        v6("fd00::2", 129),
        v6("fd00::2", -1),
        route4("10.1.0.0/16", "255.255.0.0"),
        route4("10.1.0.0", "0.255.255.255"),
    };
    for (const auto& s : cases) {
        foundation::Error error;
        EXPECT_FALSE(renderApply(s, kTarget, error)) << describe(s);
        EXPECT_EQ(error.code, kTunnelProviderErrorNetworkSettingsInvalid);
    }
}

TEST(IpSettingsTest, FlushRemovesRuleTableAndAddressesOfBothFamilies)
{
    const auto flush = renderFlush(kTarget);
    const std::string expected = "rule del pref 9000 table 1000\nroute flush table 1000\naddr flush dev crvn3\n";
    EXPECT_EQ(flush.inet, expected);
    EXPECT_EQ(flush.inet6, expected);
}

}  // namespace
}  // namespace platform::ne
