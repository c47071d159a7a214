#pragma once
// The interface through which the tun-properties engine (tun_prop.hpp) turns pushed and profile options
// into tunnel configuration: layer, remote address, tunnel addresses, routes, gateway redirection, DNS,
// MTU, session name, proxies, WINS servers, blocked address families, and the calls that would create
// or tear down a tunnel device. Every operation has a default, so a builder overrides only what it
// supports; a false answer tells the engine that the builder refused the setting, and the engine turns
// it into its own error. A pushed setting the engine cannot read is left out and the builder told why.
// Builders are used on the core's event-loop thread only.
//
// The operations are declared in this order on purpose: embedders rely on the slot order.

#include <cstdint>
#include <string>
#include <vector>

#include "core/corvane/tun/dns_options.hpp"

namespace corvane {

class TunBuilderBase {
public:
    // Address-family numbers of tun_builder_set_allow_family. They are the target platform's AF_INET and
    // AF_INET6, fixed here rather than taken from the build host's headers (where AF_INET6 may differ).
    static constexpr std::int32_t FAMILY_IPV4 = 2;
    static constexpr std::int32_t FAMILY_IPV6 = 30;

    // 1. Starts a new configuration.
    virtual bool tun_builder_new() { return false; }
    // 2. The layer's value: 3 for IP, 2 for Ethernet, 0 for none.
    virtual bool tun_builder_set_layer(std::int32_t /*layer*/) { return true; }
    // 3. The address of the server the session is connected to.
    virtual bool tun_builder_set_remote_address(const std::string& /*address*/, bool /*ipv6*/)
    {
        return false;
    }
    // 4. A tunnel address; `gateway` may be empty, or "UNSPEC" when the server named none.
    virtual bool tun_builder_add_address(const std::string& /*address*/, std::int32_t /*prefix_length*/,
                                         const std::string& /*gateway*/, bool /*ipv6*/, bool /*net30*/)
    {
        return false;
    }
    // 5. The metric of routes added without one.
    virtual bool tun_builder_set_route_metric_default(std::int32_t /*metric*/) { return true; }
    // 6. Whether the default route of each family goes into the tunnel; `flags` is the whole
    // RedirectGatewayFlags word.
    virtual bool tun_builder_reroute_gw(bool /*ipv4*/, bool /*ipv6*/, std::uint32_t /*flags*/)
    {
        return false;
    }
    // 7. A route into the tunnel; a negative metric means the default.
    virtual bool tun_builder_add_route(const std::string& /*address*/, std::int32_t /*prefix_length*/,
                                       std::int32_t /*metric*/, bool /*ipv6*/)
    {
        return false;
    }
    // 8. A route kept out of the tunnel.
    virtual bool tun_builder_exclude_route(const std::string& /*address*/, std::int32_t /*prefix_length*/,
                                           std::int32_t /*metric*/, bool /*ipv6*/)
    {
        return false;
    }
    // 9. The whole DNS configuration at once.
    virtual bool tun_builder_set_dns_options(const DnsOptions& /*dns*/) { return false; }
    // 10.
    virtual bool tun_builder_set_mtu(std::int32_t /*mtu*/) { return false; }
    // 11.
    virtual bool tun_builder_set_session_name(const std::string& /*name*/) { return false; }
    // 12. A host that bypasses the proxies below.
    virtual bool tun_builder_add_proxy_bypass(const std::string& /*host*/) { return false; }
    // 13.
    virtual bool tun_builder_set_proxy_auto_config_url(const std::string& /*url*/) { return false; }
    // 14.
    virtual bool tun_builder_set_proxy_http(const std::string& /*host*/, std::int32_t /*port*/)
    {
        return false;
    }
    // 15.
    virtual bool tun_builder_set_proxy_https(const std::string& /*host*/, std::int32_t /*port*/)
    {
        return false;
    }
    // 16.
    virtual bool tun_builder_add_wins_server(const std::string& /*address*/) { return false; }
    // 17. Whether traffic of a family (FAMILY_IPV4 / FAMILY_IPV6) may leave outside the tunnel.
    virtual bool tun_builder_set_allow_family(std::int32_t /*family*/, bool /*allow*/) { return true; }
    // 18. Whether DNS servers outside the tunnel may be asked.
    virtual bool tun_builder_set_allow_local_dns(bool /*allow*/) { return true; }
    // 19. Creates the device; its descriptor, or -1.
    virtual std::int32_t tun_builder_establish() { return -1; }
    // 20. Whether the device should outlive a reconnect.
    virtual bool tun_builder_persist() { return true; }
    // 21. The local networks of a family, each "address/prefix-length".
    virtual std::vector<std::string> tun_builder_get_local_networks(bool /*ipv6*/) { return {}; }
    // 22.
    virtual void tun_builder_establish_lite() {}
    // 23.
    virtual void tun_builder_teardown(bool /*disconnect*/) {}

    virtual ~TunBuilderBase() = default;

    // 24. A pushed setting the engine leaves out of this configuration, and why: `setting` names its
    // kind ("dns", "proxy", "routes"), `reason` says which part went and why, and may quote the
    // server's text (cut short). Called as the engine drops it, so that the builder can say what the
    // tunnel lacks; the engine goes on either way. By default nothing.
    virtual void tun_builder_left_out(const std::string& /*setting*/, const std::string& /*reason*/) {}
};

}  // namespace corvane
