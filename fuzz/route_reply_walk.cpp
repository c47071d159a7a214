// Feeds arbitrary bytes to the routing-socket reply codec as one message read from the socket: the own-
// reply test, the walk over its socket addresses and the hardware address of a link-level address. No
// input may read outside the bytes; an answer names an interface of 1 to 15 bytes only together with a
// gateway.
#include <cstdint>
#include <cstdlib>

#include "core/corvane/tun/darwin_route_message.hpp"
#include "fuzz/require.hpp"

using fuzz::require;

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const ConstBuffer msg(data, size, true);
    (void)darwin_route::is_own_reply(msg, 4242);
    const RouteAnswer answer = darwin_route::parse_reply(msg);
    require(answer.iface.size() <= 15);
    require(answer.has_gateway || (answer.iface.empty() && answer.gateway.version() == IP::Addr::UNSPEC));
    (void)answer.gateway.to_string();
    if (const auto hw = darwin_route::link_hwaddr(msg))
        require(size >= 14);
    return 0;
}
