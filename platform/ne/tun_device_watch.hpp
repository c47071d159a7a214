#pragma once
// What the kernel takes from a tunnel behind the host's back, as it happens: the device itself (an
// operator's `ip link del`), its link going down (which takes every route through it and its IPv6
// addresses), an address, a route of its tables, a rule of them. A network manager, a script or an
// operator can do any of it, and a tunnel whose routes went lets what it carried leave by the main
// table. An rtnetlink socket subscribed to link, address, route and rule events is read on the
// platform's io loop, which only reads and hands on: each batch of events that holds such a loss calls
// `lost`, which must only queue work (the host reads back what the device holds, on "ne.settings").
// Events from the host's own changes count too (a route an update removes): the read-back then finds
// the device as its settings have it. A batch the socket could not keep (its buffer overran) counts as
// a loss, since it may have held one.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace platform::ne {

// Whether the netlink messages in `bytes` tell of a loss for the device with interface index `index`
// and the routing tables `tables`: the device removed or down, an address of it removed, a route or a
// rule of the tables removed. Malformed messages end the reading (what came before them counts).
bool holdsLoss(const std::uint8_t* bytes, std::size_t size, unsigned index, const std::vector<unsigned>& tables);

class TunDeviceWatch {
public:
    // Watches the device with interface index `index` and the routing tables `tables`; null when the
    // kernel gives no socket (logged).
    static std::shared_ptr<TunDeviceWatch> open(unsigned index, std::vector<unsigned> tables, std::function<void()> lost);
    virtual ~TunDeviceWatch() = default;
    // Once this returns, `lost` is not called again and runs nowhere. Any thread but `lost`'s own.
    virtual void cancel() = 0;
};

}  // namespace platform::ne
