/*
 * Translates one collected configuration into a single settings object, with one helper each for
 * IPv4, IPv6, DNS and proxy. The entry point at the end decides which helpers run; each reads the
 * same constant configuration and returns its part by value, so they share no state and their
 * order does not matter. Inside an address family the order does matter: the networks of the
 * tunnel's own addresses come after the pushed routes, because their duplicate check looks at what
 * is already included.
 */
#include "extension/tun/network_settings_builder.hpp"

#include <algorithm>
#include <vector>

#include "core/corvane/foundation/ipv4_addr.hpp"
#include "core/corvane/foundation/ipv6_addr.hpp"

using platform::ne::DNSSettings;
using platform::ne::IPv4Route;
using platform::ne::IPv4Settings;
using platform::ne::IPv6Route;
using platform::ne::IPv6Settings;
using platform::ne::PacketTunnelNetworkSettings;
using platform::ne::ProxyServer;
using platform::ne::ProxySettings;
using Pending = TunConfigBuilder::PendingConfig;

namespace {

// A negative length would wrap to a huge unsigned one: as bad as one past the family's width.
template <typename Addr, typename Error>
Addr netmask(std::int32_t prefix_length)
{
    if (prefix_length < 0)
        throw Error("bad prefix len");
    // The cast loses nothing once negatives are gone; a length above the family's width is left to
    // the address class to reject.
    return Addr::netmask_from_prefix_len(static_cast<unsigned int>(prefix_length));
}

// Expects at least one IPv4 address, which the caller checks.
IPv4Settings ipv4_settings(const Pending& config)
{
    using corvane::IPv4::Addr;
    using corvane::IPv4::ipv4_exception;

    std::vector<std::string> addresses;
    std::vector<std::string> masks;
    for (const auto& a : config.ipv4_addresses) {
        addresses.push_back(a.address);
        masks.push_back(a.netmask);
    }
    // The two lists are parallel: the mask at an index belongs to the address at the same index,
    // so both must grow together.
    IPv4Settings settings(std::move(addresses), std::move(masks));

    std::vector<IPv4Route> included;
    std::vector<IPv4Route> excluded;
    if (config.reroute_ipv4)
        included.push_back(IPv4Route::defaultRoute());
    for (const auto& r : config.routes) {
        if (r.ipv6)
            continue;
        IPv4Route route(r.address, netmask<Addr, ipv4_exception>(r.prefix_length).to_string());
        (r.included ? included : excluded).push_back(std::move(route));
    }
    for (const auto& a : config.ipv4_addresses) {
        const Addr mask = Addr::from_string(a.netmask);
        if (mask.prefix_len() > 31)
            continue;  // a host address has no network of its own
        IPv4Route onlink((Addr::from_string(a.address) & mask).to_string(), a.netmask);
        // The search covers routes added by earlier turns of this loop too, so two addresses in
        // one network yield one route. Excluded routes are not consulted.
        if (std::find(included.begin(), included.end(), onlink) == included.end())
            included.push_back(std::move(onlink));
    }
    settings.includedRoutes = std::move(included);
    settings.excludedRoutes = std::move(excluded);
    return settings;
}

IPv6Settings ipv6_settings(const Pending& config)
{
    using corvane::IPv6::Addr;
    using corvane::IPv6::ipv6_exception;

    std::vector<std::string> addresses;
    std::vector<int> prefix_lengths;
    for (const auto& a : config.ipv6_addresses) {
        addresses.push_back(a.address);
        prefix_lengths.push_back(a.prefix_length);
    }
    IPv6Settings settings(std::move(addresses), std::move(prefix_lengths));

    std::vector<IPv6Route> included;
    std::vector<IPv6Route> excluded;
    if (config.reroute_ipv6)
        included.push_back(IPv6Route::defaultRoute());
    for (const auto& r : config.routes) {
        if (!r.ipv6)
            continue;
        (r.included ? included : excluded).emplace_back(r.address, r.prefix_length);
    }
    for (const auto& a : config.ipv6_addresses) {
        // A /128 is a lone host and gets no route; a /127 still has a network of two addresses.
        if (a.prefix_length > 127)
            continue;
        // For example fd00:1::1000 with length 64 yields fd00:1::.
        Addr network = Addr::from_string(a.address) & netmask<Addr, ipv6_exception>(a.prefix_length);
        // A route names a network, never an interface: no scope suffix in its text.
        network.set_scope_id(0);
        IPv6Route onlink(network.to_string(), a.prefix_length);
        if (std::find(included.begin(), included.end(), onlink) == included.end())
            included.push_back(std::move(onlink));
    }
    if (config.block_ipv6) {
        // Global unicast and unique-local space enter the tunnel, where the provider drops it.
        included.emplace_back("2000::", 3);
        // Together the two prefixes span 2000:: to 3fff:... and fc00:: to fdff:...; link-local
        // fe80:: addresses lie outside both, so blocking leaves them alone.
        included.emplace_back("fc00::", 7);
    }
    settings.includedRoutes = std::move(included);
    settings.excludedRoutes = std::move(excluded);
    return settings;
}

DNSSettings dns_settings(const Pending& config)
{
    DNSSettings dns(config.dns_servers);
    if (!config.search_domains.empty())
        dns.searchDomains = config.search_domains;

    // A copy, because the empty domain may be added below and the configuration is constant.
    std::vector<std::string> match = config.match_domains;
    // Without rerouting the tunnel's servers would otherwise answer for nothing: the empty domain makes
    // them answer for every domain.
    if (!config.reroute_ipv4 && !config.reroute_ipv6 && match.empty())
        match.emplace_back();
    // With rerouting and no match domains the list stays unset, even when there are search
    // domains.
    if (!match.empty()) {
        std::vector<std::string> ordered;
        const auto add = [&ordered](const std::vector<std::string>& domains) {
            for (const std::string& d : domains)
                if (std::find(ordered.begin(), ordered.end(), d) == ordered.end())
                    ordered.push_back(d);
        };
        // Search domains go first and are matched as well, so names completed with them also reach
        // the tunnel's servers. Search [a.example] and match [b.example, a.example] give
        // [a.example, b.example].
        add(config.search_domains);
        add(match);
        dns.matchDomains = std::move(ordered);
        // Without pushed search domains, this keeps the system from using the match domains as
        // search domains.
        dns.matchDomainsNoSearch = config.search_domains.empty();
    }
    return dns;
}

ProxySettings proxy_settings(const Pending& config)
{
    ProxySettings proxy;
    if (config.http_proxy_set && !config.http_proxy_host.empty()) {
        proxy.HTTPEnabled = true;
        proxy.HTTPServer = ProxyServer(config.http_proxy_host, config.http_proxy_port);
    }
    if (config.https_proxy_set && !config.https_proxy_host.empty()) {
        proxy.HTTPSEnabled = true;
        proxy.HTTPSServer = ProxyServer(config.https_proxy_host, config.https_proxy_port);
    }
    if (config.auto_config_set && !config.proxy_auto_config_url.empty()) {
        if (auto url = platform::foundation::URL::parse(config.proxy_auto_config_url)) {
            proxy.autoProxyConfigurationEnabled = true;
            proxy.proxyAutoConfigurationURL = std::move(url);
        }
    }
    std::vector<std::string> exceptions;
    for (const std::string& host : config.proxy_bypass_hosts)
        if (!host.empty())
            exceptions.push_back(host);
    // Left unset when every pushed entry was empty, rather than handing over an empty list.
    if (!exceptions.empty())
        proxy.exceptionList = std::move(exceptions);
    return proxy;
}

}  // namespace

PacketTunnelNetworkSettings NetworkSettingsBuilder::buildFromPendingConfig(const Pending& config,
                                                                           const std::string& remoteAddress)
{
    PacketTunnelNetworkSettings settings(remoteAddress);
    if (!config.ipv4_addresses.empty())
        settings.ipv4Settings = ipv4_settings(config);
    if (!config.ipv6_addresses.empty())
        settings.ipv6Settings = ipv6_settings(config);
    if (!config.dns_servers.empty())
        settings.dnsSettings = dns_settings(config);
    // Zero or a negative value means no MTU was given, and the system's own choice stands.
    if (config.mtu > 0)
        settings.mtu = config.mtu;
    // Bypass hosts alone do not bring proxy settings into being; they count only beside a proxy or
    // an auto-configuration URL.
    if (config.http_proxy_set || config.https_proxy_set || config.auto_config_set)
        settings.proxySettings = proxy_settings(config);
    for (const auto& l : config.left_out) {
        // The lookup creates an empty text for a new kind, so the first reason gets no separator:
        // "a" then "b" becomes "a; b".
        std::string& reasons = settings.leftOut[l.setting];
        reasons += (reasons.empty() ? "" : "; ") + l.reason;
    }
    return settings;
}
