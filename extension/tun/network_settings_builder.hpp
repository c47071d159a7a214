#pragma once
// Renders the pending network configuration that a TunConfigBuilder collected as the platform's tunnel
// network settings, which the system interface then applies and waits for. Pure: nothing is applied or
// logged here.
//
// Each family's settings exist only when the configuration has an address of that family (so routes,
// rerouting and the IPv6 block of a family without an address are dropped). Every address gets a route
// to its own network unless an included route to that network is already there; IPv6 blocking routes
// all global and unique-local IPv6 space into the tunnel, where the provider drops it. DNS settings
// exist only with a DNS server; without rerouting and without match domains they answer for every
// domain (the match domain ""). A proxy auto-configuration URL that is no RFC 3986 URI reference is
// ignored (the builder has left it out already, saying so). What the configuration left out becomes the
// settings' leftOut, the reasons of each kind joined by "; ".

#include <string>

#include "extension/tun/tun_config_builder.hpp"
#include "platform/ne/network_settings.hpp"

class NetworkSettingsBuilder {
public:
    // Never fails for a configuration that a TunConfigBuilder produced. A prefix length outside the
    // family's range, or an IPv4 netmask or address that does not parse, throws the IP layer's
    // exception ("bad prefix len", "malformed netmask", ...).
    static platform::ne::PacketTunnelNetworkSettings buildFromPendingConfig(
        const TunConfigBuilder::PendingConfig& config, const std::string& remoteAddress);
};
