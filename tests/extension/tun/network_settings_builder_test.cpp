// Rendering a pending configuration as the platform's tunnel network settings: each family's routes with
// the on-link de-duplication and the IPv6 block, DNS match domains, MTU and proxies; on-link networks
// and masks against Python's ipaddress.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/corvane/foundation/ipv4_addr.hpp"
#include "core/corvane/foundation/ipv6_addr.hpp"
#include "extension/tun/network_settings_builder.hpp"
#include "extension/tun/tun_config_builder.hpp"
#include "tests/support/data_files.hpp"
#include "tests/support/expect_what.hpp"

// g++ 12 warns about members that a designated initializer leaves out, which is the point of one here.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace corvane {
namespace {

using platform::ne::IPv4Route;
using platform::ne::IPv6Route;
using platform::ne::PacketTunnelNetworkSettings;
using Pending = TunConfigBuilder::PendingConfig;
using Strings = std::vector<std::string>;
using V4Routes = std::vector<IPv4Route>;
using V6Routes = std::vector<IPv6Route>;

// Gives every test the same entry to the renderer. The default remote address is the literal that
// Ipv4Routes expects back in tunnelRemoteAddress, so the two must change together. Tests pass a
// Pending that names just the fields that matter to them; the rest keep the defaults of
// PendingConfig.
PacketTunnelNetworkSettings build(const Pending& config, const std::string& remote = "203.0.113.1")
{
    return NetworkSettingsBuilder::buildFromPendingConfig(config, remote);
}

// Checks the order as well as the content of the route lists, because vectors compare element by
// element: the default route comes first, then the pushed routes, then the on-link networks of the
// addresses.
TEST(NetworkSettingsBuilder, Ipv4Routes)
{
    struct Case {
        const char* name;
        Pending config;
        V4Routes included;
        V4Routes excluded;
    };
    const std::vector<Case> cases = {
        {"on-link only", {.ipv4_addresses = {{"10.8.0.2", "255.255.255.0"}}}, {{"10.8.0.0", "255.255.255.0"}}, {}},
        {"reroute and a pushed copy of the on-link route",
         {.ipv4_addresses = {{"10.8.0.2", "255.255.255.0"}},
          .routes = {{"10.8.0.0", 24, false, true}},
          .reroute_ipv4 = true},
         {IPv4Route::defaultRoute(), {"10.8.0.0", "255.255.255.0"}},
         {}},
        {"host mask has no on-link route", {.ipv4_addresses = {{"10.8.0.2", "255.255.255.255"}}}, {}, {}},
        {"/31 keeps its pair network", {.ipv4_addresses = {{"10.8.0.3", "255.255.255.254"}}}, {{"10.8.0.2", "255.255.255.254"}}, {}},
        {"excluded routes never de-duplicate, IPv6 routes stay out",
         {.ipv4_addresses = {{"10.8.0.2", "255.255.0.0"}, {"10.9.1.1", "255.255.255.0"}},
          .routes = {{"10.8.0.0", 16, false, false}, {"fd00::", 64, true, true}, {"172.16.0.0", 12, false, true}}},
         {{"172.16.0.0", "255.240.0.0"}, {"10.8.0.0", "255.255.0.0"}, {"10.9.1.0", "255.255.255.0"}},
         {{"10.8.0.0", "255.255.0.0"}}},
        {"same network twice", {.ipv4_addresses = {{"10.8.0.2", "255.255.255.0"}, {"10.8.0.3", "255.255.255.0"}}},
         {{"10.8.0.0", "255.255.255.0"}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = build(c.config);
        EXPECT_EQ(s.tunnelRemoteAddress, "203.0.113.1");
        // An ASSERT, because the lines below dereference the optional. It ends the whole test, so
        // later cases do not run after a failure here.
        ASSERT_TRUE(s.ipv4Settings);
        // One case pushes an IPv6 route without an IPv6 address; the route alone must not bring
        // IPv6 settings into being.
        EXPECT_FALSE(s.ipv6Settings);
        EXPECT_EQ(s.ipv4Settings->includedRoutes, c.included);
        EXPECT_EQ(s.ipv4Settings->excludedRoutes, c.excluded);
        // Addresses and masks are parallel lists in which entry i of one belongs to entry i of the
        // other. They hold each configured address, even where two addresses share one on-link
        // route or a host mask yields none.
        Strings addresses, masks;
        for (const auto& a : c.config.ipv4_addresses) {
            addresses.push_back(a.address);
            masks.push_back(a.netmask);
        }
        EXPECT_EQ(s.ipv4Settings->addresses, addresses);
        EXPECT_EQ(s.ipv4Settings->subnetMasks, masks);
    }
}

// The IPv6 counterpart, where networks are given by prefix length instead of mask and blocking
// adds two wide routes behind the on-link one.
TEST(NetworkSettingsBuilder, Ipv6Routes)
{
    struct Case {
        const char* name;
        Pending config;
        V6Routes included;
        V6Routes excluded;
    };
    // De-duplication goes by equal network and prefix length, not by containment: fd00::/64 lies
    // inside fc00::/7, yet both are listed. The /128 address has no on-link route, as a host mask
    // has none in IPv4. The zone after the percent sign must not reach the route, so fe80::2%1
    // gives plain fe80::.
    const std::vector<Case> cases = {
        {"block IPv6 after the on-link route",
         {.ipv6_addresses = {{"fd00::2", 64}}, .block_ipv6 = true},
         {{"fd00::", 64}, {"2000::", 3}, {"fc00::", 7}},
         {}},
        {"reroute, pushed on-link copy, excluded",
         {.ipv6_addresses = {{"fd00:0:0:1::2", 64}, {"2001:db8::1", 128}},
          .routes = {{"fd00:0:0:1::", 64, true, true}, {"2001:db8:1::", 48, true, false}},
          .reroute_ipv6 = true},
         {IPv6Route::defaultRoute(), {"fd00:0:0:1::", 64}},
         {{"2001:db8:1::", 48}}},
        {"link-local network loses its scope", {.ipv6_addresses = {{"fe80::2%1", 64}}}, {{"fe80::", 64}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = build(c.config);
        EXPECT_FALSE(s.ipv4Settings);
        ASSERT_TRUE(s.ipv6Settings);
        EXPECT_EQ(s.ipv6Settings->includedRoutes, c.included);
        EXPECT_EQ(s.ipv6Settings->excludedRoutes, c.excluded);
    }
    // Two different prefix lengths, so that a length paired with the wrong address, or one length
    // used for both, would show.
    const auto s = build({.ipv6_addresses = {{"fd00::2", 64}, {"fd01::2", 56}}});
    EXPECT_EQ(s.ipv6Settings->addresses, (Strings{"fd00::2", "fd01::2"}));
    EXPECT_EQ(s.ipv6Settings->networkPrefixLengths, (std::vector<int>{64, 56}));
}

// An address is what brings a family's settings into being: routes, rerouting and the IPv6 block
// leave both families unset when there is none. The other checks pin down that DNS, MTU and
// proxies stay unset by default.
TEST(NetworkSettingsBuilder, NoAddressNoFamilySettings)
{
    const auto s = build({.routes = {{"10.0.0.0", 8, false, true}, {"fd00::", 8, true, true}},
                          .reroute_ipv4 = true,
                          .reroute_ipv6 = true,
                          .block_ipv6 = true});
    EXPECT_FALSE(s.ipv4Settings);
    EXPECT_FALSE(s.ipv6Settings);
    EXPECT_FALSE(s.dnsSettings);
    EXPECT_FALSE(s.mtu);
    EXPECT_FALSE(s.proxySettings);
}

TEST(NetworkSettingsBuilder, BadValuesThrow)
{
    // The set bits of this mask are not contiguous, so no prefix length corresponds to it.
    test::expect_what<IPv4::ipv4_exception>(
        [] { build({.ipv4_addresses = {{"10.8.0.2", "255.0.255.0"}}}); }, "ipv4_exception: malformed netmask");
    // The values just outside the range 0 to 32. The address and its mask are valid here, so the
    // exception can come only from the pushed route.
    for (const int prefix : {33, -1}) {
        test::expect_what<IPv4::ipv4_exception>(
            [&] { build({.ipv4_addresses = {{"10.8.0.2", "255.0.0.0"}}, .routes = {{"10.0.0.0", prefix, false, true}}}); },
            "ipv4_exception: bad prefix len");
    }
    // In IPv6 the pending address itself carries a prefix length, so the bad value needs no route
    // to be found.
    test::expect_what<IPv6::ipv6_exception>([] { build({.ipv6_addresses = {{"fd00::2", -5}}}); },
                                            "ipv6_exception: bad prefix len");
}

// Covers how domains and rerouting together decide the match list, and that servers are the
// condition for having DNS settings at all.
TEST(NetworkSettingsBuilder, Dns)
{
    struct Case {
        const char* name;
        Pending config;
        std::optional<Strings> search;
        std::optional<Strings> match;
        bool no_search;
    };
    // Without rerouting the match list ends in the empty domain; with rerouting it holds only
    // named domains, or is unset if there are none. Search domains join the match list too:
    // a.example and b.example become a.example, b.example and the empty domain. The no-search flag
    // is true just where a match list exists without a search list.
    const std::vector<Case> cases = {
        {"no domains, no rerouting: every domain", {.dns_servers = {"10.8.0.1"}}, std::nullopt, Strings{""}, true},
        {"search and match, rerouting",
         {.dns_servers = {"10.8.0.1"}, .match_domains = {"corp.example"}, .search_domains = {"corp.example"}, .reroute_ipv4 = true},
         Strings{"corp.example"}, Strings{"corp.example"}, false},
        {"rerouting without domains", {.dns_servers = {"10.8.0.1"}, .reroute_ipv6 = true}, std::nullopt, std::nullopt, false},
        {"search domains only, no rerouting: the empty domain follows them",
         {.dns_servers = {"10.8.0.1"}, .search_domains = {"a.example", "b.example"}},
         Strings{"a.example", "b.example"}, Strings{"a.example", "b.example", ""}, false},
        {"match domains only, deduplicated",
         {.dns_servers = {"10.8.0.1", "fd00::1"}, .match_domains = {"x.example", "y.example", "x.example"}, .reroute_ipv4 = true},
         std::nullopt, Strings{"x.example", "y.example"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = build(c.config);
        ASSERT_TRUE(s.dnsSettings);
        EXPECT_EQ(s.dnsSettings->servers, c.config.dns_servers);
        // Compared as optionals, so an unset list and a set but empty list count as different
        // results.
        EXPECT_EQ(s.dnsSettings->searchDomains, c.search);
        EXPECT_EQ(s.dnsSettings->matchDomains, c.match);
        EXPECT_EQ(s.dnsSettings->matchDomainsNoSearch, c.no_search);
    }
    // Domains without a server yield no DNS settings.
    EXPECT_FALSE(build({.match_domains = {"corp.example"}, .search_domains = {"corp.example"}}).dnsSettings);
}

// Only a positive MTU is passed on; zero and negative values leave the optional unset instead of
// being handed over as a number.
TEST(NetworkSettingsBuilder, Mtu)
{
    EXPECT_FALSE(build({.mtu = 0}).mtu);
    EXPECT_FALSE(build({.mtu = -1}).mtu);
    EXPECT_EQ(build({.mtu = 1400}).mtu, 1400);
}

// Separates two decisions: the *_set flags decide whether proxy settings are attached, while a
// host or a usable URL decides whether the entry is enabled.
TEST(NetworkSettingsBuilder, Proxies)
{
    // An HTTP proxy without a host: attached, nothing enabled.
    auto s = build({.http_proxy_port = 8080, .http_proxy_set = true});
    ASSERT_TRUE(s.proxySettings);
    EXPECT_FALSE(s.proxySettings->HTTPEnabled);
    EXPECT_FALSE(s.proxySettings->HTTPServer);
    EXPECT_FALSE(s.proxySettings->HTTPSEnabled);
    EXPECT_FALSE(s.proxySettings->autoProxyConfigurationEnabled);
    EXPECT_FALSE(s.proxySettings->exceptionList);

    // The two proxies differ in host and port, so that swapped fields would show. Empty bypass
    // hosts are dropped and the others keep their order, which turns four entries into two.
    s = build({.http_proxy_host = "proxy",
               .http_proxy_port = 3128,
               .https_proxy_host = "sproxy",
               .https_proxy_port = 3129,
               .proxy_auto_config_url = "http://wpad.example/wpad.dat",
               .proxy_bypass_hosts = {"", "intranet", "", "*.local"},
               .http_proxy_set = true,
               .https_proxy_set = true,
               .auto_config_set = true});
    ASSERT_TRUE(s.proxySettings);
    EXPECT_TRUE(s.proxySettings->HTTPEnabled);
    EXPECT_EQ(s.proxySettings->HTTPServer, platform::ne::ProxyServer("proxy", 3128));
    EXPECT_TRUE(s.proxySettings->HTTPSEnabled);
    EXPECT_EQ(s.proxySettings->HTTPSServer, platform::ne::ProxyServer("sproxy", 3129));
    EXPECT_TRUE(s.proxySettings->autoProxyConfigurationEnabled);
    ASSERT_TRUE(s.proxySettings->proxyAutoConfigurationURL);
    EXPECT_EQ(s.proxySettings->proxyAutoConfigurationURL->absoluteString(), "http://wpad.example/wpad.dat");
    EXPECT_EQ(s.proxySettings->exceptionList, (Strings{"intranet", "*.local"}));

    // Bypass hosts alone attach nothing; only empty ones leave the list unset; a URL that is no URI
    // reference (or is empty) is ignored, while a relative reference is one.
    EXPECT_FALSE(build({.proxy_bypass_hosts = {"intranet"}}).proxySettings);
    // In turn: a space in the host, an IPv6 bracket that is never closed, a percent sign without
    // two hex digits after it, and an empty string. The settings are still attached, because
    // auto_config_set is true.
    for (const char* url : {"http://exa mple/wpad.dat", "http://[::1/", "%zz", ""}) {
        SCOPED_TRACE(url);
        s = build({.proxy_auto_config_url = url, .proxy_bypass_hosts = {""}, .auto_config_set = true});
        ASSERT_TRUE(s.proxySettings);
        EXPECT_FALSE(s.proxySettings->autoProxyConfigurationEnabled);
        EXPECT_FALSE(s.proxySettings->proxyAutoConfigurationURL);
        EXPECT_FALSE(s.proxySettings->exceptionList);
    }
    s = build({.proxy_auto_config_url = "wpad.dat", .auto_config_set = true});
    EXPECT_TRUE(s.proxySettings->autoProxyConfigurationEnabled);
}

// Every address of the oracle goes through the builder (netmask) and the renderer (on-link route).
TEST(NetworkSettingsBuilder, OnLinkNetworksMatchTheOracle)
{
    // A line holds family, address, prefix length, for family 4 also the mask, and then the
    // network, with "-" where no on-link route is expected.
    std::istringstream in(test::read_data("extension/onlink_oracle.txt"));
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        SCOPED_TRACE(line);
        ++lines;
        std::istringstream f(line);
        int family = 0, prefix = 0;
        std::string address, mask, network;
        f >> family >> address >> prefix;
        if (family == 4)
            f >> mask;
        f >> network;
        // A new builder for each line, since addresses accumulate in the pending configuration and
        // earlier networks would appear among the routes.
        TunConfigBuilder b;
        b.tun_builder_add_address(address, prefix, "", family == 6, false);
        const auto s = build(b.pending());
        if (family == 4) {
            ASSERT_TRUE(s.ipv4Settings);
            // The builder made this mask from the prefix length, and the renderer derives the
            // network below from the mask, so this check tells which of the two went wrong.
            EXPECT_EQ(s.ipv4Settings->subnetMasks, Strings{mask});
            EXPECT_EQ(s.ipv4Settings->includedRoutes,
                      (network == "-" ? V4Routes{} : V4Routes{{network, mask}}));
        } else {
            ASSERT_TRUE(s.ipv6Settings);
            EXPECT_EQ(s.ipv6Settings->includedRoutes,
                      (network == "-" ? V6Routes{} : V6Routes{{network, prefix}}));
        }
    }
    // Guards against an empty or shortened data file, which would otherwise pass with few or no
    // checks. The number must follow when lines are added to the file.
    EXPECT_EQ(lines, 600);
}

}  // namespace
}  // namespace corvane
