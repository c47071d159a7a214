#pragma once
// What the kernel does to a tunnel behind the host's back, as it happens: the device removed (an
// operator's `ip link del`), its link going down (which takes every route through it and its IPv6
// addresses), an address of it removed, a route of its tables removed, added or replaced, a rule of
// them, a rule that the kernel tries before its guard's come or gone, a route of a table that such a
// rule looks up come or gone (the local table's among them, whatever its type and whoever it says put
// it there, but for the kernel's own routes of the tunnel's own addresses and those within IPv6's
// link-local and multicast addresses: a route that claims to be the kernel's for an address the host
// does not hold takes what it names, and only a look, which reads the host's addresses, can tell). A
// network manager, a script or an operator can do any of it, and a tunnel whose routes went, or were
// replaced by routes elsewhere, lets what it carried leave around it. An rtnetlink
// socket subscribed to link, address, route and rule events is read on the platform's io loop, which
// only reads and hands on: each batch of events that holds such a change calls `changed`, which must
// only queue work (the host reads back what the device holds, on "ne.settings").
//
// The host's own changes cost no look: the watch is told what the host expects its device and tables
// to hold (ExpectedRouting), and an event that agrees with it (a route the host adds, one it removes
// that the settings no longer have) is passed over. A route's event of another table never reaches
// the watch: the socket's filter (platform/net/route_event_filter.hpp) keeps only those of the tables
// it reads, so a host that churns thousands of routes elsewhere wakes it for none of them; without a
// filter (the kernel took none) each is read no further than its table. A batch the socket could not
// keep (its buffer overran), or a datagram too large for the watch's buffer, counts as one change:
// the host's look that follows reads the kernel afresh, and the overruns until it runs count as that
// same one. For the same reason, after a change the watch reads nothing until the host's look begins
// (lookBegins), which passes over what came meanwhile: a churn of a table a rule ahead looks up, of
// thousands of routes a second, costs it a read of what its socket holds per look, not a read per
// route, and what the socket has no room for the kernel drops at its sender's cost. The events of a
// table ahead are read no further than their table. Only the kernel's messages count: another process
// may send to the socket too.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/ne/ip_settings.hpp"

namespace platform::ne {

// What the host expects the device with interface index `index` and the tables of `target` to hold
// (IpSettings::setExpectation), and whether netlink messages depart from it. Any thread.
class ExpectedRouting {
public:
    ExpectedRouting(unsigned index, IpTarget target) : index_(index), target_(std::move(target)) {}

    // What the host has the kernel hold (null: nothing of the settings), and the tables that rules
    // ahead of the tunnel's look up, a route of which coming or going is a change. Where this changes
    // the tables read, the watch reads them before it returns. One thread at a time.
    void expect(const IpState* state, std::set<unsigned> aheadTables = {});
    // The tables whose routes' events are read: the tunnel's two, the local table (looked up before
    // every rule) and those that rules ahead of the tunnel's look up.
    std::set<unsigned> readTables() const;
    // `read` is called with readTables() at once and again within each expect() that changes them,
    // after holdsChange() takes their events: a look that follows relies on a watch that reads them.
    // Replaces the one before.
    void onReadTables(std::function<void(const std::set<unsigned>&)> read);
    // Whether the netlink messages in `bytes` tell of a change to look at: the device removed or down,
    // an expected address or route removed, a route of the tables added that is not expected, a rule
    // of the tables removed or added unlike the expected ones, a rule ahead of the tunnel's come or gone.
    // Malformed messages end the reading (what came before them counts).
    bool holdsChange(const std::uint8_t* bytes, std::size_t size) const;

private:
    const unsigned index_;
    const IpTarget target_;
    mutable std::mutex mutex_;
    // A route by its family, its table and its whole key (route.hpp), as the settings hold it.
    using RouteKey = std::tuple<int, unsigned, Route>;
    std::set<RouteKey> routes_;
    std::set<std::pair<int, std::string>> addresses_;        // family, address
    std::vector<IpPrefix> ownAddresses_;                     // the same, each with its prefix's length
    std::set<std::tuple<int, unsigned, unsigned>> rules_;    // family, table, priority
    std::set<unsigned> aheadTables_;
    // Held while the tables read are told, so that they are told in the order they changed.
    std::mutex readMutex_;
    std::set<unsigned> readTables_;
    std::function<void(const std::set<unsigned>&)> read_;
};

class TunDeviceWatch {
public:
    // Watches the device and the routing of `expected` against it, reading the route events of the
    // tables it names as they change; null when the kernel gives no socket (logged).
    static std::shared_ptr<TunDeviceWatch> open(std::shared_ptr<ExpectedRouting> expected, std::function<void()> changed);
    virtual ~TunDeviceWatch() = default;
    // Once this returns, `changed` is not called again and runs nowhere. Any thread but `changed`'s own.
    virtual void cancel() = 0;
    // Called by the thread about to read the kernel for a look, before it reads: what the watch holds
    // unread since it last called `changed` came before the look, which covers it, and is passed over;
    // the watch reads on from here. Any thread but `changed`'s own.
    virtual void lookBegins() = 0;
};

}  // namespace platform::ne
