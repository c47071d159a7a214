// The address, route, redirection, blocking, layer, MTU and session-name steps of the tun-properties
// engine; the DNS and DHCP steps are in tun_prop_dns.cpp.
#include "core/corvane/tun/tun_prop.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <string_view>

#include "core/corvane/foundation/addr_mask_pair.hpp"
#include "core/corvane/foundation/ip_addr.hpp"
#include "core/corvane/foundation/log.hpp"
#include "core/corvane/foundation/number_parse.hpp"
#include "core/corvane/foundation/option_list.hpp"
#include "core/corvane/foundation/session_stats.hpp"
#include "core/corvane/tun/redirect_gateway_flags.hpp"
#include "core/corvane/tun/tun_builder_base.hpp"

namespace corvane {

namespace {

using tun_prop_error = TunProp::tun_prop_error;
using tun_prop_route_error = TunProp::tun_prop_route_error;

// Bits of the IP version mask: which families the tunnel has an address of.
enum : unsigned { HAS_IPV4 = 1, HAS_IPV6 = 2 };

// The largest metric accepted, for the default and for single routes.
constexpr std::int32_t METRIC_MAX = 1000000;

// Accepts 0 to METRIC_MAX inclusive. The cast turns -1 into 4294967295, so it counts as out of
// range, and add_route has to let its "no metric" value through before asking here.
bool metric_out_of_range(std::int32_t metric) noexcept
{
    // Taken as unsigned, so that every negative value is out of range too.
    return static_cast<std::uint32_t>(metric) > static_cast<std::uint32_t>(METRIC_MAX);
}

// Used for topology subnet only, since net30 takes its gateway from ifconfig itself. A missing
// option is no error: the default-constructed address goes back to the caller, which passes its
// text on to the builder.
IP::Addr route_gateway(OptionList& options)
{
    const Option* o = options.get_ptr("route-gateway");
    if (!o)
        return IP::Addr();
    // The option's name counts as argument 0, so a minimum of 2 means the name and one value.
    o->min_args(2);
    o->validate_arg(1, 256);
    const IP::Addr gateway = IP::Addr::from_string(o->ref(1), "route-gateway");
    if (gateway.version() != IP::Addr::V4)
        throw tun_prop_error(
            "route-gateway is not IPv4 (IPv6 route-gateway is passed with ifconfig-ipv6 directive)");
    return gateway;
}

void add_ipv4_subnet(TunBuilderBase& builder, OptionList& options, const Option& o)
{
    o.min_args(2);
    o.validate_arg(1, 256);
    o.validate_arg(2, 256);
    const IP::AddrMaskPair pair = IP::AddrMaskPair::from_string(o.ref(1), o.get_optional(2, 256), "ifconfig");
    const IP::Addr gateway = route_gateway(options);
    // The parser takes the family from the text, so an IPv6 address would get this far; the
    // builder call below states IPv4 and must not be reached with one.
    if (pair.addr.version() != IP::Addr::V4)
        throw tun_prop_error("ifconfig address is not IPv4 (topology subnet)");
    if (!builder.tun_builder_add_address(pair.addr.to_string(),
                                         static_cast<std::int32_t>(pair.netmask.prefix_len()),
                                         gateway.to_string(), false, false))
        throw tun_prop_error("tun_builder_add_address IPv4 failed (topology subnet)");
}

// Here the second ifconfig value is the peer's address, not a netmask. It is handed to the builder
// as the gateway, the prefix length is fixed at 30, and the last argument marks the entry as
// net30.
void add_ipv4_net30(TunBuilderBase& builder, const Option& o)
{
    o.min_args(3);
    o.validate_arg(2, 256);
    o.validate_arg(1, 256);
    const IP::Addr remote = IP::Addr::from_string(o.ref(2));
    const IP::Addr local = IP::Addr::from_string(o.ref(1));
    if (local.version() != IP::Addr::V4 || remote.version() != IP::Addr::V4)
        throw tun_prop_error("ifconfig address is not IPv4 (topology net30)");
    const IP::Addr netmask = IP::Addr::netmask_from_prefix_len(IP::Addr::V4, 30);
    if (!((local & netmask) == (remote & netmask)))
        throw tun_prop_error("ifconfig addresses are not in the same /30 subnet (topology net30)");
    if (!builder.tun_builder_add_address(local.to_string(), 30, remote.to_string(), false, true))
        throw tun_prop_error("tun_builder_add_address IPv4 failed (topology net30)");
}

void add_ipv6_address(TunBuilderBase& builder, const Option& o)
{
    o.min_args(2);
    o.validate_arg(1, 256);
    const IP::AddrMaskPair pair = IP::AddrMaskPair::from_string(o.ref(1), "ifconfig-ipv6");
    if (pair.addr.version() != IP::Addr::V6)
        throw tun_prop_error("ifconfig-ipv6 address is not IPv6");
    std::string gateway_text;
    // The gateway is optional; without it the builder gets an empty string.
    if (o.size() >= 3) {
        o.validate_arg(2, 256);
        const IP::Addr gateway = IP::Addr::from_string(o.ref(2), "ifconfig-ipv6");
        if (gateway.version() != IP::Addr::V6)
            throw tun_prop_error("ifconfig-ipv6 gateway is not IPv6");
        gateway_text = gateway.to_string();
    }
    if (!builder.tun_builder_add_address(pair.addr.to_string(),
                                         static_cast<std::int32_t>(pair.netmask.prefix_len()), gateway_text,
                                         true, false))
        throw tun_prop_error("tun_builder_add_address IPv6 failed");
}

// The tunnel addresses; returns the IP version mask.
unsigned add_tunnel_addresses(TunBuilderBase& builder, OptionList& options)
{
    // Without a topology option the address is read as net30, so a pushed netmask would be taken
    // for a peer address unless "topology subnet" comes with it.
    bool subnet = false;
    if (const Option* topology = options.get_ptr("topology")) {
        topology->min_args(2);
        topology->validate_arg(1, 16);
        const std::string& value = topology->ref(1);
        if (value == "subnet")
            subnet = true;
        else if (value != "net30")
            throw option_error(ERR_INVALID_OPTION_VAL, "only topology 'subnet' and 'net30' supported");
    }
    unsigned mask = 0;
    if (const Option* ifconfig = options.get_ptr("ifconfig")) {
        if (subnet)
            add_ipv4_subnet(builder, options, *ifconfig);
        else
            add_ipv4_net30(builder, *ifconfig);
        // Reached only once the builder has accepted the address, as a refusal throws. A set bit
        // therefore means the tunnel really holds an address of that family.
        mask |= HAS_IPV4;
    }
    if (const Option* ifconfig6 = options.get_ptr("ifconfig-ipv6")) {
        add_ipv6_address(builder, *ifconfig6);
        mask |= HAS_IPV6;
    }
    return mask;
}

void add_route_metric_default(TunBuilderBase& builder, OptionList& options)
{
    // Nothing that goes wrong with this option ends the run: a bad or refused value is logged, no
    // default metric is set, and the routes are still added.
    try {
        const Option* o = options.get_ptr("route-metric");
        if (!o)
            return;
        const auto metric = o->get_num<std::int32_t>(1);
        if (metric_out_of_range(metric))
            throw tun_prop_error("route-metric is out of range");
        if (!builder.tun_builder_set_route_metric_default(metric))
            throw tun_prop_error("tun_builder_set_route_metric_default failed");
    } catch (const std::exception& e) {
        CRVN_LOG("exception processing route-metric: " << e.what());
    }
}

// Argument `i` names where the route goes: into the tunnel (absent or "vpn_gateway") or around it
// ("net_gateway"). Returns true for the tunnel.
bool route_into_tunnel(const Option& o, std::size_t i)
{
    if (i >= o.size() || o.ref(i) == "vpn_gateway")
        return true;
    if (o.ref(i) == "net_gateway")
        return false;
    throw tun_prop_route_error("route destinations other than vpn_gateway or net_gateway are not supported");
}

// One "route" or "route-ipv6" occurrence. The IPv4 form carries its netmask apart (argument 2) and the
// gateway word and metric one position later than the IPv6 form.
void add_route(TunBuilderBase& builder, const Option& o, bool ipv6)
{
    const std::size_t gateway_index = ipv6 ? 2 : 3;
    const std::size_t metric_index = gateway_index + 1;
    o.min_args(2);
    o.validate_arg(1, 256);
    IP::AddrMaskPair pair;
    if (ipv6) {
        pair = IP::AddrMaskPair::from_string(o.ref(1), "route-ipv6");
    } else {
        o.validate_arg(2, 256);
        pair = IP::AddrMaskPair::from_string(o.ref(1), o.get_optional(2, 256), "route");
    }
    std::int32_t metric = -1;
    if (o.size() > metric_index) {
        metric = o.get_num<std::int32_t>(metric_index);
        // An explicit -1 means the same as no metric and is passed on as it is, leaving the
        // default to the builder; -2 or 1000001 is a range error.
        if (metric != -1 && metric_out_of_range(metric))
            o.range_error(metric_index, std::int32_t{0}, METRIC_MAX);
    }
    if (!((pair.addr & pair.netmask) == pair.addr))
        throw tun_prop_error("route is not canonical");
    if (pair.addr.version() != (ipv6 ? IP::Addr::V6 : IP::Addr::V4))
        throw tun_prop_error(ipv6 ? "route is not IPv6" : "route is not IPv4");
    // Resolved before either builder call, so an unsupported gateway word leaves the builder
    // untouched by this route.
    const bool into_tunnel = route_into_tunnel(o, gateway_index);
    const std::string address = pair.addr.to_string();
    const auto prefix_length = static_cast<std::int32_t>(pair.netmask.prefix_len());
    if (into_tunnel) {
        if (!builder.tun_builder_add_route(address, prefix_length, metric, ipv6))
            throw tun_prop_route_error("tun_builder_add_route failed");
    } else {
        if (!builder.tun_builder_exclude_route(address, prefix_length, metric, ipv6))
            throw tun_prop_route_error("tun_builder_exclude_route failed");
    }
}

// An exception's text without the names that label it ("tun_prop_error: ", "ERR_INVALID_OPTION_VAL:
// option_error: "), for people.
std::string_view without_labels(std::string_view text)
{
    // The result is a view into the caller's text, so it must be copied before the exception that
    // owns the text goes away.
    text = option_error::detail_of(text);
    for (;;) {
        const std::size_t colon = text.find(": ");
        if (colon == std::string_view::npos)
            return text;
        const std::string_view label = text.substr(0, colon);
        // Only lower-case letters and underscores ending in "error" or "exception" make a label.
        // "tun_prop_error: route is not canonical" loses its front part, and a detail such as "bad
        // error: x" stays whole because of the blank.
        const bool is_label = !label.empty() && (label.ends_with("error") || label.ends_with("exception")) &&
                              std::all_of(label.begin(), label.end(), [](char c) { return c == '_' || (c >= 'a' && c <= 'z'); });
        if (!is_label)
            return text;
        text.remove_prefix(colon + 2);
    }
}

// A route the tunnel cannot take is skipped, and said to the builder: traffic for it does not go
// through the tunnel, which whoever relies on the route must learn.
void add_routes(TunBuilderBase& builder, const OptionList& options, bool ipv6)
{
    // The guard sits inside the callback, so one bad route does not stop those after it. A route
    // the builder itself refuses arrives here as tun_prop_route_error and is skipped in the same
    // way.
    options.for_each_occurrence(ipv6 ? "route-ipv6" : "route", [&](const Option& o) {
        try {
            add_route(builder, o, ipv6);
        } catch (const std::exception& e) {
            const std::string route = o.render(Option::RENDER_TRUNC_64 | Option::RENDER_BRACKET);
            CRVN_LOG((ipv6 ? "exception parsing IPv6 route: " : "exception parsing IPv4 route: ") << route << " : " << e.what());
            builder.tun_builder_left_out("routes", route + ": " + std::string(without_labels(e.what())));
        }
    });
}

void set_mtu(TunBuilderBase& builder, OptionList& options, const TunProp::Config& config)
{
    // The configured value is used as it stands; mtu_max bounds only a pushed "tun-mtu".
    std::int32_t mtu = config.mtu;
    if (const Option* o = options.get_ptr("tun-mtu")) {
        o->min_args(2);
        o->validate_arg(1, 16);
        std::int32_t value = 0;
        if (!parse_number(o->ref(1), value) || value < 68 || value > 65535)
            throw option_error(ERR_INVALID_OPTION_VAL, "tun-mtu parse/range issue");
        // With mtu_max 1400, a pushed 1500 becomes 1400 and a pushed 1300 stays. Values outside 68
        // to 65535 are not clamped but end the run above.
        mtu = std::min(value, config.mtu_max);
    }
    if (mtu != 0 && !builder.tun_builder_set_mtu(mtu))
        throw tun_prop_error("tun_builder_set_mtu failed");
}

}  // namespace

void TunProp::configure_builder(TunBuilderBase& builder, SessionStats* stats, const IP::Addr& server_addr,
                                const Config& config, OptionList& options)
{
    // The mask decides which routes and redirections are considered further down, so the addresses
    // have to come first.
    const unsigned ip_versions = add_tunnel_addresses(builder, options);
    if (ip_versions == 0)
        throw tun_prop_error("one of ifconfig or ifconfig-ipv6 must be specified");

    const RedirectGatewayFlags rg_flags(options);
    // Must precede the routes: a builder may resolve a route's metric of -1 against the default in
    // force at that moment, as TunBuilderCapture does.
    add_route_metric_default(builder, options);
    // Routes of a family the tunnel has no address of are not even looked at, so they are neither
    // logged nor reported as left out.
    if (ip_versions & HAS_IPV4)
        add_routes(builder, options, false);
    if (ip_versions & HAS_IPV6)
        add_routes(builder, options, true);

    // Redirection needs both the flag and a tunnel address of the family. The flags word is passed
    // on unmasked, so it may ask for IPv6 while the IPv6 argument is false.
    const bool reroute_ipv4 = (ip_versions & HAS_IPV4) && rg_flags.redirect_gateway_ipv4_enabled();
    const bool reroute_ipv6 = (ip_versions & HAS_IPV6) && rg_flags.redirect_gateway_ipv6_enabled();
    if (!builder.tun_builder_reroute_gw(reroute_ipv4, reroute_ipv6, rg_flags.value()))
        throw tun_prop_route_error("tun_builder_reroute_gw for redirect-gateway failed");

    // False also covers a DNS configuration that failed to parse or that the builder refused, so
    // the fallback below applies in those cases too.
    const bool dns_configured =
        add_dns_options(builder, options, config.dhcp_search_domains_as_split_domains);
    add_dhcp_options(builder, options);

    // Only presence counts; the results are advisory.
    builder.tun_builder_set_allow_family(TunBuilderBase::FAMILY_IPV4, !options.exists("block-ipv4"));
    builder.tun_builder_set_allow_family(TunBuilderBase::FAMILY_IPV6, !options.exists("block-ipv6"));
    builder.tun_builder_set_allow_local_dns(!options.exists("block-outside-dns"));

    // All IPv4 traffic goes into the tunnel but nothing says which DNS server to ask there.
    if (reroute_ipv4 && !dns_configured) {
        // A builder that refuses the fallback ends the run, since add_google_dns throws and
        // nothing here catches it; a refused pushed configuration is only logged. The statistic is
        // counted only when the fallback is off.
        if (config.google_dns_fallback) {
            CRVN_LOG("Google DNS fallback enabled");
            add_google_dns(builder);
        } else if (stats) {
            stats->error(Error::REROUTE_GW_NO_DNS);
        }
    }

    if (server_addr.version() != IP::Addr::UNSPEC &&
        !builder.tun_builder_set_remote_address(server_addr.to_string(),
                                                server_addr.version() == IP::Addr::V6))
        throw tun_prop_error("tun_builder_set_remote_address failed");

    if (!builder.tun_builder_set_layer(config.layer.value()))
        throw tun_prop_error("tun_builder_set_layer failed");

    set_mtu(builder, options, config);

    // An empty name means none was configured, and the builder is not called.
    if (!config.session_name.empty() && !builder.tun_builder_set_session_name(config.session_name))
        throw tun_prop_error("tun_builder_set_session_name failed");
}

}  // namespace corvane
