/*
 * Finds the gateway, interface, netmask and hardware address used to reach a destination on Linux.
 * The constructor taking a destination sends one netlink route request, turns the reply into a
 * RouteAnswer and delegates to the second constructor, which looks up the rest by interface name.
 * The flags record which fields were filled, and without an interface name neither netmask nor
 * hardware address is looked up. A route request that gets no usable reply leaves the flags unset,
 * while a failed socket, netmask or interface-list call throws route_gateway_error.
 */
#include "core/corvane/tun/mac_gateway_info.hpp"

#include <errno.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/corvane/tun/netlink_route.hpp"
#include "core/corvane/tun/scoped_fd.hpp"

namespace corvane {

namespace {

// A routing answer that never comes must not hold the session's thread for long.
constexpr time_t reply_timeout_seconds = 1;
// Large enough for any answer to one route request.
constexpr std::size_t reply_buffer_size = 8192;

// Asks the kernel for the route to `dest`; nullopt when the request cannot be made or answered.
std::optional<netlink_route::Reply> query_route(const IP::Addr& dest)
{
    const std::vector<std::uint8_t> request = netlink_route::build_request(dest);
    ScopedFD fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd.defined())
        throw MacGatewayInfo::route_gateway_error("GDG: socket #1 failed");

    const timeval timeout{reply_timeout_seconds, 0};
    // The port id stays 0, so bind lets the kernel choose one. getsockname then reads it back into
    // `local`, because parse_reply is given it below along with each message.
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    socklen_t local_len = sizeof local;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
        ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &local_len) != 0)
        return std::nullopt;

    // Port id 0 as the destination addresses the kernel itself.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    const ssize_t sent = ::sendto(fd.get(), request.data(), request.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    if (sent != static_cast<ssize_t>(request.size()))
        return std::nullopt;

    std::vector<std::uint8_t> buf(reply_buffer_size);
    for (;;) {
        const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
        // A signal only interrupts the wait, so it is taken up again. An expired timeout also
        // returns -1, but with another errno, and ends the query below.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        const auto reply =
            netlink_route::parse_reply(ConstBuffer(buf.data(), static_cast<std::size_t>(n), true), local.nl_pid);
        switch (reply.kind) {
        // This message was not the answer, so the next one is read; the receive timeout applies to
        // each recv anew.
        case netlink_route::Reply::none:
            continue;
        case netlink_route::Reply::failed:
            return std::nullopt;
        case netlink_route::Reply::route:
            return reply;
        }
    }
}

bool all_zero(const IP::Addr& a)
{
    return a == IP::Addr(IPv4::Addr()) || a == IP::Addr(IPv6::Addr());
}

}  // namespace

MacGatewayInfo::MacGatewayInfo(const IP::Addr& dest) : MacGatewayInfo([&] {
    RouteAnswer answer;
    if (const auto reply = query_route(dest)) {
        // A route without an IP gateway reaches the destination on its own link: the routing socket
        // reports that as a link-level gateway.
        answer.has_gateway = true;
        answer.gateway = reply->gateway;
        char name[IF_NAMESIZE] = {};
        // Interface indexes start at 1, so 0 means that the route named none. If the name lookup
        // fails, the interface stays empty and only the gateway is kept.
        if (reply->oif != 0 && ::if_indextoname(reply->oif, name) != nullptr)
            answer.iface = name;
    }
    return answer;
}())
{
}

MacGatewayInfo::MacGatewayInfo(const RouteAnswer& answer)
{
    if (!answer.has_gateway)
        return;
    gateway = answer.gateway;
    // An on-link route has no gateway address to report, but its interface is still worth filling
    // in below.
    if (gateway.version() != IP::Addr::UNSPEC && !all_zero(gateway))
        flags |= ADDR_DEFINED;
    // A name as long as the array would leave no room for the terminating zero, so it counts as
    // unknown.
    if (answer.iface.empty() || answer.iface.size() >= sizeof iface)
        return;
    std::memcpy(iface, answer.iface.data(), answer.iface.size());
    flags |= IFACE_DEFINED;

    if (gateway.version() == IP::Addr::V4) {
        ifreq req{};
        std::memcpy(req.ifr_name, iface, sizeof iface);
        req.ifr_addr.sa_family = AF_INET;
        // The socket only serves as a handle for the ioctl; nothing is sent through it.
        ScopedFD fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!fd.defined())
            throw route_gateway_error("GDG: socket #2 failed");
        if (::ioctl(fd.get(), SIOCGIFNETMASK, &req) != 0)
            throw route_gateway_error("GDG: ioctl SIOCGIFNETMASK failed");
        if (req.ifr_netmask.sa_family == AF_INET) {
            sockaddr_in sin;
            std::memcpy(&sin, &req.ifr_netmask, sizeof sin);
            netmask = IP::Addr(IPv4::Addr::from_uint32(ntohl(sin.sin_addr.s_addr)));
        }
        flags |= NETMASK_DEFINED;
    }

    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        // errno is saved first, since building the message could change it.
        const int e = errno;
        throw route_gateway_error("GDG: getifaddrs failed errno: " + std::to_string(e) + " msg: " + std::strerror(e));
    }
    // Nothing in this loop throws, so the list is always freed after it; keep it that way when
    // adding steps.
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // An interface has one entry per address, and only the AF_PACKET one carries the hardware
        // address. Entries without an address have a null pointer.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_PACKET ||
            std::strncmp(i->ifa_name, iface, sizeof iface) != 0)
            continue;
        sockaddr_ll ll;
        std::memcpy(&ll, i->ifa_addr, sizeof ll);
        // A shorter address, such as the empty one of a tun device, would not fill hwaddr.
        if (ll.sll_halen < hwaddr.size())
            continue;
        // Loopback and other links without hardware report zeros: that is no address.
        if (std::all_of(ll.sll_addr, ll.sll_addr + hwaddr.size(), [](unsigned char b) { return b == 0; }))
            continue;
        std::copy(ll.sll_addr, ll.sll_addr + hwaddr.size(), hwaddr.begin());
        flags |= HWADDR_DEFINED;
    }
    ::freeifaddrs(list);
}

}  // namespace corvane
