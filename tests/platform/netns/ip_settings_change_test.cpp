// Settings that replace applied ones, on a real TUN device and read back with `ip`: the kernel ends
// with exactly the new settings (an IPv4 address moved within its subnet, an IPv6 prefix length
// changed, routes swapped and retyped), a change the kernel refuses half-way leaves exactly the old
// ones, also where something was removed behind the host's back, or else the tunnel closed, and an MTU
// below IPv6's minimum takes the device to IPv4 alone and back. The order of the
// commands, which keeps the tunnel's routes in place meanwhile, is checked where they are rendered
// (tests/platform/ne/ip_settings_test.cpp) and on the wire by the end-to-end tests.

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <set>
#include <string>

#include "platform/ne/constants.hpp"
#include "platform/ne/ip_settings.hpp"
#include "platform/ne/tun_device.hpp"
#include "tests/platform/support/own_namespace.hpp"
#include "tests/platform/support/run_command.hpp"

// A namespace of its own: the directory's tests are compiled together, and tun_test.cpp has helpers
// of the same names.
namespace platform::ne::change_test {
namespace {

using Set = std::set<std::string>;

Json::Value ipJson(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"ip", "-j"};
    argv.insert(argv.end(), args.begin(), args.end());
    Json::Value out;
    Json::Reader().parse(test::runCommand(argv).out, out);
    return out;
}

// What the device and its table hold, as texts that compare whole.
struct Kernel {
    int mtu = 0;
    Set addresses;  // "address/prefix", link-local ones left out
    Set routes;     // "[-6 ][type ]destination"
    Set rules;      // "-4", "-6": the family has a rule for the table
    bool operator==(const Kernel&) const = default;
};

void PrintTo(const Kernel& k, std::ostream* os)
{
    *os << "mtu " << k.mtu << " addresses " << testing::PrintToString(k.addresses) << " routes "
        << testing::PrintToString(k.routes) << " rules " << testing::PrintToString(k.rules);
}

// A v4 address with its on-link route, a v6 one, the default route in, a range and the server out.
PacketTunnelNetworkSettings first()
{
    PacketTunnelNetworkSettings s("203.0.113.5");
    s.mtu = 1400;
    s.ipv4Settings = IPv4Settings({"10.8.0.2"}, {"255.255.255.0"});
    s.ipv4Settings->includedRoutes = std::vector<IPv4Route>{IPv4Route::defaultRoute(), {"10.8.0.0", "255.255.255.0"}};
    s.ipv4Settings->excludedRoutes = std::vector<IPv4Route>{{"198.18.0.0", "255.254.0.0"}};
    s.ipv6Settings = IPv6Settings({"fd00::2"}, {64});
    s.ipv6Settings->includedRoutes = std::vector<IPv6Route>{IPv6Route::defaultRoute(), {"fd00::", 64}};
    return s;
}

const Kernel kFirst{1400,
                    {"10.8.0.2/24", "fd00::2/64"},
                    {"default", "10.8.0.0/24", "throw 198.18.0.0/15", "throw 203.0.113.5", "-6 default", "-6 fd00::/64"},
                    {"-4", "-6"}};

// The settings of a tunnel of each family alone and what they give: IPv4 alone holds nothing in its
// IPv6 tables (which then do not exist), IPv6 alone keeps the IPv4 throw route of the server.
struct Carried {
    const char* name;
    PacketTunnelNetworkSettings settings;
    Kernel kernel;
};

std::vector<Carried> carried()
{
    auto four = first();
    four.ipv6Settings.reset();
    auto six = first();
    six.ipv4Settings.reset();
    return {{"both families", first(), kFirst},
            {"IPv4 alone", four,
             Kernel{1400, {"10.8.0.2/24"}, {"default", "10.8.0.0/24", "throw 198.18.0.0/15", "throw 203.0.113.5"}, {"-4"}}},
            {"IPv6 alone", six,
             Kernel{1400, {"fd00::2/64"}, {"throw 203.0.113.5", "-6 default", "-6 fd00::/64"}, {"-4", "-6"}}}};
}

class IpSettingsChangeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const auto why = test::cannotChangeNetwork())
            GTEST_SKIP() << *why;
        foundation::Error error;
        device_ = TunDevice::open(error);
        ASSERT_TRUE(device_) << error.description;
        settings_ = std::make_unique<IpSettings>(IpTarget::forDevice(device_->name(), device_->index()));
    }

    // What a test's settings put in the kernel goes with it (its device's routes go with the device,
    // but its rules, throw and unreachable routes would stay, ahead of the next test's): the tests of
    // the program share one network namespace when it runs whole.
    void TearDown() override
    {
        if (settings_)
            settings_->apply(std::nullopt);
    }

    Kernel kernel() const
    {
        Kernel k;
        const auto link = ipJson({"addr", "show", "dev", device_->name()});
        k.mtu = link[0]["mtu"].asInt();
        for (const auto& a : link[0]["addr_info"])
            if (a["scope"] != "link")
                k.addresses.insert(a["local"].asString() + "/" + std::to_string(a["prefixlen"].asInt()));
        const std::string table = std::to_string(settings_->target().table);
        for (const char* family : {"-4", "-6"}) {
            const std::string prefix = std::string(family) == "-6" ? "-6 " : "";
            // Every table: `ip` fails to show one that holds no route.
            for (const auto& r : ipJson({family, "route", "show", "table", "all"}))
                if (r["table"] == table)
                    k.routes.insert(prefix + (r.isMember("type") ? r["type"].asString() + " " : "") + r["dst"].asString());
            for (const auto& r : ipJson({family, "rule"}))
                if (r["table"] == table)
                    k.rules.insert(family);
        }
        return k;
    }

    std::unique_ptr<TunDevice> device_;
    std::unique_ptr<IpSettings> settings_;
};

TEST_F(IpSettingsChangeTest, ReappliedSettingsEndExactlyAsTheNewOnes)
{
    ASSERT_FALSE(settings_->apply(first()));
    ASSERT_EQ(kernel(), kFirst);

    // The IPv4 address moves within its subnet (added as a secondary beside the primary it replaces),
    // the IPv6 one keeps its address with a new prefix length, a route comes, one goes, one turns
    // from excluded to included, and IPv6 keeps no route of its own but the on-link one.
    auto next = first();
    next.ipv4Settings = IPv4Settings({"10.8.0.3"}, {"255.255.255.0"});
    next.ipv4Settings->includedRoutes = std::vector<IPv4Route>{{"10.8.0.0", "255.255.255.0"}, {"198.18.0.0", "255.254.0.0"},
                                                               {"10.9.0.0", "255.255.0.0"}};
    next.ipv6Settings = IPv6Settings({"fd00::2"}, {112});
    next.ipv6Settings->includedRoutes = std::vector<IPv6Route>{{"fd00::", 112}};
    ASSERT_FALSE(settings_->apply(next));
    EXPECT_EQ(kernel(), (Kernel{1400,
                                {"10.8.0.3/24", "fd00::2/112"},
                                {"10.8.0.0/24", "198.18.0.0/15", "10.9.0.0/16", "throw 203.0.113.5", "-6 fd00::/112"},
                                {"-4", "-6"}}));

    // Without IPv6 settings the family's routes, rule and address go; IPv4 keeps what it had.
    next.ipv6Settings.reset();
    ASSERT_FALSE(settings_->apply(next));
    EXPECT_EQ(kernel(), (Kernel{1400,
                                {"10.8.0.3/24"},
                                {"10.8.0.0/24", "198.18.0.0/15", "10.9.0.0/16", "throw 203.0.113.5"},
                                {"-4"}}));

    ASSERT_FALSE(settings_->apply(std::nullopt));
    EXPECT_EQ(kernel(), (Kernel{1400, {}, {}, {}}));
}

// The new settings' last command (an MTU the device refuses) fails after every other one ran: the
// device is back to the old settings, its IPv6 address and routes included, in either family alone too.
TEST_F(IpSettingsChangeTest, AChangeRefusedHalfWayLeavesTheOldSettings)
{
    for (const auto& c : carried()) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(settings_->apply(c.settings));
        auto next = c.settings;
        next.mtu = 40;
        if (next.ipv4Settings) {
            next.ipv4Settings->addresses = {"10.8.1.2"};
            next.ipv4Settings->includedRoutes = std::vector<IPv4Route>{{"10.8.1.0", "255.255.255.0"}};
        }
        const auto error = settings_->apply(next);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, kTunnelProviderErrorNetworkSettingsFailed) << error->description;
        EXPECT_NE(error->description.find("mtu 40"), std::string::npos) << error->description;
        EXPECT_EQ(kernel(), c.kernel);

        // The settings known to be applied are still the old ones: the next change starts from them.
        ASSERT_FALSE(settings_->apply(c.settings));
        EXPECT_EQ(kernel(), c.kernel);
        ASSERT_FALSE(settings_->apply(std::nullopt));
    }
}

// A route of the settings removed behind the host's back, then a change that fails: undoing the change
// alone would leave the route missing while the host counted it as there (and later changes would skip
// it). What the device holds is read back and mended.
TEST_F(IpSettingsChangeTest, AFailedChangeMendsWhatWasRemovedBehindTheHostsBack)
{
    ASSERT_FALSE(settings_->apply(first()));
    const std::string table = std::to_string(settings_->target().table);
    ASSERT_EQ(test::runCommand({"ip", "route", "del", "10.8.0.0/24", "table", table}).status, 0);
    ASSERT_EQ(test::runCommand({"ip", "-6", "route", "del", "default", "table", table}).status, 0);
    auto next = first();
    next.mtu = 40;
    const auto error = settings_->apply(next);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kTunnelProviderErrorNetworkSettingsFailed);
    EXPECT_EQ(kernel(), kFirst);
}

// The same, where the device can no longer take what it had (its IPv6 turned off behind the host's
// back): the settings are lost, and rather than let the main table carry the tunnel's traffic, its
// table refuses it (no address, its routes into the tunnel unreachable, its throw routes kept) until
// the session ends.
TEST_F(IpSettingsChangeTest, SettingsThatCannotBeRestoredLeaveTheTunnelClosed)
{
    ASSERT_FALSE(settings_->apply(first()));
    ASSERT_EQ(test::runCommand({"sysctl", "-qw", "net.ipv6.conf." + device_->name() + ".disable_ipv6=1"}).status, 0);
    auto next = first();
    next.mtu = 40;
    const auto error = settings_->apply(next);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, kHostErrorDomain);
    EXPECT_EQ(error->code, kHostErrorSettingsLost);
    EXPECT_NE(error->description.find("could not be restored"), std::string::npos) << error->description;
    EXPECT_EQ(kernel(), (Kernel{1400,
                                {},
                                {"unreachable default", "unreachable 10.8.0.0/24", "throw 198.18.0.0/15", "throw 203.0.113.5",
                                 "-6 unreachable default", "-6 unreachable fd00::/64"},
                                {"-4", "-6"}}));

    // The tunnel's end removes it all.
    ASSERT_FALSE(settings_->apply(std::nullopt));
    EXPECT_EQ(kernel(), (Kernel{1400, {}, {}, {}}));
}

// A change that removes what went behind the host's back (a route of the tunnel's table, an address)
// finds nothing to remove: that is no failure, and the change goes on to its end, for a tunnel of IPv4
// alone too.
TEST_F(IpSettingsChangeTest, RemovingWhatIsGoneAlreadyIsNoFailure)
{
    // IPv4 alone, whose IPv6 tables do not exist.
    const auto four = carried()[1];
    ASSERT_FALSE(settings_->apply(four.settings));
    ASSERT_EQ(test::runCommand({"ip", "route", "del", "throw", "198.18.0.0/15", "table",
                                std::to_string(settings_->target().table)})
                  .status,
              0);
    auto fewer = four.settings;
    fewer.ipv4Settings->excludedRoutes.reset();
    ASSERT_FALSE(settings_->apply(fewer));
    EXPECT_EQ(kernel(), (Kernel{1400, {"10.8.0.2/24"}, {"default", "10.8.0.0/24", "throw 203.0.113.5"}, {"-4"}}));
    ASSERT_FALSE(settings_->apply(std::nullopt));

    ASSERT_FALSE(settings_->apply(first()));
    const std::string table = std::to_string(settings_->target().table);
    ASSERT_EQ(test::runCommand({"ip", "route", "del", "throw", "198.18.0.0/15", "table", table}).status, 0);
    ASSERT_EQ(test::runCommand({"ip", "-6", "addr", "del", "fd00::2/64", "dev", device_->name()}).status, 0);
    auto next = first();
    next.ipv4Settings->excludedRoutes.reset();
    next.ipv6Settings = IPv6Settings({"fd00::3"}, {64});
    next.ipv6Settings->includedRoutes = first().ipv6Settings->includedRoutes;
    ASSERT_FALSE(settings_->apply(next));
    EXPECT_EQ(kernel(), (Kernel{1400,
                                {"10.8.0.2/24", "fd00::3/64"},
                                {"default", "10.8.0.0/24", "throw 203.0.113.5", "-6 default", "-6 fd00::/64"},
                                {"-4", "-6"}}));
}

// The routes through a device go with its link (an operator's `ip link set down`): the guard table then
// refuses what the tunnel carried, while the server and the excluded ranges still leave by the main
// table. inspect() says what went, mend() puts it back.
TEST_F(IpSettingsChangeTest, WhatALinkDownTakesIsRefusedUntilItIsMended)
{
    const std::string outside = "crvn-veth-a";
    ASSERT_EQ(test::runCommand({"ip", "-batch", "-"},
                               "link add crvn-veth-a type veth peer name crvn-veth-b\naddr add 192.0.2.2/24 dev crvn-veth-a\n"
                               "link set crvn-veth-a up\nlink set crvn-veth-b up\nroute add default via 192.0.2.1\n")
                  .status,
              0);
    ASSERT_FALSE(settings_->apply(first()));
    EXPECT_EQ(settings_->inspect().outcome, IpSettings::Inspection::Outcome::same);
    const auto deviceOf = [](const char* destination) {
        const auto route = ipJson({"route", "get", destination});
        return route.isArray() && route.size() == 1 ? route[0]["dev"].asString() : std::string("refused");
    };
    EXPECT_EQ(deviceOf("10.9.1.1"), device_->name());

    ASSERT_EQ(test::runCommand({"ip", "link", "set", "dev", device_->name(), "down"}).status, 0);
    EXPECT_EQ(deviceOf("10.9.1.1"), "refused");
    EXPECT_EQ(deviceOf("10.8.0.7"), "refused");
    EXPECT_EQ(deviceOf("203.0.113.5"), outside);
    EXPECT_EQ(deviceOf("198.18.0.7"), outside);
    ASSERT_EQ(test::runCommand({"ip", "link", "set", "dev", device_->name(), "up"}).status, 0);
    const auto found = settings_->inspect();
    EXPECT_EQ(found.outcome, IpSettings::Inspection::Outcome::differs);
    EXPECT_NE(found.what.find("missing or changed: 1 address, 4 routes"), std::string::npos) << found.what;

    EXPECT_EQ(settings_->mend().outcome, IpSettings::Mend::Outcome::mended);
    EXPECT_EQ(kernel(), kFirst);
    EXPECT_EQ(deviceOf("10.9.1.1"), device_->name());
    EXPECT_EQ(settings_->inspect().outcome, IpSettings::Inspection::Outcome::same);
    test::runCommand({"ip", "link", "del", outside});
}

// Below MTU 1280 the device holds no IPv6 address; the tunnel's IPv6 routes stay in its table as
// unreachable ones. Back above it, IPv6 returns.
TEST_F(IpSettingsChangeTest, AnMtuBelowTheIPv6MinimumKeepsIPv4AloneUntilItRises)
{
    ASSERT_FALSE(settings_->apply(first()));
    auto small = first();
    small.mtu = 1000;
    ASSERT_FALSE(settings_->apply(small));
    EXPECT_EQ(kernel(), (Kernel{1000,
                                {"10.8.0.2/24"},
                                {"default", "10.8.0.0/24", "throw 198.18.0.0/15", "throw 203.0.113.5",
                                 "-6 unreachable default", "-6 unreachable fd00::/64"},
                                {"-4", "-6"}}));

    ASSERT_FALSE(settings_->apply(first()));
    EXPECT_EQ(kernel(), kFirst);
    EXPECT_EQ(ipJson({"route", "get", "fd00::2"})[0]["type"], "local");
}

}  // namespace
}  // namespace platform::ne::change_test
