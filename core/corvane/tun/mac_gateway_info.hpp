#pragma once
// Which gateway and network interface the system's routing table would use for a destination, and that
// interface's hardware address. The client session asks it for the server's address while its transport
// connects, to tell the server the hardware address of the outgoing interface. The lookup is synchronous
// and self-contained (it shares nothing between calls), so it may run on any thread; it blocks for as
// long as the kernel takes to answer, at most about a second.
//
// Here the routing table is asked over rtnetlink, as `ip route get` does; the desktop platform's routing
// socket speaks the messages of darwin_route_message.hpp. Both answers reduce to a RouteAnswer, which
// the record completes by the same rules: the interface's IPv4 netmask when the gateway is IPv4, then
// its hardware address.

#include <array>
#include <cstdint>

#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/foundation/ip_addr.hpp"
#include "core/corvane/tun/route_answer.hpp"

namespace corvane {

class MacGatewayInfo {
public:
    // "route_gateway_error: <detail>".
    CRVN_EXCEPTION(route_gateway_error);

    enum Flags : std::uint32_t {
        ADDR_DEFINED = 0x1,     // the gateway address came back and is not all zeros
        NETMASK_DEFINED = 0x2,  // the interface's netmask was asked for and answered
        HWADDR_DEFINED = 0x4,   // the interface has a hardware address (not all zeros)
        IFACE_DEFINED = 0x8,    // the route's interface name came back
    };

    // Looks up the route to `dest` (IPv4 or IPv6). An unusable answer is no error: the record then has
    // fewer flags (none when the request could not be sent, no reply came within a second, or the
    // kernel refused it). A destination of neither family throws IP::ip_exception. Throws
    // route_gateway_error "GDG: socket #1 failed" when no routing socket can be opened, and what
    // MacGatewayInfo(const RouteAnswer&) throws. No descriptor stays open.
    explicit MacGatewayInfo(const IP::Addr& dest);

    // Completes the record of a routing answer. Without a gateway the record stays empty. With an IPv4
    // gateway the interface's netmask is asked for (route_gateway_error "GDG: socket #2 failed" or "GDG:
    // ioctl SIOCGIFNETMASK failed"); then the interface-address list gives the hardware address
    // (route_gateway_error "GDG: getifaddrs failed errno: <n> msg: <text>").
    explicit MacGatewayInfo(const RouteAnswer& answer);

    std::uint32_t flags = 0;
    IP::Addr gateway;  // unspecified unless the answer carried an IP gateway
    IP::Addr netmask;  // the interface's IPv4 netmask, when NETMASK_DEFINED and the answer was IPv4
    char iface[16] = {};  // zero-terminated, at most 15 characters
    std::array<std::uint8_t, 6> hwaddr = {};
};

}  // namespace corvane
