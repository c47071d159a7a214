/*
 * Records the tunnel settings it is given in plain fields instead of configuring a device, and
 * renders them as readable text. Setters for single values replace what was there, while
 * addresses, routes, proxy bypass hosts and WINS servers are appended in call order. Calls are
 * mostly independent, but the default route metric has to be set before the routes that rely on
 * it. to_string() reads the same fields and leaves them unchanged.
 */
#include "core/corvane/tun/tun_builder_capture.hpp"

#include <type_traits>

#include "core/corvane/foundation/numeric_cast.hpp"
#include "core/corvane/tun/redirect_gateway_flags.hpp"

namespace corvane {

namespace {

// The title line and one indented line per item.
template <typename List>
void list_block(std::string& out, const char* title, const List& items)
{
    // The title is written even for an empty list; callers that want the block gone test for
    // emptiness first.
    out.append(title).append(":\n");
    for (const auto& item : items) {
        out += "  ";
        // The choice has to be made at compile time, since std::string has no append_to. Entries
        // write straight into `out`, which spares a temporary string per route.
        if constexpr (std::is_same_v<typename List::value_type, std::string>)
            out += item;
        else
            item.append_to(out);
        out += '\n';
    }
}

// "<label><host> <port>" when a host is set.
void proxy_line(std::string& out, const char* label, const TunBuilderCapture::ProxyServer& proxy)
{
    if (!proxy.host.empty())
        out.append(label).append(proxy.host).append(" ").append(std::to_string(proxy.port)).append("\n");
}

const char* yes_no(bool b) noexcept
{
    return b ? "yes" : "no";
}

}  // namespace

std::string TunBuilderCapture::RouteEntry::to_string() const
{
    std::string s;
    append_to(s);
    return s;
}

void TunBuilderCapture::RouteEntry::append_to(std::string& out) const
{
    out.append(address).append("/").append(std::to_string(prefix_length));
    if (!gateway.empty())
        out.append(" -> ").append(gateway);
    if (metric >= 0)
        out.append(" [METRIC=").append(std::to_string(metric)).append("]");
    if (ipv6)
        out += " [IPv6]";
    if (net30)
        out += " [net30]";
}

// With ipv4 true, ipv6 false and flags 0x103 this gives "IPv4=1 IPv6=0 flags=[ ENABLE REROUTE_GW
// IPv4 ]".
std::string TunBuilderCapture::RerouteGateway::to_string() const
{
    std::string s = "IPv4=";
    s += ipv4 ? '1' : '0';
    s += " IPv6=";
    s += ipv6 ? '1' : '0';
    s += " flags=";
    s += RedirectGatewayFlags::to_string(flags);
    return s;
}

bool TunBuilderCapture::tun_builder_set_layer(std::int32_t value)
{
    layer = Layer::from_value(value);
    return true;
}

bool TunBuilderCapture::tun_builder_set_remote_address(const std::string& address, bool ipv6)
{
    remote_address = address;
    remote_address_ipv6 = ipv6;
    return true;
}

bool TunBuilderCapture::tun_builder_add_address(const std::string& address, std::int32_t prefix_length,
                                                const std::string& gateway, bool ipv6, bool net30)
{
    // Taken before the push_back, so it is the position the new entry will get; an IPv4 address
    // followed by an IPv6 one gives indices 0 and 1. A second address of the same family moves
    // that family's index to itself, and the earlier entry stays in the list.
    const auto index = numeric_cast<std::int32_t>(tunnel_addresses.size());
    if (ipv6)
        tunnel_address_index_ipv6 = index;
    else
        tunnel_address_index_ipv4 = index;
    // The -1 keeps a metric out of the printed address, as tunnel addresses carry none.
    tunnel_addresses.push_back(RouteEntry{address, prefix_length, -1, gateway, ipv6, net30});
    return true;
}

bool TunBuilderCapture::tun_builder_set_route_metric_default(std::int32_t metric)
{
    route_metric_default = metric;
    return true;
}

bool TunBuilderCapture::tun_builder_reroute_gw(bool ipv4, bool ipv6, std::uint32_t flags)
{
    reroute_gw = RerouteGateway{ipv4, ipv6, flags};
    return true;
}

bool TunBuilderCapture::tun_builder_add_route(const std::string& address, std::int32_t prefix_length,
                                              std::int32_t metric, bool ipv6)
{
    // The default is resolved now, not when the record is read, so changing it later does not
    // affect routes already stored. With a default of 100, a metric of -1 is stored as 100 and a
    // metric of 0 stays 0. If the default is negative too, the route keeps a negative metric and
    // prints without one.
    if (metric < 0)
        metric = route_metric_default;
    add_routes.push_back(RouteEntry{address, prefix_length, metric, {}, ipv6, false});
    return true;
}

bool TunBuilderCapture::tun_builder_exclude_route(const std::string& address, std::int32_t prefix_length,
                                                  std::int32_t metric, bool ipv6)
{
    // Unlike added routes, excluded ones keep the metric as passed; a negative one is not replaced
    // by the default.
    exclude_routes.push_back(RouteEntry{address, prefix_length, metric, {}, ipv6, false});
    return true;
}

bool TunBuilderCapture::tun_builder_set_dns_options(const DnsOptions& dns)
{
    // A caller may pass this record's own dns_options back in, in which case there is nothing to
    // copy.
    if (&dns != &dns_options)
        dns_options = dns;
    return true;
}

bool TunBuilderCapture::tun_builder_set_mtu(std::int32_t value)
{
    mtu = value;
    return true;
}

bool TunBuilderCapture::tun_builder_set_session_name(const std::string& name)
{
    session_name = name;
    return true;
}

bool TunBuilderCapture::tun_builder_add_proxy_bypass(const std::string& host)
{
    proxy_bypass.push_back(host);
    return true;
}

bool TunBuilderCapture::tun_builder_set_proxy_auto_config_url(const std::string& url)
{
    proxy_auto_config_url = url;
    return true;
}

bool TunBuilderCapture::tun_builder_set_proxy_http(const std::string& host, std::int32_t port)
{
    http_proxy = ProxyServer{host, port};
    return true;
}

bool TunBuilderCapture::tun_builder_set_proxy_https(const std::string& host, std::int32_t port)
{
    https_proxy = ProxyServer{host, port};
    return true;
}

bool TunBuilderCapture::tun_builder_add_wins_server(const std::string& address)
{
    wins_servers.push_back(address);
    return true;
}

bool TunBuilderCapture::tun_builder_set_allow_family(std::int32_t family, bool allow)
{
    // Stored inverted, as a block flag. The numbers compared are the interface's fixed ones (2 and
    // 30), not the build host's AF_ constants; any other family changes nothing and still answers
    // true.
    if (family == FAMILY_IPV6)
        block_ipv6 = !allow;
    else if (family == FAMILY_IPV4)
        block_ipv4 = !allow;
    return true;
}

bool TunBuilderCapture::tun_builder_set_allow_local_dns(bool allow)
{
    block_local_dns = !allow;
    return true;
}

// Settings at their "not set" value are skipped: MTU 0, a negative default metric, empty proxy and
// WINS fields. The name, layer, remote address, block flags, address list and both route lists
// appear even when empty. The reservation is only an estimate of 48 bytes per entry, 48512 for
// 1000 entries, and the string still grows if that falls short.
std::string TunBuilderCapture::to_string() const
{
    std::string s;
    // A large push carries thousands of routes; one allocation up front instead of a dozen regrowths.
    s.reserve(512 + 48 * (tunnel_addresses.size() + add_routes.size() + exclude_routes.size()));
    s.append("Session Name: ").append(session_name).append("\n");
    s.append("Layer: ").append(layer.to_string()).append("\n");
    if (mtu != 0)
        s.append("MTU: ").append(std::to_string(mtu)).append("\n");
    s.append("Remote Address: ").append(remote_address);
    if (remote_address_ipv6)
        s += " [IPv6]";
    s += '\n';
    list_block(s, "Tunnel Addresses", tunnel_addresses);
    s.append("Reroute Gateway: ").append(reroute_gw.to_string()).append("\n");
    s.append("Block IPv4: ").append(yes_no(block_ipv4)).append("\n");
    s.append("Block IPv6: ").append(yes_no(block_ipv6)).append("\n");
    s.append("Block local DNS: ").append(yes_no(block_local_dns)).append("\n");
    if (route_metric_default >= 0)
        s.append("Route Metric Default: ").append(std::to_string(route_metric_default)).append("\n");
    list_block(s, "Add Routes", add_routes);
    list_block(s, "Exclude Routes", exclude_routes);
    // The server list decides whether the DNS block appears at all.
    if (!dns_options.servers.empty())
        s.append(dns_options.to_string()).append("\n");
    if (!proxy_bypass.empty())
        list_block(s, "Proxy Bypass", proxy_bypass);
    if (!proxy_auto_config_url.empty())
        s.append("Proxy Auto Config URL: ").append(proxy_auto_config_url).append("\n");
    proxy_line(s, "HTTP Proxy: ", http_proxy);
    proxy_line(s, "HTTPS Proxy: ", https_proxy);
    if (!wins_servers.empty())
        list_block(s, "WINS Servers", wins_servers);
    return s;
}

}  // namespace corvane
