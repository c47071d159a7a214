// The tun builder interface's defaults, and the capture: what each call records and the record's text.
#include "core/corvane/tun/tun_builder_capture.hpp"

#include "core/corvane/foundation/exception.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/expect_what.hpp"

namespace corvane {
namespace {

using test::expect_what;

// Checks which answers the plain interface gives and what TunBuilderCapture keeps of the calls
// made on it. A test makes builder calls, then reads the capture's public fields or compares the
// result of to_string(). The order of calls matters for metrics, because the default is applied at
// the moment a route is added and earlier routes stay as they were. The text comparisons are
// exact, so a changed label, space or line order in to_string() fails here.
TEST(TunBuilderBase, Defaults)
{
    // Creating the base itself compiles as long as none of its methods is pure virtual, which lets
    // a builder override just the calls it supports.
    TunBuilderBase b;
    EXPECT_FALSE(b.tun_builder_new());
    // The layer call answers true although nothing is stored. The tun-properties engine ends its
    // run when this call is refused, so a builder that does not override it still gets past that
    // step.
    EXPECT_TRUE(b.tun_builder_set_layer(3));
    EXPECT_FALSE(b.tun_builder_set_remote_address("192.0.2.1", false));
    EXPECT_FALSE(b.tun_builder_add_address("10.8.0.2", 24, "10.8.0.1", false, false));
    EXPECT_TRUE(b.tun_builder_set_route_metric_default(10));
    EXPECT_FALSE(b.tun_builder_reroute_gw(true, false, 0x103));
    EXPECT_FALSE(b.tun_builder_add_route("10.0.0.0", 8, -1, false));
    EXPECT_FALSE(b.tun_builder_exclude_route("10.0.0.0", 8, -1, false));
    EXPECT_FALSE(b.tun_builder_set_dns_options(DnsOptions()));
    EXPECT_FALSE(b.tun_builder_set_mtu(1500));
    EXPECT_FALSE(b.tun_builder_set_session_name("s"));
    EXPECT_FALSE(b.tun_builder_add_proxy_bypass("h"));
    EXPECT_FALSE(b.tun_builder_set_proxy_auto_config_url("u"));
    EXPECT_FALSE(b.tun_builder_set_proxy_http("h", 1));
    EXPECT_FALSE(b.tun_builder_set_proxy_https("h", 1));
    EXPECT_FALSE(b.tun_builder_add_wins_server("10.0.0.1"));
    EXPECT_TRUE(b.tun_builder_set_allow_family(TunBuilderBase::FAMILY_IPV6, false));
    EXPECT_TRUE(b.tun_builder_set_allow_local_dns(false));
    EXPECT_EQ(b.tun_builder_establish(), -1);
    EXPECT_TRUE(b.tun_builder_persist());
    EXPECT_TRUE(b.tun_builder_get_local_networks(true).empty());
    // These two return nothing, so the check is that they can be called on a builder without a
    // device.
    b.tun_builder_establish_lite();
    b.tun_builder_teardown(true);
    // The target platform's family numbers, whatever this host's headers say.
    EXPECT_EQ(TunBuilderBase::FAMILY_IPV4, 2);
    EXPECT_EQ(TunBuilderBase::FAMILY_IPV6, 30);
}

// Pins which lines appear before any call. MTU, the default metric, DNS, proxies and WINS servers
// have no line yet, while the headings for addresses and routes are printed even with empty lists.
TEST(TunBuilderCapture, FreshCaptureText)
{
    const TunBuilderCapture c;
    EXPECT_EQ(c.to_string(),
              "Session Name: \n"
              "Layer: OSI_LAYER_3\n"
              "Remote Address: \n"
              "Tunnel Addresses:\n"
              "Reroute Gateway: IPv4=0 IPv6=0 flags=[ ]\n"
              "Block IPv4: no\n"
              "Block IPv6: no\n"
              "Block local DNS: no\n"
              "Add Routes:\n"
              "Exclude Routes:\n");
    // -1 stands for "none yet" in the index fields, as 0 is a valid position in tunnel_addresses.
    // For the metric it likewise means unset, because 0 is a real metric.
    EXPECT_EQ(c.tunnel_address_index_ipv4, -1);
    EXPECT_EQ(c.tunnel_address_index_ipv6, -1);
    EXPECT_EQ(c.route_metric_default, -1);
    // The capture keeps the interface's defaults for the device calls.
    TunBuilderCapture d;
    EXPECT_FALSE(d.tun_builder_new());
    EXPECT_EQ(d.tun_builder_establish(), -1);
    EXPECT_TRUE(d.tun_builder_persist());
    EXPECT_TRUE(d.tun_builder_get_local_networks(false).empty());
}

// Addresses of both families share one list, and each family's index points at the address of that
// family added last.
TEST(TunBuilderCapture, AddressesAndTheirIndexes)
{
    TunBuilderCapture c;
    EXPECT_TRUE(c.tun_builder_add_address("10.8.0.6", 30, "10.8.0.5", false, true));
    EXPECT_TRUE(c.tun_builder_add_address("fd00::2", 64, "", true, false));
    EXPECT_TRUE(c.tun_builder_add_address("10.9.0.2", 24, "UNSPEC", false, false));
    // The IPv4 addresses went in at positions 0 and 2, so the later one moves the index from 0 to
    // 2. The IPv6 address in between sits at position 1 and leaves the IPv4 index alone.
    EXPECT_EQ(c.tunnel_address_index_ipv4, 2);
    EXPECT_EQ(c.tunnel_address_index_ipv6, 1);
    ASSERT_EQ(c.tunnel_addresses.size(), 3u);
    // The -1 is the metric, which an address does not have. The two flags at the end are IPv6 and
    // net30, in the order of the add call.
    EXPECT_EQ(c.tunnel_addresses[0],
              (TunBuilderCapture::RouteEntry{"10.8.0.6", 30, -1, "10.8.0.5", false, true}));
    EXPECT_EQ(c.tunnel_addresses[0].to_string(), "10.8.0.6/30 -> 10.8.0.5 [net30]");
    // An empty gateway drops the arrow, whereas the text "UNSPEC" in the next entry is printed
    // like any other gateway.
    EXPECT_EQ(c.tunnel_addresses[1].to_string(), "fd00::2/64 [IPv6]");
    EXPECT_EQ(c.tunnel_addresses[2].to_string(), "10.9.0.2/24 -> UNSPEC");
}

// Shows when the default replaces a route's own metric: it does so for -1, once a default has been
// set. With the default at 100, -1 becomes 100, while 0 and 7 are kept because they were given
// explicitly.
TEST(TunBuilderCapture, RouteMetrics)
{
    TunBuilderCapture c;
    c.tun_builder_add_route("10.1.0.0", 16, -1, false);  // before any default: stays -1
    c.tun_builder_set_route_metric_default(100);
    c.tun_builder_add_route("10.2.0.0", 16, -1, false);
    c.tun_builder_add_route("10.3.0.0", 16, 0, false);
    c.tun_builder_add_route("fd00:1::", 48, 7, true);
    c.tun_builder_exclude_route("192.168.0.0", 16, -1, false);  // excluded routes keep the metric given
    ASSERT_EQ(c.add_routes.size(), 4u);
    EXPECT_EQ(c.add_routes[0].to_string(), "10.1.0.0/16");
    EXPECT_EQ(c.add_routes[1].to_string(), "10.2.0.0/16 [METRIC=100]");
    EXPECT_EQ(c.add_routes[2].to_string(), "10.3.0.0/16 [METRIC=0]");
    EXPECT_EQ(c.add_routes[3].to_string(), "fd00:1::/48 [METRIC=7] [IPv6]");
    ASSERT_EQ(c.exclude_routes.size(), 1u);
    EXPECT_EQ(c.exclude_routes[0].metric, -1);
    EXPECT_EQ(c.exclude_routes[0].to_string(), "192.168.0.0/16");
}

// A value the capture does not know is handled in two ways: a bad layer throws, a bad address
// family is accepted without effect.
TEST(TunBuilderCapture, LayerAndFamilies)
{
    TunBuilderCapture c;
    expect_what<Exception>([&] { c.tun_builder_set_layer(1); }, "Layer: unrecognized layer value");
    // The throw comes before the field is changed, so the layer is still the one a new capture
    // starts with.
    EXPECT_EQ(c.layer, Layer(Layer::OSI_LAYER_3));
    EXPECT_TRUE(c.tun_builder_set_layer(0));
    EXPECT_EQ(c.layer, Layer(Layer::UNDEF_LAYER));
    EXPECT_TRUE(c.tun_builder_set_layer(2));
    EXPECT_EQ(c.layer, Layer(Layer::OSI_LAYER_2));

    // 17 is neither FAMILY_IPV4 (2) nor FAMILY_IPV6 (30). The answer is still true, and both block
    // flags stay clear.
    EXPECT_TRUE(c.tun_builder_set_allow_family(17, false));
    EXPECT_FALSE(c.block_ipv4 || c.block_ipv6);
    EXPECT_TRUE(c.tun_builder_set_allow_family(30, false));
    EXPECT_TRUE(c.block_ipv6);
    EXPECT_FALSE(c.block_ipv4);
    EXPECT_TRUE(c.tun_builder_set_allow_family(2, false));
    EXPECT_TRUE(c.block_ipv4);
    // The fields hold the opposite of the argument: allow=false sets the block flag, and a later
    // allow=true clears it again.
    EXPECT_TRUE(c.tun_builder_set_allow_family(30, true));
    EXPECT_FALSE(c.block_ipv6);
    EXPECT_TRUE(c.tun_builder_set_allow_local_dns(false));
    EXPECT_TRUE(c.block_local_dns);
}

TEST(TunBuilderCapture, DnsOptionsAreCopied)
{
    TunBuilderCapture c;
    DnsOptions dns;
    dns.search_domains.emplace_back("only.example");
    EXPECT_TRUE(c.tun_builder_set_dns_options(dns));
    EXPECT_EQ(c.dns_options, dns);
    // Search domains without a server say nothing about DNS in the text.
    EXPECT_EQ(c.to_string(), TunBuilderCapture().to_string());
    // The argument refers to the very member being assigned, so an implementation that cleared the
    // member before copying would lose the search domain here.
    EXPECT_TRUE(c.tun_builder_set_dns_options(c.dns_options));  // its own value
    EXPECT_EQ(c.dns_options, dns);
}

// Fills every optional part of the text at once, to fix the order of the sections. That order is
// the capture's own: MTU is printed after the layer, for example, whatever order the calls came
// in.
TEST(TunBuilderCapture, FullText)
{
    TunBuilderCapture c;
    c.tun_builder_set_session_name("corp");
    c.tun_builder_set_mtu(1400);
    c.tun_builder_set_remote_address("2001:db8::10", true);
    c.tun_builder_add_address("10.8.0.6", 30, "10.8.0.5", false, true);
    c.tun_builder_add_address("fd00::2", 64, "fd00::1", true, false);
    // 0x113 is printed as ENABLE (0x1), REROUTE_GW (0x2), DEF1 (0x10) and IPv4 (0x100). The two
    // booleans are recorded separately and shown before the flags.
    c.tun_builder_reroute_gw(true, false, 0x113);
    c.tun_builder_set_allow_family(30, false);
    // A default of 0 counts as set: it gets its own line and is copied into the next route, which
    // is printed with [METRIC=0]. The excluded route keeps -1 and shows no metric.
    c.tun_builder_set_route_metric_default(0);
    c.tun_builder_add_route("10.10.0.0", 16, -1, false);
    c.tun_builder_exclude_route("2001:db8::10", 128, -1, true);
    DnsOptions dns;
    // The index 0 is the server's priority, printed as "Priority: 0" above its addresses and
    // domains.
    dns.servers[0].addresses.emplace_back("10.8.0.1");
    dns.servers[0].domains.emplace_back("corp.example");
    dns.search_domains.emplace_back("corp.example");
    dns.from_dhcp_options = true;
    c.tun_builder_set_dns_options(dns);
    c.tun_builder_add_proxy_bypass("intranet.example");
    c.tun_builder_add_proxy_bypass("10.0.0.0/8");
    c.tun_builder_set_proxy_auto_config_url("http://wpad.example/proxy.pac");
    c.tun_builder_set_proxy_http("proxy.example", 8080);
    c.tun_builder_set_proxy_https("sproxy.example", 8443);
    c.tun_builder_add_wins_server("10.8.0.20");
    c.tun_builder_add_wins_server("10.8.0.21");
    EXPECT_EQ(c.to_string(),
              "Session Name: corp\n"
              "Layer: OSI_LAYER_3\n"
              "MTU: 1400\n"
              "Remote Address: 2001:db8::10 [IPv6]\n"
              "Tunnel Addresses:\n"
              "  10.8.0.6/30 -> 10.8.0.5 [net30]\n"
              "  fd00::2/64 -> fd00::1 [IPv6]\n"
              "Reroute Gateway: IPv4=1 IPv6=0 flags=[ ENABLE REROUTE_GW DEF1 IPv4 ]\n"
              "Block IPv4: no\n"
              "Block IPv6: yes\n"
              "Block local DNS: no\n"
              "Route Metric Default: 0\n"
              "Add Routes:\n"
              "  10.10.0.0/16 [METRIC=0]\n"
              "Exclude Routes:\n"
              "  2001:db8::10/128 [IPv6]\n"
              "DNS Servers:\n"
              "  Priority: 0\n"
              "  Addresses:\n"
              "    10.8.0.1\n"
              "  Domains:\n"
              "    corp.example\n"
              "DNS Search Domains:\n"
              "  corp.example\n"
              "Values from dhcp-options: true\n"
              "\n"
              "Proxy Bypass:\n"
              "  intranet.example\n"
              "  10.0.0.0/8\n"
              "Proxy Auto Config URL: http://wpad.example/proxy.pac\n"
              "HTTP Proxy: proxy.example 8080\n"
              "HTTPS Proxy: sproxy.example 8443\n"
              "WINS Servers:\n"
              "  10.8.0.20\n"
              "  10.8.0.21\n");
}

// The call goes through a base pointer, whose own default would answer false, so a true answer and
// the stored 1280 prove that the override was reached.
TEST(TunBuilderCapture, IsReferenceCounted)
{
    TunBuilderCapture::Ptr p(new TunBuilderCapture);
    TunBuilderBase* base = p.get();
    EXPECT_TRUE(base->tun_builder_set_mtu(1280));
    EXPECT_EQ(p->mtu, 1280);
    // The raw pointer from get() takes no reference, so p remains the single owner and the capture
    // is released with it.
    EXPECT_EQ(p.use_count(), 1);
}

}  // namespace
}  // namespace corvane
