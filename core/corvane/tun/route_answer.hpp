#pragma once
// What the system's routing table answers about the way to a destination, in the form both routing
// backends (the netlink query used here and the routing-socket codec) reduce their replies to, and
// from which MacGatewayInfo completes its record.

#include <string>

#include "core/corvane/foundation/ip_addr.hpp"

namespace corvane {

struct RouteAnswer {
    // The reply named a gateway. Its address is unspecified when the gateway is not an IP address (a
    // link-level gateway: the destination is on the interface's own link).
    bool has_gateway = false;
    IP::Addr gateway;
    // The route's interface; empty when the reply named none or its name was unusable.
    std::string iface;
};

}  // namespace corvane
