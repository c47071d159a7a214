#pragma once
// What the kernel holds for a tunnel, read back over rtnetlink (route_netlink.hpp): after a change that
// failed, the host checks that its undoing left the device as the settings before it had it, rather
// than trusting a forced run of the reverse commands (which says nothing of what failed), and mends
// what differs; between changes it checks what was done to the device behind its back.
//
// A look reads what the tunnel needs and no more: the device's link and its addresses, each family's
// rules (few, read whole in the kernel's order), the routes of the tunnel's table and its guard's, and,
// to weigh the rules ahead of the tunnel's, the tables those look up and the local one, each dump
// filtered by its table in the kernel and weighed route by route as it is read, never kept whole. A
// table that does not exist (every IPv6 table of a tunnel without IPv6) reads as empty. A host with
// hundreds of thousands of routes in other tables costs a look nothing of them; in a table a rule
// ahead looks up, one pass over them.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.hpp"
#include "platform/ne/ip_settings.hpp"

namespace platform::ne {

// What the device of `target` and its tables hold now, in the terms of IpState: the MTU, whether the
// link is up, each family's addresses (without the link-local IPv6 ones, which the kernel gives every
// device), the routes of the tunnel's table and of its guard by their whole key (the tunnel's device
// read as none) and whether the family's rules send every lookup through them. Nullopt, with `error`
// saying why, when the kernel cannot tell. Given `carried` (the settings in force), `ahead` receives
// the rules ahead of the tunnel's (and between it and its guard's) that take some of what it carries
// and the tables they look up (rules_ahead.hpp); its `beforeTables`, where set, is told each family's
// tables before their routes are read. Each attempt reads over a socket of its own: a dump abandoned
// halfway leaves the kernel busy with it on that socket.
std::optional<IpState> readIpState(const IpTarget& target, foundation::Error& error, const IpState* carried = nullptr,
                                   RoutingAhead* ahead = nullptr);

// Where a packet to an address of what a tunnel carries went, by the kernel's own lookup.
struct PacketPath {
    int family = 0;
    std::string address;  // the address asked for, as inet_ntop writes it
    bool intoDevice = false;
    bool refused = false;
    unsigned table = 0;  // the table that answered (a refusal names none)
    // Where it went otherwise: "leaves by table main via 192.0.2.1 dev eth0", "is refused (Network is
    // unreachable)", "is delivered to this host by table local".
    std::string elsewhere;
    // Asked as a packet that the rule of this index of those handed in takes (its selectors), to an
    // address of what it takes; else a packet of every kind to an address of a carried route.
    std::optional<std::size_t> asRule;
};

// Where the kernel sends packets of what `state` carries into its device (both families), all in one
// batch of lookups: a packet of every kind to an address of each route into the device (its first, or
// the first after it that is neither the host's own nor taken by a more specific route of the
// tunnel's table; of a family with more such routes than a look asks about, a fixed spread of them),
// and, for each rule of `ahead` but those between the tunnel's rule and its guard's, a packet as the
// rule takes it (its user, mark, protocol, ports, tos, and a source of the host's that it selects) to
// an address of each prefix of its probes. Nullopt, with `error`, where the kernel could not be asked.
std::optional<std::vector<PacketPath>> wherePacketsGo(const IpTarget& target, const IpState& state, const std::vector<RuleAhead>& ahead,
                                                      foundation::Error& error);

// The host's reads of the kernel, a seam for tests: the kernel's own unless one is injected.
class RoutingReader {
public:
    virtual ~RoutingReader() = default;
    virtual std::optional<IpState> read(const IpTarget& target, foundation::Error& error, const IpState* carried,
                                        RoutingAhead* ahead) = 0;
    virtual std::optional<std::vector<PacketPath>> paths(const IpTarget& target, const IpState& state,
                                                         const std::vector<RuleAhead>& ahead, foundation::Error& error) = 0;
};
std::shared_ptr<RoutingReader> kernelRoutingReader();

// Whether `a` and `b` hold the same: the MTU, the link's state, and each family's rules, addresses and
// routes whatever their order.
bool sameIpState(const IpState& a, const IpState& b);

}  // namespace platform::ne
