#pragma once
// What the kernel does to a tunnel behind the host's back, as it happens: the device removed (an
// operator's `ip link del`), its link going down (which takes every route through it and its IPv6
// addresses), an address of it removed, a route of its tables removed, added or replaced, a rule of
// them, a rule ahead of them come or gone. A network manager, a script or an operator can do any of it,
// and a tunnel whose routes went, or were replaced by routes elsewhere, lets what it carried leave
// around it. An rtnetlink socket subscribed to link, address, route and rule events is read on the
// platform's io loop, which only reads and hands on: each batch of events that holds such a change calls
// `changed`, which must only queue work (the host reads back what the device holds, on "ne.settings").
//
// The host's own changes cost no look: the watch is told what the host expects its device and tables
// to hold (ExpectedRouting), and an event that agrees with it (a route the host adds, one it removes
// that the settings no longer have) is passed over. A batch the socket could not keep (its buffer
// overran) counts as a change, since it may have held one. Only the kernel's messages count: another
// process may send to the socket too.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/ne/ip_settings.hpp"

namespace platform::ne {

// What the host expects the device with interface index `index` and the tables of `target` to hold
// (IpSettings::setExpectation), and whether netlink messages depart from it. Any thread.
class ExpectedRouting {
public:
    ExpectedRouting(unsigned index, IpTarget target) : index_(index), target_(std::move(target)) {}

    // What the host has the kernel hold (null: nothing of the settings), and the tables that rules
    // ahead of the tunnel's look up, a route of which coming or going is a change.
    void expect(const IpState* state, std::set<unsigned> aheadTables = {});
    // Whether the netlink messages in `bytes` tell of a change to look at: the device removed or down,
    // an expected address or route removed, a route of the tables added that is not expected, a rule
    // of the tables removed or added unlike the expected ones, a rule ahead of the tunnel's come or gone.
    // Malformed messages end the reading (what came before them counts).
    bool holdsChange(const std::uint8_t* bytes, std::size_t size) const;

private:
    const unsigned index_;
    const IpTarget target_;
    mutable std::mutex mutex_;
    std::set<std::string> routes_;     // "4 <table> <type> <destination> <oif> <metric>"
    std::set<std::string> addresses_;  // "4 10.8.0.2"
    std::set<std::string> rules_;      // "4 <table> <priority>"
    std::set<unsigned> aheadTables_;
};

class TunDeviceWatch {
public:
    // Watches the device and the routing of `expected` against it; null when
    // the kernel gives no socket (logged).
    static std::shared_ptr<TunDeviceWatch> open(std::shared_ptr<const ExpectedRouting> expected, std::function<void()> changed);
    virtual ~TunDeviceWatch() = default;
    // Once this returns, `changed` is not called again and runs nowhere. Any thread but `changed`'s own.
    virtual void cancel() = 0;
};

}  // namespace platform::ne
