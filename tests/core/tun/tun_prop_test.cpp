// The tun-properties engine end to end: the order and arguments of the builder calls, what is logged
// and skipped, what ends the run, and the statistics it counts.
#include "core/corvane/tun/tun_prop.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/corvane/client/my_session_stats.hpp"
#include "core/corvane/foundation/ip_addr.hpp"
#include "tests/core/tun/tun_prop_run.hpp"

namespace corvane {
namespace {

using test::RecordingTunBuilder;
using test::run_tun_prop;
using test::TunPropOutcome;
using Lines = std::vector<std::string>;

// Sends short pushed texts through TunProp::configure_builder and compares what reached a
// recording builder, what was logged and which error ended the run. Configure holds the inputs of
// a run and hands them to run_tun_prop, which makes a new builder and log capture for each call,
// so runs share no state except a statistics object a test passes in. calls_of then picks the
// calls of interest out of the record. Expected errors are written out in full with their labels,
// so shared prefixes such as this one must match the exception texts exactly.
const std::string VAL = "ERR_INVALID_OPTION_VAL: option_error: ";

// The starting configuration for the tests. The session name is left at its default, for which the
// engine makes no session-name call, and the cap of 1500 leaves a pushed tun-mtu of up to 1500
// unchanged.
TunProp::Config layer3()
{
    TunProp::Config c;
    c.layer = Layer(Layer::OSI_LAYER_3);
    c.mtu_max = 1500;
    return c;
}

// A callable set of inputs: a test changes the fields it needs and then calls the object with a
// push. Running it does not change it, so one object can serve several pushes in a row, and later
// field changes affect just the later runs.
struct Configure {
    TunProp::Config config = layer3();
    IP::Addr server;
    // Not owned, so the object behind it has to outlive the runs. Null is allowed and means that
    // nothing is counted.
    SessionStats* stats = nullptr;
    // Runs on the new builder before the step, which is the place to set refusals. Left empty, it
    // is skipped.
    std::function<void(RecordingTunBuilder&)> prepare;

    TunPropOutcome operator()(std::string_view push) const
    {
        // The option list is parsed inside run_tun_prop, so the lambda adds the remaining inputs.
        // A standard exception from the step comes back as the outcome's error text; an exception
        // of another type passes through to the caller.
        return run_tun_prop(
            push,
            [this](RecordingTunBuilder& b, OptionList& o) {
                TunProp::configure_builder(b, stats, server, config, o);
            },
            prepare);
    }
};

// The calls of the named operations, in order.
Lines calls_of(const TunPropOutcome& out, std::initializer_list<std::string_view> ops)
{
    Lines l;
    // Going through the calls on the outside keeps the recorded order, whatever order the names
    // are listed in. A name has to be followed directly by "(", so asking for
    // tun_builder_establish would not pick up tun_builder_establish_lite. The size test comes
    // first to keep the index within the text.
    for (const std::string& c : out.calls)
        for (const std::string_view op : ops)
            if (c.size() > op.size() && c.compare(0, op.size(), op) == 0 && c[op.size()] == '(')
                l.push_back(c);
    return l;
}

// Fixes the whole sequence for an ordinary configuration: address, routes, redirection, DNS, the
// three allow calls, then remote address, layer and MTU. The allow calls are made with true even
// when nothing is blocked.
TEST(TunProp, TypicalPushGivesTenCalls)
{
    Configure run;
    run.server = IP::Addr::from_string("198.51.100.7");
    const TunPropOutcome out =
        run("topology subnet,ifconfig 10.8.0.2 255.255.255.0,route-gateway 10.8.0.1,route 192.168.10.0 "
            "255.255.255.0,"
            "redirect-gateway def1,dhcp-option DNS 10.8.0.1,tun-mtu 1500");
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.calls, (Lines{
                             "tun_builder_add_address(10.8.0.2, 24, 10.8.0.1, false, false)",
                             "tun_builder_add_route(192.168.10.0, 24, -1, false)",
                             "tun_builder_reroute_gw(true, false, 0x113)",
                             "tun_builder_set_dns_options(DNS Servers:; Priority: 0; Addresses:; 10.8.0.1; "
                             "Values from dhcp-options: true)",
                             "tun_builder_set_allow_family(2, true)",
                             "tun_builder_set_allow_family(30, true)",
                             "tun_builder_set_allow_local_dns(true)",
                             "tun_builder_set_remote_address(198.51.100.7, false)",
                             "tun_builder_set_layer(3)",
                             "tun_builder_set_mtu(1500)",
                         }));
    EXPECT_TRUE(out.log.empty());
    // The same run seen through the capture's text. No default metric was pushed, so that line is
    // missing and the route shows no metric.
    EXPECT_EQ(out.capture,
              "Session Name: \n"
              "Layer: OSI_LAYER_3\n"
              "MTU: 1500\n"
              "Remote Address: 198.51.100.7\n"
              "Tunnel Addresses:\n"
              "  10.8.0.2/24 -> 10.8.0.1\n"
              "Reroute Gateway: IPv4=1 IPv6=0 flags=[ ENABLE REROUTE_GW DEF1 IPv4 ]\n"
              "Block IPv4: no\n"
              "Block IPv6: no\n"
              "Block local DNS: no\n"
              "Add Routes:\n"
              "  192.168.10.0/24\n"
              "Exclude Routes:\n"
              "DNS Servers:\n"
              "  Priority: 0\n"
              "  Addresses:\n"
              "    10.8.0.1\n"
              "Values from dhcp-options: true\n"
              "\n");
}

// An address problem is fatal, unlike a bad route, so each row expects either address calls or an
// error that ended the run.
TEST(TunProp, TunnelAddresses)
{
    struct Case {
        std::string push;
        Lines addresses;  // the add_address calls
        std::string error;
    };
    // The label in front of errors the engine raises itself. Rows without it expect texts from the
    // option, address or netmask code, passed on unchanged.
    const std::string E = "tun_prop_error: ";
    const Case cases[] = {
        {"", {}, E + "one of ifconfig or ifconfig-ipv6 must be specified"},
        {"topology p2p", {}, VAL + "only topology 'subnet' and 'net30' supported"},
        {"topology", {}, VAL + "option 'topology' must have at least 1 arguments"},
        {"topology " + std::string(17, 's'), {}, VAL + "option 'topology' is too long"},
        // net30 by default
        {"ifconfig 10.8.0.6 10.8.0.5", {"tun_builder_add_address(10.8.0.6, 30, 10.8.0.5, false, true)"}, ""},
        {"topology net30,ifconfig 10.8.0.6 10.8.0.5",
         {"tun_builder_add_address(10.8.0.6, 30, 10.8.0.5, false, true)"},
         ""},
        {"ifconfig 10.8.0.6 10.8.0.9",
         {},
         E + "ifconfig addresses are not in the same /30 subnet (topology net30)"},
        {"ifconfig 10.8.0.6", {}, VAL + "option 'ifconfig' must have at least 2 arguments"},
        {"ifconfig fd00::6 fd00::5", {}, E + "ifconfig address is not IPv4 (topology net30)"},
        {"ifconfig 10.8.0.6 fd00::5", {}, E + "ifconfig address is not IPv4 (topology net30)"},
        {"ifconfig 10.8.0.6 gateway",
         {},
         "ip_exception: error parsing IP address 'gateway' : Invalid argument"},
        // subnet: a separate netmask or the address/prefix form, the gateway from route-gateway
        {"topology subnet,ifconfig 10.8.0.2 255.255.255.0",
         {"tun_builder_add_address(10.8.0.2, 24, UNSPEC, false, false)"},
         ""},
        {"topology subnet,ifconfig 10.8.0.2/20,route-gateway 10.8.0.1",
         {"tun_builder_add_address(10.8.0.2, 20, 10.8.0.1, false, false)"},
         ""},
        {"topology subnet,ifconfig 10.8.0.2 255.255.255.0,route-gateway fd00::1",
         {},
         E + "route-gateway is not IPv4 (IPv6 route-gateway is passed with ifconfig-ipv6 directive)"},
        {"topology subnet,ifconfig fd00::2/64", {}, E + "ifconfig address is not IPv4 (topology subnet)"},
        {"topology subnet,ifconfig 10.8.0.2 255.0.255.0",
         {},
         "addr_pair_mask_parse_error: AddrMaskPair parse error 'ifconfig': 10.8.0.2/255.0.255.0 : "
         "ipv4_exception: "
         "malformed netmask"},
        // route-gateway is read only in subnet topology
        {"ifconfig 10.8.0.6 10.8.0.5,route-gateway fd00::1",
         {"tun_builder_add_address(10.8.0.6, 30, 10.8.0.5, false, true)"},
         ""},
        // IPv6
        {"ifconfig-ipv6 fd00::2/64", {"tun_builder_add_address(fd00::2, 64, , true, false)"}, ""},
        {"ifconfig-ipv6 FD00:0::2/64 fd00::1",
         {"tun_builder_add_address(fd00::2, 64, fd00::1, true, false)"},
         ""},
        {"ifconfig-ipv6 fd00::2/64 10.8.0.1", {}, E + "ifconfig-ipv6 gateway is not IPv6"},
        {"ifconfig-ipv6 10.8.0.2/24", {}, E + "ifconfig-ipv6 address is not IPv6"},
        {"ifconfig 10.8.0.6 10.8.0.5,ifconfig-ipv6 fd00::2/64",
         {"tun_builder_add_address(10.8.0.6, 30, 10.8.0.5, false, true)",
          "tun_builder_add_address(fd00::2, 64, , true, false)"},
         ""},
        // The last occurrence counts.
        {"ifconfig 10.8.0.6 10.8.0.9,ifconfig 10.8.0.10 10.8.0.9",
         {"tun_builder_add_address(10.8.0.10, 30, 10.8.0.9, false, true)"},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.push);
        const TunPropOutcome out = Configure()(c.push);
        EXPECT_EQ(out.error, c.error);
        EXPECT_EQ(calls_of(out, {"tun_builder_add_address"}), c.addresses);
        // Every row with an error lists no addresses, so this demands that the builder was not
        // called at all.
        if (!c.error.empty()) {
            EXPECT_EQ(out.calls.size(), c.addresses.size());  // nothing after a fatal address error
        }
    }
}

// The trailing comma lets a test append its own options directly. With no topology given, the pair
// is read as net30. The prefixes also satisfy the rule that at least one ifconfig must be present,
// without which a run would end before reaching the step under test.
const char* const V4_TUNNEL = "ifconfig 10.8.0.6 10.8.0.5,";
const char* const V6_TUNNEL = "ifconfig-ipv6 fd00::2/64,";

// A bad route costs just that route: it is logged with its arguments and the reason, and its
// neighbours are still added.
TEST(TunProp, Routes)
{
    struct Case {
        std::string push;
        Lines calls;  // from the first route call up to the reroute call
        Lines log;
    };
    // The family in the prefix comes from the directive, not from the address: "route fd00:1::/48"
    // is logged as an IPv4 route that is not IPv4.
    const std::string V4 = "exception parsing IPv4 route: ";
    const std::string V6 = "exception parsing IPv6 route: ";
    const Case cases[] = {
        {"route 10.0.0.1 255.0.0.0,route 10.1.0.0 255.255.0.0",
         {"tun_builder_add_route(10.1.0.0, 16, -1, false)"},
         {V4 + "[route] [10.0.0.1] [255.0.0.0] : tun_prop_error: route is not canonical"}},
        {"route 192.168.0.0 255.255.0.0 net_gateway",
         {"tun_builder_exclude_route(192.168.0.0, 16, -1, false)"},
         {}},
        {"route 192.168.0.0 255.255.0.0 10.8.0.1",
         {},
         {V4 +
          "[route] [192.168.0.0] [255.255.0.0] [10.8.0.1] : tun_prop_route_error: route destinations other "
          "than vpn_gateway or net_gateway are not supported"}},
        {"route 10.0.0.0 255.0.0.0 vpn_gateway -1", {"tun_builder_add_route(10.0.0.0, 8, -1, false)"}, {}},
        {"route 10.0.0.0 255.0.0.0 vpn_gateway 1000000",
         {"tun_builder_add_route(10.0.0.0, 8, 1000000, false)"},
         {}},
        {"route 10.0.0.0 255.0.0.0 vpn_gateway 0x10", {"tun_builder_add_route(10.0.0.0, 8, 16, false)"}, {}},
        {"route 10.0.0.0 255.0.0.0 vpn_gateway 1000001",
         {},
         {V4 + "[route] [10.0.0.0] [255.0.0.0] [vpn_gateway] [1000001] : " + VAL +
          "option 'route'[4] must be in the range [0,1000000]"}},
        {"route 10.0.0.0 255.0.0.0 vpn_gateway -2",
         {},
         {V4 + "[route] [10.0.0.0] [255.0.0.0] [vpn_gateway] [-2] : " + VAL +
          "option 'route'[4] must be in the range [0,1000000]"}},
        {"route 10.0.0.0 255.0.0.0 vpn_gateway ten",
         {},
         {V4 + "[route] [10.0.0.0] [255.0.0.0] [vpn_gateway] [ten] : " + VAL +
          "option 'route'[4] must be a number"}},
        // The one-text form, a host route, and the IPv4 directive with an IPv6 network.
        {"route 172.16.0.0/12,route 198.51.100.9",
         {"tun_builder_add_route(172.16.0.0, 12, -1, false)",
          "tun_builder_add_route(198.51.100.9, 32, -1, false)"},
         {}},
        {"route fd00:1::/48", {}, {V4 + "[route] [fd00:1::/48] : tun_prop_error: route is not IPv4"}},
        {"route", {}, {V4 + "[route] : " + VAL + "option 'route' must have at least 1 arguments"}},
        // IPv6 routes come after all IPv4 routes.
        {"route-ipv6 fd00:1::/48,route 10.0.0.0 255.0.0.0,route-ipv6 2001:db8::/32 net_gateway 5,"
         "route-ipv6 fd00:2::1/48,route-ipv6 10.0.0.0/8,route-ipv6 ::/0 vpn_gateway",
         {"tun_builder_add_route(10.0.0.0, 8, -1, false)", "tun_builder_add_route(fd00:1::, 48, -1, true)",
          "tun_builder_exclude_route(2001:db8::, 32, 5, true)", "tun_builder_add_route(::, 0, -1, true)"},
         {V6 + "[route-ipv6] [fd00:2::1/48] : tun_prop_error: route is not canonical",
          V6 + "[route-ipv6] [10.0.0.0/8] : tun_prop_error: route is not IPv6"}},
        // Arguments are cut to 64 characters in the log line.
        {"route " + std::string(70, '1'),
         {},
         {V4 + "[route] [" + std::string(64, '1') +
          "...] : addr_pair_mask_parse_error: AddrMaskPair parse error "
          "'route': " +
          std::string(70, '1') + "/ : ip_exception: error parsing IP address '" + std::string(70, '1') +
          "' : Invalid argument"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.push);
        // Both families get an address here, since routes of a family without one would be passed
        // over in silence and the log checks would prove nothing.
        const TunPropOutcome out = Configure()(std::string(V4_TUNNEL) + V6_TUNNEL + c.push);
        EXPECT_EQ(out.error, "");
        EXPECT_EQ(calls_of(out, {"tun_builder_add_route", "tun_builder_exclude_route"}), c.calls);
        EXPECT_EQ(out.log, c.log);
    }
}

// A route skipped is also said to the builder, without the error's labels, for whoever shows it.
TEST(TunProp, ASkippedRouteIsSaidToTheBuilder)
{
    // Three of the four routes are bad, each for another reason: host bits set, a metric that is
    // no number, and a gateway that is a literal address.
    const TunPropOutcome out = Configure()(std::string(V4_TUNNEL) + V6_TUNNEL +
                                           "route 10.0.0.1 255.0.0.0,route 10.0.0.0 255.0.0.0 vpn_gateway ten,"
                                           "route 10.1.0.0 255.255.0.0,route-ipv6 fd00:2::/48 fd00::1");
    // Compared with the log line, labels such as tun_prop_error and ERR_INVALID_OPTION_VAL are
    // gone, and "routes" names the setting concerned.
    EXPECT_EQ(out.left_out, (Lines{"routes: [route] [10.0.0.1] [255.0.0.0]: route is not canonical",
                                   "routes: [route] [10.0.0.0] [255.0.0.0] [vpn_gateway] [ten]: option 'route'[4] must be a number",
                                   "routes: [route-ipv6] [fd00:2::/48] [fd00::1]: route destinations other than "
                                   "vpn_gateway or net_gateway are not supported"}));
    EXPECT_EQ(calls_of(out, {"tun_builder_add_route"}), Lines{"tun_builder_add_route(10.1.0.0, 16, -1, false)"});
}

// The word "bogus" would leave a log line if it were parsed, so an empty log shows that these
// options were not looked at.
TEST(TunProp, RoutesOfAFamilyWithoutAddressAreNotRead)
{
    TunPropOutcome out = Configure()(std::string(V4_TUNNEL) + "route-ipv6 bogus,route-ipv6 fd00::/8");
    EXPECT_EQ(out.error, "");
    EXPECT_TRUE(out.log.empty());
    // Index 1 directly follows the single address call, so no route call can have come between.
    // The flags hold 0x100 for IPv4 even though nothing is redirected.
    EXPECT_EQ(out.calls[1], "tun_builder_reroute_gw(false, false, 0x100)");
    out = Configure()(std::string(V6_TUNNEL) + "route bogus,route 10.0.0.0 255.0.0.0");
    EXPECT_TRUE(out.log.empty());
    EXPECT_EQ(out.calls[1], "tun_builder_reroute_gw(false, false, 0x100)");
}

// The default is handed to the builder once and is optional: a bad value is logged and the run
// continues without one.
TEST(TunProp, RouteMetricDefault)
{
    struct Case {
        const char* push;
        Lines calls;
        Lines log;
    };
    const std::string LOG = "exception processing route-metric: ";
    // Both ends of the range, 0 and 1000000, are accepted. A number outside it and a text that is
    // no number fail with different messages, because the second is refused while the argument is
    // being read.
    const Case cases[] = {
        {"route-metric 100", {"tun_builder_set_route_metric_default(100)"}, {}},
        {"route-metric 0", {"tun_builder_set_route_metric_default(0)"}, {}},
        {"route-metric 1000000", {"tun_builder_set_route_metric_default(1000000)"}, {}},
        {"route-metric 1000001", {}, {LOG + "tun_prop_error: route-metric is out of range"}},
        {"route-metric -5", {}, {LOG + "tun_prop_error: route-metric is out of range"}},
        {"route-metric x", {}, {LOG + VAL + "option 'route-metric'[1] must be a number"}},
        {"route-metric", {}, {LOG + VAL + "option 'route-metric' must have at least 1 arguments"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.push);
        const TunPropOutcome out = Configure()(std::string(V4_TUNNEL) + c.push);
        EXPECT_EQ(out.error, "");
        EXPECT_EQ(calls_of(out, {"tun_builder_set_route_metric_default"}), c.calls);
        EXPECT_EQ(out.log, c.log);
    }
}

// The two booleans say which families are really redirected, while the third argument carries the
// flags as they were pushed.
TEST(TunProp, GatewayRedirection)
{
    struct Case {
        const char* push;
        const char* reroute;
    };
    // Reading the sums: 0x1 enabled, 0x2 reroute, 0x10 def1, 0x20 bypass-dhcp, 0x100 IPv4, 0x200
    // IPv6. IPv4 is on unless !ipv4 removes it, so "ipv6" alone gives 0x303 and "ipv6 !ipv4" gives
    // 0x203. redirect-private drops 0x2 whether it comes first or last, so def1 together with it
    // gives 0x111 and neither family is redirected.
    const Case cases[] = {
        {"", "tun_builder_reroute_gw(false, false, 0x100)"},
        {"redirect-gateway def1 bypass-dhcp", "tun_builder_reroute_gw(true, false, 0x133)"},
        {"redirect-gateway ipv6 !ipv4", "tun_builder_reroute_gw(false, true, 0x203)"},
        {"redirect-gateway ipv6", "tun_builder_reroute_gw(true, true, 0x303)"},
        {"redirect-gateway def1,redirect-private", "tun_builder_reroute_gw(false, false, 0x111)"},
        {"redirect-private,redirect-gateway def1", "tun_builder_reroute_gw(false, false, 0x111)"},
        {"redirect-private", "tun_builder_reroute_gw(false, false, 0x101)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.push);
        EXPECT_EQ(
            calls_of(Configure()(std::string(V4_TUNNEL) + V6_TUNNEL + c.push), {"tun_builder_reroute_gw"}),
            Lines{c.reroute});
    }
    // Each family is redirected only when the tunnel has it.
    EXPECT_EQ(
        calls_of(Configure()(std::string(V4_TUNNEL) + "redirect-gateway ipv6"), {"tun_builder_reroute_gw"}),
        Lines{"tun_builder_reroute_gw(true, false, 0x303)"});
    // The flags are 0x303 here as well as in the IPv4-only run above. Just the booleans follow the
    // addresses the tunnel has.
    EXPECT_EQ(
        calls_of(Configure()(std::string(V6_TUNNEL) + "redirect-gateway ipv6"), {"tun_builder_reroute_gw"}),
        Lines{"tun_builder_reroute_gw(false, true, 0x303)"});
}

// Covers a redirected IPv4 tunnel without usable DNS, where name lookups may have no server to go
// to. Without the fallback this is counted; with it, servers are supplied instead.
TEST(TunProp, DnsFallbackAndItsCount)
{
    ClientAPI::MySessionStats::Ptr stats(new ClientAPI::MySessionStats);
    Configure run;
    // The Ptr above keeps the object alive while the runs use this raw pointer. The same counter
    // serves all of them, so the expected counts below add up from run to run.
    run.stats = stats.get();
    const std::string redirected = std::string(V4_TUNNEL) + "redirect-gateway def1";

    // IPv4 redirected and no DNS: counted once, nothing else happens.
    TunPropOutcome out = run(redirected);
    EXPECT_EQ(stats->get_error_count(Error::REROUTE_GW_NO_DNS), 1u);
    EXPECT_TRUE(calls_of(out, {"tun_builder_set_dns_options"}).empty());
    // A refused or broken DNS configuration counts as none.
    run(redirected + ",dhcp-option DNS 10.8.0.1:0");
    // The port 0 makes the server entry unusable, so this run is counted like the one without DNS
    // and the total goes from 1 to 2.
    EXPECT_EQ(stats->get_error_count(Error::REROUTE_GW_NO_DNS), 2u);
    // Not counted: with DNS, without redirection, when only IPv6 is redirected, or without statistics.
    run(redirected + ",dhcp-option DNS 10.8.0.1");
    run(V4_TUNNEL);
    run(std::string(V4_TUNNEL) + V6_TUNNEL + "redirect-gateway ipv6 !ipv4");
    // Still 2 after three more runs, so none of them was counted.
    EXPECT_EQ(stats->get_error_count(Error::REROUTE_GW_NO_DNS), 2u);
    Configure no_stats;
    EXPECT_EQ(no_stats(redirected).error, "");

    // With the fallback the public servers take over, after the blocking calls.
    run.config.google_dns_fallback = true;
    out = run(redirected);
    // Unchanged, because the fallback fills the gap before it would be counted as an error.
    EXPECT_EQ(stats->get_error_count(Error::REROUTE_GW_NO_DNS), 2u);
    EXPECT_EQ(out.log, Lines{"Google DNS fallback enabled"});
    // The calls before it are the address, the redirection and the three allow calls, at positions
    // 0 to 4. DNS servers that were pushed are set earlier, ahead of the allow calls. The text
    // ends in "false" because these servers did not come from dhcp-option.
    EXPECT_EQ(out.calls[5],
              "tun_builder_set_dns_options(DNS Servers:; Priority: 0; Addresses:; 8.8.8.8; 8.8.4.4; "
              "Values from dhcp-options: false)");
    EXPECT_EQ(out.calls[4], "tun_builder_set_allow_local_dns(true)");
    // The DNS step's refusal is logged and the fallback's refusal ends the run.
    run.prepare = [](RecordingTunBuilder& b) { b.refuse.insert("tun_builder_set_dns_options"); };
    out = run(redirected + ",dhcp-option DNS 10.8.0.1");
    // The same builder call is refused twice with different results: the first refusal belongs to
    // the pushed DNS settings and is survivable, after which the fallback is tried as if no DNS
    // had been pushed.
    EXPECT_EQ(out.log, (Lines{"exception parsing DNS settings:ERR_PROFILE_OPTION: option_error: "
                              "tun_builder_set_dns_options failed",
                              "Google DNS fallback enabled"}));
    EXPECT_EQ(out.error,
              "ERR_INVALID_OPTION_PUSHED: option_error: tun_builder_set_dns_options failed for Google DNS");
    // The fallback step comes before the remote address and the layer, so its failure leaves both
    // unset.
    EXPECT_EQ(calls_of(out, {"tun_builder_set_remote_address", "tun_builder_set_layer"}), Lines{});
}

// Covers the last part of a run, from the allow calls to the session name, and then the rules for
// choosing the MTU.
TEST(TunProp, BlockingRemoteLayerMtuAndName)
{
    Configure run;
    run.server = IP::Addr::from_string("2001:db8::443");
    run.config.session_name = "corp vpn";
    run.config.layer = Layer(Layer::OSI_LAYER_2);
    // The block options are pushed in the order IPv6, DNS, IPv4, yet the calls come as IPv4, IPv6,
    // DNS. Their presence is what counts: the extra words after block-outside-dns are ignored.
    TunPropOutcome out = run(std::string(V4_TUNNEL) + "block-ipv6,block-outside-dns bogus args,block-ipv4");
    EXPECT_EQ(out.error, "");
    // Skips the address and redirection calls, which come first. There is no MTU call in the list
    // because neither the push nor the configuration gives one.
    EXPECT_EQ(Lines(out.calls.begin() + 2, out.calls.end()),
              (Lines{
                  "tun_builder_set_allow_family(2, false)",
                  "tun_builder_set_allow_family(30, false)",
                  "tun_builder_set_allow_local_dns(false)",
                  "tun_builder_set_remote_address(2001:db8::443, true)",
                  "tun_builder_set_layer(2)",
                  "tun_builder_set_session_name(corp vpn)",
              }));

    struct Mtu {
        const char* push;
        // The value used when the push has no tun-mtu; 0 means there is none, and then no MTU call
        // is made.
        std::int32_t config_mtu;
        Lines calls;
        std::string error;
    };
    const std::string RANGE = VAL + "tun-mtu parse/range issue";
    // A pushed value wins over the configured one and has to be plain decimal, at least 68 and
    // below 65536. The cap is applied afterwards: min(1500, 1400) gives 1400. A bad pushed value
    // ends the run even when 1300 is configured, rather than falling back to it. The text may have
    // 16 characters, leading zeros included; with 17 it is refused for its length before its value
    // matters.
    const Mtu cases[] = {
        {"tun-mtu 1500", 0, {"tun_builder_set_mtu(1400)"}, ""},  // capped by mtu_max
        {"tun-mtu 1280", 0, {"tun_builder_set_mtu(1280)"}, ""},
        {"tun-mtu 68", 0, {"tun_builder_set_mtu(68)"}, ""},
        {"", 0, {}, ""},
        {"", 1300, {"tun_builder_set_mtu(1300)"}, ""},
        {"tun-mtu 67", 1300, {}, RANGE},
        {"tun-mtu 65536", 0, {}, RANGE},
        {"tun-mtu 1500x", 0, {}, RANGE},
        {"tun-mtu -1500", 0, {}, RANGE},
        {"tun-mtu 0x500", 0, {}, RANGE},
        {"tun-mtu 0000000000001500", 0, {"tun_builder_set_mtu(1400)"}, ""},
        {"tun-mtu 00000000000001500", 0, {}, VAL + "option 'tun-mtu' is too long"},
        {"tun-mtu", 0, {}, VAL + "option 'tun-mtu' must have at least 1 arguments"},
    };
    for (const Mtu& c : cases) {
        SCOPED_TRACE(c.push);
        Configure r;
        r.config.mtu_max = 1400;
        r.config.mtu = c.config_mtu;
        out = r(std::string(V4_TUNNEL) + c.push);
        EXPECT_EQ(out.error, c.error);
        EXPECT_EQ(calls_of(out, {"tun_builder_set_mtu"}), c.calls);
    }
}

// Sorts the builder calls by what a false answer does: it ends the run, is logged while the run
// goes on, or is ignored.
TEST(TunProp, BuilderRefusals)
{
    struct Case {
        const char* op;
        const char* push;
        std::string error;  // empty: logged, the run goes on
        const char* log;
    };
    const std::string E = "tun_prop_error: ";
    // Refusals of the route and redirection calls carry their own label, although a refused
    // redirection ends the run and a refused route does not.
    const std::string R = "tun_prop_route_error: ";
    // Several rows share an operation because the message names the topology or family in which it
    // failed. The push in each row has to lead the engine to the refused call, otherwise the
    // refusal would never be met.
    const Case cases[] = {
        {"tun_builder_add_address", "ifconfig 10.8.0.6 10.8.0.5",
         E + "tun_builder_add_address IPv4 failed (topology net30)", ""},
        {"tun_builder_add_address", "topology subnet,ifconfig 10.8.0.2/24",
         E + "tun_builder_add_address IPv4 failed (topology subnet)", ""},
        {"tun_builder_add_address", "ifconfig-ipv6 fd00::2/64", E + "tun_builder_add_address IPv6 failed",
         ""},
        {"tun_builder_reroute_gw", "ifconfig 10.8.0.6 10.8.0.5",
         R + "tun_builder_reroute_gw for redirect-gateway failed", ""},
        {"tun_builder_set_remote_address", "ifconfig 10.8.0.6 10.8.0.5",
         E + "tun_builder_set_remote_address failed", ""},
        {"tun_builder_set_layer", "ifconfig 10.8.0.6 10.8.0.5", E + "tun_builder_set_layer failed", ""},
        {"tun_builder_set_mtu", "ifconfig 10.8.0.6 10.8.0.5,tun-mtu 1400", E + "tun_builder_set_mtu failed",
         ""},
        {"tun_builder_set_session_name", "ifconfig 10.8.0.6 10.8.0.5",
         E + "tun_builder_set_session_name failed", ""},
        {"tun_builder_set_route_metric_default", "ifconfig 10.8.0.6 10.8.0.5,route-metric 5", "",
         "exception processing route-metric: tun_prop_error: tun_builder_set_route_metric_default failed"},
        {"tun_builder_add_route", "ifconfig 10.8.0.6 10.8.0.5,route 10.0.0.0 255.0.0.0", "",
         "exception parsing IPv4 route: [route] [10.0.0.0] [255.0.0.0] : tun_prop_route_error: "
         "tun_builder_add_route "
         "failed"},
        {"tun_builder_exclude_route", "ifconfig-ipv6 fd00::2/64,route-ipv6 2001:db8::/32 net_gateway", "",
         "exception parsing IPv6 route: [route-ipv6] [2001:db8::/32] [net_gateway] : tun_prop_route_error: "
         "tun_builder_exclude_route failed"},
        // Ignored answers.
        {"tun_builder_set_allow_family", "ifconfig 10.8.0.6 10.8.0.5", "", ""},
        {"tun_builder_set_allow_local_dns", "ifconfig 10.8.0.6 10.8.0.5", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " / " + c.push);
        Configure run;
        // A server address and a session name are set so that those two calls are made and can be
        // refused. The name is also the last call of a run, which makes it the mark of one that
        // went to its end.
        run.server = IP::Addr::from_string("192.0.2.1");
        run.config.session_name = "s";
        // Capturing the row by reference is fine here, as run is used and destroyed within the
        // same turn of the loop.
        run.prepare = [&](RecordingTunBuilder& b) { b.refuse.insert(c.op); };
        const TunPropOutcome out = run(c.push);
        EXPECT_EQ(out.error, c.error);
        if (c.error.empty()) {
            EXPECT_EQ(out.calls.back(), "tun_builder_set_session_name(s)");  // the run went to its end
            EXPECT_EQ(out.log, *c.log ? Lines{c.log} : Lines{});
        } else {
            // rfind with position 0 can match just at the start, so this asks whether the last
            // call begins with the refused operation. It also shows that the recorder notes a call
            // before refusing it.
            EXPECT_EQ(out.calls.back().rfind(std::string(c.op) + "(", 0), 0u);  // and nothing after it
        }
    }
}

TEST(TunProp, NonStandardExceptionsPassTheGuards)
{
    // The extension's builder refuses WINS servers with a bare text; that ends the whole run.
    for (const char* op :
         {"tun_builder_add_wins_server", "tun_builder_add_route", "tun_builder_set_dns_options"}) {
        SCOPED_TRACE(op);
        // Calls the engine directly so that EXPECT_THROW can check the type of what comes out,
        // which run_tun_prop would not record.
        RecordingTunBuilder b;
        // A thrown text is not derived from std::exception, so the guards that turn a failed route
        // or DNS step into a log line do not catch it. A builder that throws this way gives up the
        // skip-and-continue handling.
        b.throw_on[op] = [] { throw "not expecting"; };
        OptionList o = OptionList::parse_pushed_text(
            "ifconfig 10.8.0.6 10.8.0.5,route 10.0.0.0 255.0.0.0,dhcp-option DNS 10.8.0.1,dhcp-option WINS "
            "10.8.0.2",
            nullptr);
        EXPECT_THROW(TunProp::configure_builder(b, nullptr, IP::Addr(), layer3(), o), const char*);
    }
}

// The marks tell which pushed options were looked up by name, so a report of unused options
// depends on how the engine reads them.
TEST(TunProp, LookupsMarkWhatTheyRead)
{
    RecordingTunBuilder b;
    OptionList o = OptionList::parse_pushed_text(
        "ifconfig 10.8.0.2 10.8.0.1,ifconfig 10.8.0.6 10.8.0.5,tun-mtu 1400,"
        "route 10.0.0.0 255.0.0.0,dhcp-option DNS 10.8.0.1",
        nullptr);
    TunProp::configure_builder(b, nullptr, IP::Addr(), layer3(), o);
    // The second ifconfig replaces the first, and the lookup marks the first as seen but without
    // effect. The one that supplied the address is plainly TOUCHED.
    EXPECT_EQ(o[0].touched(), Option::TOUCHED_BUT_NOT_USED);
    EXPECT_EQ(o[1].touched(), Option::TOUCHED);
    EXPECT_EQ(o[2].touched(), Option::TOUCHED);
    // Positional reads (routes, DNS) mark nothing.
    EXPECT_EQ(o[3].touched(), Option::NOT_TOUCHED);
    // The DNS server was applied all the same, so NOT_TOUCHED does not prove that an option was
    // ignored.
    EXPECT_EQ(o[4].touched(), Option::NOT_TOUCHED);
}

}  // namespace
}  // namespace corvane
