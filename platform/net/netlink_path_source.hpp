#pragma once
// The real path source: rtnetlink. A watch subscribes to link and route events (of which the kernel
// queues only default routes') and, after each burst of them that holds a link's event or a default
// route's (or that the socket could not keep whole), asks the kernel for its routes; the path is
// satisfied while a usable default route (unicast, not on a link that is down) exists in any table
// but the local one, and changes whenever the set of such routes changes.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/path_monitor.hpp"

namespace platform::net {

// One usable default route.
struct DefaultRoute {
    int family = 0;
    unsigned table = 0;
    unsigned interfaceIndex = 0;
    std::string gateway;  // the gateway's bytes, empty for a route through a device
    auto operator<=>(const DefaultRoute&) const = default;
};

// The default routes in a route dump (the bytes of one or more netlink replies), sorted; nullopt when
// the bytes are malformed or carry an error. `done` is set once the dump's end was seen.
std::optional<std::vector<DefaultRoute>> parseRouteDump(const std::uint8_t* bytes, std::size_t size, std::uint32_t sequence,
                                                        bool& done);

class NetlinkPathSource : public PathSource {
public:
    std::shared_ptr<PathWatch> watch(std::function<void(PathStatus)> changed) override;
};

}  // namespace platform::net
