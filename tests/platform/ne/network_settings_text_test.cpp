#include "platform/ne/network_settings_text.hpp"

#include <gtest/gtest.h>

namespace platform::ne {
namespace {

// The log's line names a long route list's first entries and how many more there are; status keeps
// every route.
TEST(NetworkSettingsTextTest, TheLogLineCutsLongListsAndTheDictionaryKeepsThemWhole)
{
    PacketTunnelNetworkSettings s("203.0.113.5");
    s.ipv4Settings = IPv4Settings({"10.8.0.2"}, {"255.255.255.0"});
    std::vector<IPv4Route> routes;
    std::string shown;
    for (int i = 0; i < 5000; ++i) {
        routes.emplace_back("10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".0", "255.255.255.0");
        if (i < 16)
            shown += (i ? ", " : "") + routes.back().destinationAddress + "/255.255.255.0";
    }
    s.ipv4Settings->includedRoutes = routes;
    s.mtu = 1400;

    const std::string line = describe(s);
    EXPECT_NE(line.find("includedRoutes=[" + shown + ", ... 4984 more]"), std::string::npos) << line;
    EXPECT_LT(line.size(), 1024u) << line;
    EXPECT_NE(line.find("addresses=[10.8.0.2/255.255.255.0]"), std::string::npos) << line;
    EXPECT_NE(line.find("mtu=1400"), std::string::npos) << line;

    const auto status = dictionaryOf(s);
    const auto* v4 = status.get("ipv4");
    ASSERT_TRUE(v4 && v4->asDictionary());
    const auto* included = v4->asDictionary()->get("includedRoutes");
    ASSERT_TRUE(included && included->asArray());
    EXPECT_EQ(included->asArray()->size(), 5000u);
}

// What the provider left out shows in the part it belongs to, beside what the part holds, or alone
// where the whole of it was left out; the log line says it too.
TEST(NetworkSettingsTextTest, WhatWasLeftOutShowsInItsPart)
{
    PacketTunnelNetworkSettings s("203.0.113.5");
    s.proxySettings = ProxySettings{};
    s.proxySettings->HTTPEnabled = true;
    s.proxySettings->HTTPServer = ProxyServer("proxy.test", 8080);
    s.leftOut = {{"dns", "every pushed DNS setting: option 'dhcp-option' is too long"},
                 {"proxy", "PROXY_AUTO_CONFIG_URL: \"x\" is no URL"},
                 {"routes", "[route] [10.9.0.1] [255.255.0.0]: route is not canonical"}};

    const auto status = dictionaryOf(s);
    EXPECT_EQ(*status.getDictionary("dns"),
              (foundation::Dictionary{{"leftOut", "every pushed DNS setting: option 'dhcp-option' is too long"}}));
    EXPECT_EQ(*status.getDictionary("proxy")->getString("leftOut"), "PROXY_AUTO_CONFIG_URL: \"x\" is no URL");
    EXPECT_EQ(*status.getDictionary("proxy")->getString("HTTPServer"), "proxy.test:8080");
    EXPECT_EQ(*status.getDictionary("routes"),
              (foundation::Dictionary{{"leftOut", "[route] [10.9.0.1] [255.255.0.0]: route is not canonical"}}));
    EXPECT_NE(describe(s).find("dns={leftOut=every pushed DNS setting: option 'dhcp-option' is too long}"), std::string::npos)
        << describe(s);

    s.leftOut.clear();
    EXPECT_EQ(dictionaryOf(s).get("dns"), nullptr);
}

}  // namespace
}  // namespace platform::ne
