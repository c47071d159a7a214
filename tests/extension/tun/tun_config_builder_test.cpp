// The extension's tun builder: what each call logs, keeps in the pending configuration and forwards to
// the capture; the DNS filter; the refused calls; and a run of the tun-properties engine through it.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/corvane/foundation/ip_addr.hpp"
#include "core/corvane/foundation/option_list.hpp"
#include "core/corvane/tun/tun_prop.hpp"
#include "extension/tun/tun_config_builder.hpp"
#include "tests/support/expect_what.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/tunnel_log_capture.hpp"

namespace corvane {
namespace {

using Pending = TunConfigBuilder::PendingConfig;
using test::TunnelLogCapture;
using Strings = std::vector<std::string>;

// Starts each DNS line expected in the core log, whether it reports a skipped entry, a skipped
// address or the final lists.
constexpr const char* dns_prefix = "tun_builder_set_dns_options ";

DnsServer server(Strings addresses, Strings domains = {}, DnsServer::Security dnssec = DnsServer::Security::Unset,
                 DnsServer::Transport transport = DnsServer::Transport::Unset)
{
    DnsServer s;
    for (const auto& a : addresses)
        s.addresses.emplace_back(a);
    for (const auto& d : domains)
        s.domains.emplace_back(d);
    s.dnssec = dnssec;
    s.transport = transport;
    return s;
}

// The filter works in two stages: an entry that demands DNS security or an encrypted transport is
// skipped whole, then the addresses of the remaining entries are judged one by one by port. The
// result tells whether the server list holds anything at the end.
TEST(TunConfigBuilder, DnsKeepsWhatPlainDnsCanServe)
{
    struct Case {
        const char* name;
        DnsOptions options;
        bool result;
        Strings servers;
        Strings match;
        Strings log;
    };
    // Each entry has one reason at most to be refused. Only Yes counts as requiring DNS security,
    // so the TLS and HTTPS entries use No and Optional to leave the transport as their sole
    // reason, and the mixed entry with Optional is kept. An explicit port 53 and an explicit Plain
    // transport are both accepted.
    const DnsServer secure = server({"10.0.0.9"}, {}, DnsServer::Security::Yes);
    const DnsServer plain53 = server({"10.0.0.1:53"}, {}, DnsServer::Security::Unset, DnsServer::Transport::Plain);
    const DnsServer tls = server({"10.0.0.2"}, {"tls.example"}, DnsServer::Security::No, DnsServer::Transport::TLS);
    const DnsServer https = server({"10.0.0.3"}, {}, DnsServer::Security::Optional, DnsServer::Transport::HTTPS);
    const DnsServer dot_port = server({"10.0.0.4:853"}, {"corp.example"});
    const DnsServer mixed = server({"[fd00::53]:5353", "fd00::1", "10.0.0.5:53"}, {"a.example", "b.example"},
                                   DnsServer::Security::Optional);
    // The function name appears twice in this line: once from the common prefix and once as part
    // of the message itself.
    const std::string no_servers =
        std::string(dns_prefix) + "tun_builder_set_dns_options error: No valid DNS servers found\n";
    const std::vector<Case> cases = {
        {"dnssec yes skipped, plain kept", {false, {}, {{0, secure}, {1, plain53}}}, true, {"10.0.0.1"}, {},
         {std::string(dns_prefix) + "Skipping DNS server entry as it requires DNS security: " + secure.to_string(),
          std::string(dns_prefix) + "servers=[10.0.0.1] search=[]\n"}},
        {"tls only", {false, {}, {{0, tls}}}, false, {}, {},
         {std::string(dns_prefix) +
              "Skipping DNS server entry as it requires DNS over TLS or DNS over HTTPS: " + tls.to_string(),
          no_servers}},
        {"https after a lower priority", {false, {}, {{5, https}, {-3, plain53}}}, true, {"10.0.0.1"}, {},
         {std::string(dns_prefix) +
              "Skipping DNS server entry as it requires DNS over TLS or DNS over HTTPS: " + https.to_string(),
          std::string(dns_prefix) + "servers=[10.0.0.1] search=[]\n"}},
        {"port 853 keeps the domain", {false, {}, {{0, dot_port}}}, false, {}, {"corp.example"},
         {std::string(dns_prefix) + "Skipping address 10.0.0.4:853 as it uses a non-default port\n", no_servers}},
        {"addresses one by one, search domains",
         {false, {DnsDomain("s1.example"), DnsDomain("s2.example")}, {{2, mixed}}},
         true,
         {"fd00::1", "10.0.0.5"},
         {"a.example", "b.example"},
         {std::string(dns_prefix) + "Skipping address [fd00::53]:5353 as it uses a non-default port\n",
          std::string(dns_prefix) + "servers=[fd00::1, 10.0.0.5] search=[s1.example, s2.example]\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TunnelLogCapture log;
        // Both the log and the builder are new for each case, since servers and domains add up
        // across calls.
        TunConfigBuilder b;
        EXPECT_EQ(b.tun_builder_set_dns_options(c.options), c.result);
        EXPECT_EQ(b.pending().dns_servers, c.servers);
        EXPECT_EQ(b.pending().match_domains, c.match);
        // The whole log is compared, so an extra, missing or reordered line fails too.
        EXPECT_EQ(log.core(), c.log);
        // The capture keeps the whole, unfiltered options.
        EXPECT_EQ(b.capture().dns_options, c.options);
    }
}

// Servers and search domains are appended to what earlier calls left, so the return value speaks
// of the whole list and not of the latest call.
TEST(TunConfigBuilder, DnsCallsAccumulate)
{
    TunnelLogCapture log;
    TunConfigBuilder b;
    ASSERT_TRUE(b.tun_builder_set_dns_options({false, {DnsDomain("x.example")}, {{0, server({"10.0.0.1"})}}}));
    // A second call with only an unusable server still answers true: the list holds the first one.
    EXPECT_TRUE(b.tun_builder_set_dns_options({false, {}, {{0, server({"10.0.0.2:99"})}}}));
    // The second call has no search domain and its only address uses port 99, so both values in
    // its summary come from the first call.
    EXPECT_EQ(log.core().back(), std::string(dns_prefix) + "servers=[10.0.0.1] search=[x.example]\n");
}

// Follows each accepted call to the places it can reach: the pending configuration, the core log,
// the debug log and the capture. Not every call reaches all four, and the checks below show which
// do.
TEST(TunConfigBuilder, AddressesRoutesAndSettings)
{
    TunnelLogCapture log;
    TunConfigBuilder b;
    EXPECT_TRUE(b.tun_builder_add_address("10.8.0.2", 24, "10.8.0.1", false, false));
    EXPECT_TRUE(b.tun_builder_add_address("fd00::2", 64, "", true, false));
    // The net30 flag appears in the log but does not alter the mask, which follows from the prefix
    // length alone: /30 gives 255.255.255.252.
    EXPECT_TRUE(b.tun_builder_add_address("10.9.0.6", 30, "10.9.0.5", false, true));
    EXPECT_TRUE(b.tun_builder_add_address("10.10.0.1", 0, "", false, false));
    EXPECT_TRUE(b.tun_builder_reroute_gw(true, false, 0x103));
    EXPECT_TRUE(b.tun_builder_add_route("192.168.1.0", 24, 7, false));
    EXPECT_TRUE(b.tun_builder_exclude_route("2001:db8::", 32, 9, true));
    EXPECT_TRUE(b.tun_builder_set_mtu(1400));
    // Neither this call nor the one for the layer writes a log line; because both logs are
    // compared whole below, adding one would fail the test.
    EXPECT_TRUE(b.tun_builder_set_route_metric_default(5));
    EXPECT_TRUE(b.tun_builder_set_layer(3));
    EXPECT_TRUE(b.tun_builder_set_remote_address("203.0.113.1", false));
    EXPECT_TRUE(b.tun_builder_set_session_name("s"));
    EXPECT_TRUE(b.tun_builder_add_proxy_bypass("intranet"));
    EXPECT_TRUE(b.tun_builder_set_proxy_auto_config_url("http://wpad/wpad.dat"));
    EXPECT_TRUE(b.tun_builder_set_proxy_http("proxy", 3128));
    EXPECT_TRUE(b.tun_builder_set_proxy_https("sproxy", 3129));

    const Pending& p = b.pending();
    // IPv4 addresses are stored with the mask already computed, IPv6 addresses with their prefix
    // length. Each list keeps the order of the calls.
    EXPECT_EQ(p.ipv4_addresses, (std::vector<Pending::IPv4Address>{
                                    {"10.8.0.2", "255.255.255.0"}, {"10.9.0.6", "255.255.255.252"}, {"10.10.0.1", "0.0.0.0"}}));
    EXPECT_EQ(p.ipv6_addresses, (std::vector<Pending::IPv6Address>{{"fd00::2", 64}}));
    // Added and excluded routes of both families share one list; the last two fields tell IPv6
    // from IPv4 and included from excluded.
    EXPECT_EQ(p.routes, (std::vector<Pending::Route>{{"192.168.1.0", 24, false, true}, {"2001:db8::", 32, true, false}}));
    EXPECT_TRUE(p.reroute_ipv4);
    EXPECT_FALSE(p.reroute_ipv6);
    EXPECT_EQ(p.mtu, 1400);
    EXPECT_EQ(p.proxy_bypass_hosts, Strings{"intranet"});
    EXPECT_EQ(p.proxy_auto_config_url, "http://wpad/wpad.dat");
    EXPECT_TRUE(p.auto_config_set);
    EXPECT_EQ(p.http_proxy_host, "proxy");
    EXPECT_EQ(p.http_proxy_port, 3128);
    EXPECT_TRUE(p.http_proxy_set);
    EXPECT_EQ(p.https_proxy_host, "sproxy");
    EXPECT_EQ(p.https_proxy_port, 3129);
    EXPECT_TRUE(p.https_proxy_set);

    // Core entries carry their own line feed, whereas the debug entries further down have none.
    // The flags are logged in decimal, so 0x103 reads 259, and the metric is logged for the added
    // route but not for the excluded one.
    EXPECT_EQ(log.core(), (Strings{
                              "tun_builder_add_address address=10.8.0.2 prefix_length=24 gateway=10.8.0.1 ipv6=0 net30=0\n",
                              "tun_builder_add_address address=fd00::2 prefix_length=64 gateway= ipv6=1 net30=0\n",
                              "tun_builder_add_address address=10.9.0.6 prefix_length=30 gateway=10.9.0.5 ipv6=0 net30=1\n",
                              "tun_builder_add_address address=10.10.0.1 prefix_length=0 gateway= ipv6=0 net30=0\n",
                              "tun_builder_reroute_gw ipv4=1 ipv6=0 flags=259\n",
                              "tun_builder_add_route address=192.168.1.0/24 metric=7 ipv6=0\n",
                              "tun_builder_exclude_route address=2001:db8::/32 ipv6=1\n",
                              "tun_builder_set_mtu 1400\n",
                          }));
    EXPECT_EQ(log.debug(), (Strings{
                               "tun_builder_set_remote_address ignoring: 203.0.113.1",
                               "tun_builder_set_session_name (no-op on macOS)",
                               "tun_builder_add_proxy_bypass intranet",
                               "tun_builder_set_proxy_auto_config_url http://wpad/wpad.dat",
                               "tun_builder_set_proxy_http proxy:3128",
                               "tun_builder_set_proxy_https sproxy:3129",
                           }));

    // Everything accepted reached the capture too, the metric of the excluded route included.
    const TunBuilderCapture& c = b.capture();
    // The capture keeps both families in one list: the three IPv4 addresses and the one IPv6
    // address that the pending configuration holds apart.
    EXPECT_EQ(c.tunnel_addresses.size(), 4u);
    EXPECT_EQ(c.exclude_routes.at(0).metric, 9);
    EXPECT_EQ(c.route_metric_default, 5);
    EXPECT_EQ(c.remote_address, "203.0.113.1");
    EXPECT_EQ(c.session_name, "s");
    EXPECT_EQ(c.mtu, 1400);
    EXPECT_EQ(c.reroute_gw.flags, 0x103u);
    EXPECT_EQ(c.https_proxy.host, "sproxy");
}

TEST(TunConfigBuilder, BadIpv4PrefixLengthChangesNothing)
{
    // The last value is the smallest int, written as a subtraction because 2147483648 does not fit
    // an int. Computing 32 - prefix with it would overflow, so the range has to be checked before
    // any such arithmetic.
    for (const int prefix : {33, -1, -2147483647 - 1}) {
        SCOPED_TRACE(prefix);
        TunConfigBuilder b;
        test::expect_what<IPv4::ipv4_exception>(
            [&] { b.tun_builder_add_address("10.0.0.1", prefix, "", false, false); },
            "ipv4_exception: bad prefix len");
        // The exception must come before either store is touched; otherwise the pending
        // configuration and the capture would disagree about an address that was refused.
        EXPECT_TRUE(b.pending().ipv4_addresses.empty());
        EXPECT_TRUE(b.capture().tunnel_addresses.empty());
    }
}

// The pending IPv6 block is a latch: once a call has set it, a later call that allows the family
// does not clear it. The capture instead follows the latest call for each family, which is why the
// two differ here after 30 is first refused and then allowed.
TEST(TunConfigBuilder, BlockIpv6IsNeverLifted)
{
    TunnelLogCapture log;
    TunConfigBuilder b;
    EXPECT_TRUE(b.tun_builder_set_allow_family(30, false));
    EXPECT_TRUE(b.tun_builder_set_allow_family(30, true));
    EXPECT_TRUE(b.tun_builder_set_allow_family(2, false));
    EXPECT_TRUE(b.pending().block_ipv6);
    EXPECT_FALSE(b.capture().block_ipv6);
    EXPECT_TRUE(b.capture().block_ipv4);
    EXPECT_EQ(log.debug(), (Strings{"tun_builder_set_allow_family 30 allow: 0", "tun_builder_set_allow_family 30 allow: 1",
                                    "tun_builder_set_allow_family 2 allow: 0"}));

    // The call is accepted, yet the capture's flag stays as it was.
    EXPECT_TRUE(b.tun_builder_set_allow_local_dns(false));
    EXPECT_FALSE(b.capture().block_local_dns);
}

// These calls write their debug entry first and then throw, so the log names the refused call even
// if the caller swallows the exception.
TEST(TunConfigBuilder, RefusedCallsThrowStandardErrors)
{
    struct Case {
        const char* debug;
        const char* what;
        std::function<void(TunConfigBuilder&)> call;
    };
    // The debug texts are matched exactly, and they are not uniform: the establish, establish_lite
    // and teardown entries do not end in "throwing".
    const std::vector<Case> cases = {
        {"tun_builder_new throwing", "not expecting tun_builder_new", [](auto& b) { b.tun_builder_new(); }},
        {"tun_builder_add_wins_server throwing", "not expecting", [](auto& b) { b.tun_builder_add_wins_server("10.0.0.1"); }},
        {"tun_builder_establish", "not expecting", [](auto& b) { b.tun_builder_establish(); }},
        {"tun_builder_persist throwing", "not expecting", [](auto& b) { b.tun_builder_persist(); }},
        {"tun_builder_get_local_networks throwing", "not expecting", [](auto& b) { b.tun_builder_get_local_networks(false); }},
        {"tun_builder_establish_lite", "not expecting", [](auto& b) { b.tun_builder_establish_lite(); }},
        {"tun_builder_teardown", "not expecting", [](auto& b) { b.tun_builder_teardown(true); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.debug);
        TunnelLogCapture log;
        TunConfigBuilder b;
        test::expect_what<std::runtime_error>([&] { c.call(b); }, c.what);
        EXPECT_EQ(log.debug(), Strings{c.debug});
        // The refused WINS server must not reach the capture either; for the other cases this
        // holds trivially.
        EXPECT_TRUE(b.capture().wins_servers.empty());
    }
}

TEST(TunConfigBuilder, DebugEntriesOnlyWhenEnabled)
{
    TunnelLogCapture log;
    // Replaces the sink with one that fails on any entry and switches debug entries off through
    // the second argument. The proxy call below is a suitable probe because it writes a debug
    // entry when they are enabled.
    setTunnelLogSink([](TunnelLogLevel, std::string_view) { ADD_FAILURE() << "debug entry while disabled"; }, false);
    TunConfigBuilder b;
    b.tun_builder_set_proxy_http("proxy", 1);
    EXPECT_FALSE(tunnelDebugEnabled());
}

// A push through the tun-properties engine: the pushed WINS server is refused, said as left out, logged
// by the engine and skipped, and the configuration goes on.
TEST(TunConfigBuilder, ConfiguredByTheEngine)
{
    // Two captures are needed: one takes what the builder logs, the other what the engine logs
    // about the call that throws.
    TunnelLogCapture log;
    test::LogCapture core_log;
    OptionList options = OptionList::parse_pushed_text(
        "ifconfig 10.8.0.6 255.255.255.0,topology subnet,route-gateway 10.8.0.1,redirect-gateway def1,"
        "dhcp-option DNS 10.8.0.1,dhcp-option DOMAIN corp.example,dhcp-option WINS 10.8.0.2,tun-mtu 1400,"
        "block-ipv6",
        nullptr);
    TunProp::Config config;
    config.layer = Layer(Layer::OSI_LAYER_3);
    TunConfigBuilder b;
    TunProp::configure_builder(b, nullptr, IP::Addr::from_string("203.0.113.5"), config, options);
    const Pending& p = b.pending();
    EXPECT_EQ(p.ipv4_addresses, (std::vector<Pending::IPv4Address>{{"10.8.0.6", "255.255.255.0"}}));
    EXPECT_TRUE(p.reroute_ipv4);
    EXPECT_EQ(p.dns_servers, Strings{"10.8.0.1"});
    // A pushed DOMAIN lands among the search domains, not the match domains.
    EXPECT_EQ(p.search_domains, Strings{"corp.example"});
    EXPECT_EQ(p.mtu, 1400);
    EXPECT_TRUE(p.block_ipv6);
    EXPECT_TRUE(b.capture().wins_servers.empty());
    // An ASSERT, because the next lines index the first element. The refusal is recorded in the
    // pending configuration as well as thrown, so whoever reads the configuration can tell which
    // setting is absent and why.
    ASSERT_EQ(p.left_out.size(), 1u);
    EXPECT_EQ(p.left_out[0].setting, "dns");
    EXPECT_EQ(p.left_out[0].reason, "WINS server 10.8.0.2: the system's settings carry no WINS server");
    // The engine caught the builder's exception and logged its text; the MTU and IPv6 block
    // checked above show that it still carried out the rest of the push.
    EXPECT_NE(core_log.text().find("not expecting"), std::string::npos) << core_log.text();
}

}  // namespace
}  // namespace corvane
