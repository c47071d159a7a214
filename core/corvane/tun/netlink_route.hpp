#pragma once
// The rtnetlink exchange of a default-gateway lookup on Linux: one RTM_GETROUTE request for a
// destination (what `ip route get` asks) and the reading of the kernel's answer, reduced to the route's
// gateway and output interface. Pure byte codecs: the socket itself is MacGatewayInfo's.
//
// The answer is outside input: every read goes through the bounds-checked reader and stays inside the
// datagram received; a message or attribute whose length runs past it ends the walk as a failure.

#include <cstdint>
#include <vector>

#include "core/corvane/foundation/buffer.hpp"
#include "core/corvane/foundation/ip_addr.hpp"

namespace corvane::netlink_route {

// The sequence number of the lookup's request.
constexpr std::uint32_t request_seq = 1;

// RTM_GETROUTE for `dest` (RTA_DST; for an IPv6 destination with a scope id also RTA_OIF, the interface
// that scope names). A destination of neither family throws IP::ip_exception, as IPv4 is asked of it.
std::vector<std::uint8_t> build_request(const IP::Addr& dest);

struct Reply {
    enum Kind {
        none,   // the datagram holds nothing addressed to the request (no message with its sequence
                // number and the socket's port id): keep reading
        route,  // the route came back
        failed  // the kernel refused the request, or the datagram is malformed
    };
    Kind kind = none;
    // Of a route: RTA_GATEWAY, unspecified when the route has none (the destination is on the link).
    // A link-local IPv6 gateway takes the output interface as its scope id.
    IP::Addr gateway;
    // Of a route: RTA_OIF, 0 when absent.
    std::uint32_t oif = 0;
};

// Reads one datagram received on the lookup's socket, whose port id is `port_id`.
Reply parse_reply(ConstBuffer datagram, std::uint32_t port_id);

}  // namespace corvane::netlink_route
