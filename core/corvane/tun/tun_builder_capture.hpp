#pragma once
// A tun builder that only records what it is told, into plain fields, and renders the record as text.
// The extension's builder forwards every call it accepts to one, and the tun client logs its text after
// the configuration run; tests use it to see what the tun-properties engine produced. Every recording
// call answers true; only the layer is checked.

#include <cstdint>
#include <string>
#include <vector>

#include "core/corvane/foundation/rc.hpp"
#include "core/corvane/tun/dns_options.hpp"
#include "core/corvane/tun/layer.hpp"
#include "core/corvane/tun/tun_builder_base.hpp"

namespace corvane {

class TunBuilderCapture : public TunBuilderBase, public RC<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<TunBuilderCapture>;

    // A tunnel address or a route.
    struct RouteEntry {
        std::string address;
        std::int32_t prefix_length = 0;
        std::int32_t metric = -1;  // -1: none
        std::string gateway;       // may be empty
        bool ipv6 = false;
        bool net30 = false;

        // "address/prefix[ -> gateway][ [METRIC=m]][ [IPv6]][ [net30]]".
        std::string to_string() const;
        // The same text appended to `out`.
        void append_to(std::string& out) const;
        bool operator==(const RouteEntry&) const = default;
    };

    struct RerouteGateway {
        bool ipv4 = false;
        bool ipv6 = false;
        std::uint32_t flags = 0;  // RedirectGatewayFlags word

        // "IPv4=1 IPv6=0 flags=[ ENABLE REROUTE_GW IPv4 ]".
        std::string to_string() const;
        bool operator==(const RerouteGateway&) const = default;
    };

    struct ProxyServer {
        std::string host;
        std::int32_t port = 0;
        bool operator==(const ProxyServer&) const = default;
    };

    // A number other than 0, 2 and 3 throws Exception "Layer: unrecognized layer value".
    bool tun_builder_set_layer(std::int32_t layer) override;
    bool tun_builder_set_remote_address(const std::string& address, bool ipv6) override;
    bool tun_builder_add_address(const std::string& address, std::int32_t prefix_length,
                                 const std::string& gateway, bool ipv6, bool net30) override;
    bool tun_builder_set_route_metric_default(std::int32_t metric) override;
    bool tun_builder_reroute_gw(bool ipv4, bool ipv6, std::uint32_t flags) override;
    // A negative metric is recorded as the default metric in force at the time of the call.
    bool tun_builder_add_route(const std::string& address, std::int32_t prefix_length, std::int32_t metric,
                               bool ipv6) override;
    bool tun_builder_exclude_route(const std::string& address, std::int32_t prefix_length,
                                   std::int32_t metric, bool ipv6) override;
    bool tun_builder_set_dns_options(const DnsOptions& dns) override;
    bool tun_builder_set_mtu(std::int32_t mtu) override;
    bool tun_builder_set_session_name(const std::string& name) override;
    bool tun_builder_add_proxy_bypass(const std::string& host) override;
    bool tun_builder_set_proxy_auto_config_url(const std::string& url) override;
    bool tun_builder_set_proxy_http(const std::string& host, std::int32_t port) override;
    bool tun_builder_set_proxy_https(const std::string& host, std::int32_t port) override;
    bool tun_builder_add_wins_server(const std::string& address) override;
    // FAMILY_IPV6 sets block_ipv6, FAMILY_IPV4 block_ipv4; other families change nothing.
    bool tun_builder_set_allow_family(std::int32_t family, bool allow) override;
    bool tun_builder_set_allow_local_dns(bool allow) override;

    // The record as lines, each ending in a line feed; list items indented by two blanks. Optional lines
    // (MTU, default metric, DNS, proxies, WINS) appear only when set.
    std::string to_string() const;

    std::string session_name;
    std::int32_t mtu = 0;
    Layer layer{Layer::OSI_LAYER_3};
    std::string remote_address;
    bool remote_address_ipv6 = false;
    std::vector<RouteEntry> tunnel_addresses;
    // Position in tunnel_addresses of the last address of each family; -1 when none.
    std::int32_t tunnel_address_index_ipv4 = -1;
    std::int32_t tunnel_address_index_ipv6 = -1;
    RerouteGateway reroute_gw;
    bool block_ipv4 = false;
    bool block_ipv6 = false;
    bool block_local_dns = false;
    std::int32_t route_metric_default = -1;  // -1: none
    std::vector<RouteEntry> add_routes;
    std::vector<RouteEntry> exclude_routes;
    DnsOptions dns_options;
    std::vector<std::string> proxy_bypass;
    std::string proxy_auto_config_url;
    ProxyServer http_proxy;
    ProxyServer https_proxy;
    std::vector<std::string> wins_servers;
};

}  // namespace corvane
