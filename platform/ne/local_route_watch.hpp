#pragma once
// Waits until the IPv6 addresses just given to the tunnel device take packets for local sockets.
// The kernel lists a new IPv6 address at once, even without duplicate detection, but inserts the local
// route that delivers packets to it later, from a work queue of its own that every network namespace
// of the machine shares; until then a packet the tunnel writes for that address is routed back out of
// the device and dropped. Settings count as applied only once their addresses are reachable, so the
// first packets from the server are not lost.

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

namespace platform::ne {

using Ipv6Bytes = std::array<std::uint8_t, 16>;

class LocalRouteWatch {
public:
    // Subscribes to the kernel's IPv6 route events. Open it before the addresses are added, so that
    // no insertion of their routes can pass unseen.
    LocalRouteWatch();
    ~LocalRouteWatch();
    LocalRouteWatch(const LocalRouteWatch&) = delete;
    LocalRouteWatch& operator=(const LocalRouteWatch&) = delete;

    // Blocks until a lookup of each of `addresses` ends in a local route (true) or `deadline` passes,
    // the kernel cannot be asked, or the subscription failed (false). Any thread.
    bool waitUntilLocal(const std::vector<Ipv6Bytes>& addresses, std::chrono::steady_clock::time_point deadline);

private:
    // Whether a packet to `address` is delivered locally now; `failed` is set when the kernel could
    // not be asked or gave no readable answer before `deadline`.
    bool isLocal(const Ipv6Bytes& address, std::chrono::steady_clock::time_point deadline, bool& failed);

    int events_ = -1;
    int queries_ = -1;
    std::uint32_t sequence_ = 0;
};

}  // namespace platform::ne
