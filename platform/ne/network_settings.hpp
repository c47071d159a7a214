#pragma once
// The tunnel network settings that a packet-tunnel provider hands to the system: the server's address,
// the tunnel's IPv4 and IPv6 addresses with the routes that enter or stay outside the tunnel, DNS, MTU
// and proxies. Plain values, copied freely. A member that the system treats differently when it is
// unset than when it is empty (a route list, the search and match domains, the MTU, a proxy server, each
// family's whole settings) is an std::optional: unset leaves the system's choice in place, an empty list
// states that there is nothing.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/url.hpp"

namespace platform::ne {

struct IPv4Route {
    IPv4Route(std::string destination, std::string subnetMask)
        : destinationAddress(std::move(destination)), destinationSubnetMask(std::move(subnetMask))
    {
    }
    // 0.0.0.0/0.0.0.0: everything not routed more precisely.
    static IPv4Route defaultRoute() { return {"0.0.0.0", "0.0.0.0"}; }

    std::string destinationAddress;
    std::string destinationSubnetMask;  // dotted quad
    bool operator==(const IPv4Route&) const = default;
};

struct IPv4Settings {
    // Parallel lists: address i has mask i.
    IPv4Settings(std::vector<std::string> addresses_, std::vector<std::string> subnetMasks_)
        : addresses(std::move(addresses_)), subnetMasks(std::move(subnetMasks_))
    {
    }

    std::vector<std::string> addresses;
    std::vector<std::string> subnetMasks;
    std::optional<std::vector<IPv4Route>> includedRoutes;
    std::optional<std::vector<IPv4Route>> excludedRoutes;
    bool operator==(const IPv4Settings&) const = default;
};

struct IPv6Route {
    IPv6Route(std::string destination, int prefixLength)
        : destinationAddress(std::move(destination)), destinationNetworkPrefixLength(prefixLength)
    {
    }
    // ::/0.
    static IPv6Route defaultRoute() { return {"::", 0}; }

    std::string destinationAddress;
    int destinationNetworkPrefixLength;
    bool operator==(const IPv6Route&) const = default;
};

struct IPv6Settings {
    // Parallel lists: address i has prefix length i.
    IPv6Settings(std::vector<std::string> addresses_, std::vector<int> networkPrefixLengths_)
        : addresses(std::move(addresses_)), networkPrefixLengths(std::move(networkPrefixLengths_))
    {
    }

    std::vector<std::string> addresses;
    std::vector<int> networkPrefixLengths;
    std::optional<std::vector<IPv6Route>> includedRoutes;
    std::optional<std::vector<IPv6Route>> excludedRoutes;
    bool operator==(const IPv6Settings&) const = default;
};

struct DNSSettings {
    explicit DNSSettings(std::vector<std::string> servers_) : servers(std::move(servers_)) {}

    std::vector<std::string> servers;
    std::optional<std::vector<std::string>> searchDomains;
    // The domains whose names the servers resolve; the empty string stands for every domain. Unset:
    // the servers answer for every domain, as the system's default resolvers.
    std::optional<std::vector<std::string>> matchDomains;
    // The match domains are not appended to the search list.
    bool matchDomainsNoSearch = false;
    bool operator==(const DNSSettings&) const = default;
};

struct ProxyServer {
    ProxyServer(std::string address_, int port_) : address(std::move(address_)), port(port_) {}

    std::string address;
    int port;
    bool operator==(const ProxyServer&) const = default;
};

struct ProxySettings {
    bool HTTPEnabled = false;
    std::optional<ProxyServer> HTTPServer;
    bool HTTPSEnabled = false;
    std::optional<ProxyServer> HTTPSServer;
    bool autoProxyConfigurationEnabled = false;
    std::optional<foundation::URL> proxyAutoConfigurationURL;
    // Hosts reached without a proxy.
    std::optional<std::vector<std::string>> exceptionList;
};

struct PacketTunnelNetworkSettings {
    explicit PacketTunnelNetworkSettings(std::string tunnelRemoteAddress_)
        : tunnelRemoteAddress(std::move(tunnelRemoteAddress_))
    {
    }

    // The server's address (or another text naming it): traffic to it never enters the tunnel.
    std::string tunnelRemoteAddress;
    std::optional<IPv4Settings> ipv4Settings;
    std::optional<IPv6Settings> ipv6Settings;
    std::optional<DNSSettings> dnsSettings;
    std::optional<int> mtu;
    std::optional<ProxySettings> proxySettings;
    // Not applied: what the provider left out of these settings of what it was asked to set, by the
    // part it belongs to ("dns", "proxy"), and why; for the operator, as status shows the settings.
    std::map<std::string, std::string> leftOut;
};

}  // namespace platform::ne
