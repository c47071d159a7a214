// Feeds arbitrary bytes to the rtnetlink reply reader as one datagram received on the lookup's socket
// (port id 777). No input may read outside the datagram; only a route answer carries a gateway or an
// interface, and a link-local gateway carries the interface as its scope.
#include <cstdint>
#include <cstdlib>

#include "core/corvane/tun/netlink_route.hpp"
#include "fuzz/require.hpp"

using fuzz::require;

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto reply = netlink_route::parse_reply(ConstBuffer(data, size, true), 777);
    if (reply.kind != netlink_route::Reply::route)
        require(reply.gateway.version() == IP::Addr::UNSPEC && reply.oif == 0);
    if (reply.gateway.version() == IP::Addr::V6) {
        unsigned char b[16];
        reply.gateway.to_ipv6().to_bytes(b);
        const bool link_local = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
        require(reply.gateway.to_ipv6().scope_id() == (link_local ? reply.oif : 0));
    }
    return 0;
}
