#pragma once
// A route and a routing rule as the kernel holds them: the one form in which the host reads them back
// (route_netlink.hpp parses them from rtnetlink), compares them with what its settings put in, removes
// them, and tells people about them. A route is keyed as the kernel keys it within the table of a
// family it is listed in: destination, source prefix, tos, metric, type, and where it sends (one next
// hop, several, or a nexthop object). Two routes that differ in any of these are two routes: the
// kernel holds both, and removing one must name it whole. Text is rendered from these objects, for
// `ip -batch` and for people, and never parsed back.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace platform::ne {

// An address prefix of either family, as the host's objects write it ("10.8.0.0/24", "2000::/3"; a
// single address is its full length).
struct IpPrefix {
    int family = 0;  // AF_INET or AF_INET6
    std::array<std::uint8_t, 16> bytes{};
    int length = 0;
    std::string text;

    // Nullopt for anything but an address, with or without a length its family can hold.
    static std::optional<IpPrefix> parse(const std::string& text);
    // Whether `address` (of the prefix's family) lies in it.
    bool contains(const std::array<std::uint8_t, 16>& address) const;
    // Whether the two share an address: the shorter holds the longer.
    bool overlaps(const IpPrefix& other) const;
};

// One next hop of a route of several.
struct NextHop {
    std::string device;   // "" the tunnel's device
    std::string gateway;  // as inet_ntop writes it, "" none
    unsigned weight = 1;
    auto key() const { return std::tie(device, gateway, weight); }
    bool operator==(const NextHop& o) const { return key() == o.key(); }
    bool operator<(const NextHop& o) const { return key() < o.key(); }
};

struct Route {
    Route() = default;
    Route(std::string destination_, std::string type_, std::string device_ = {}, std::string gateway_ = {},
          unsigned metric_ = 0)
        : destination(std::move(destination_)), type(std::move(type_)), device(std::move(device_)),
          gateway(std::move(gateway_)), metric(metric_)
    {
    }

    std::string destination;  // "network/length", as inet_ntop writes the network
    // "" (unicast), or the kernel's name of another type: "throw", "unreachable", "blackhole",
    // "prohibit", "local", "broadcast", "anycast", "multicast", "nat", "xresolve".
    std::string type;
    // Where a route sends: the settings' own routes have none of these ("" is the tunnel's device).
    std::string device;
    std::string gateway;
    unsigned metric = 0;      // 0: the family's default (IPv6's 1024 reads as 0)
    std::string source;       // an IPv6 route's source prefix ("from"), "network/length"; "" any
    unsigned tos = 0;         // an IPv4 route's type of service; 0 any
    unsigned nexthopId = 0;   // a nexthop object: where the route sends is the object's
    std::vector<NextHop> nexthops;  // several next hops (then no device or gateway of its own)
    // What the route gives the packets it sends: the source address a new flow takes ("src"), and its
    // metrics as `ip` writes them ("mtu lock 600 advmss 500"); "" none. The settings' own routes have
    // neither, so that a flow into the tunnel takes the tunnel's address and the device's MTU.
    std::string preferredSource;
    std::string metrics;
    // Who put it there (RTPROT_*: the kernel's own routes of the host's addresses say "kernel"). Not
    // part of what the route is: compared by nothing.
    unsigned protocol = 0;

    // Every field the kernel keys a route by within its table, where it sends, and what it gives the
    // packets it sends.
    auto key() const
    {
        return std::tie(destination, source, tos, metric, type, device, gateway, nexthopId, nexthops, preferredSource, metrics);
    }
    bool operator==(const Route& o) const { return key() == o.key(); }
    bool operator<(const Route& o) const { return key() < o.key(); }

    // Into the tunnel's device alone: a unicast route of the settings.
    bool intoDevice() const { return type.empty() && device.empty() && gateway.empty() && nexthopId == 0 && nexthops.empty(); }
};

// The route as `ip route` takes it, for `table` (0: none named), `tunnelDevice` standing for "":
// "throw 10.0.0.0/8 table 1000", "2000::/3 from 2001:db8::/64 via fe80::1 dev eth0 metric 5 table 1000".
std::string routeText(const Route& route, const std::string& tunnelDevice, unsigned table = 0);
// What `ip route del` needs to name `route` in its table: its key, and its nexthop object or its one
// gateway, but no device (where several routes share the key, the kernel removes the first; a mend
// reads back and goes again).
std::string routeRemovalText(const Route& route, unsigned table);

// A routing rule as the kernel lists it: what it matches and what it does.
struct Rule {
    int family = 0;
    unsigned priority = 0;
    unsigned table = 0;        // a lookup's table
    unsigned action = 0;       // FR_ACT_*
    unsigned gotoTarget = 0;   // a goto's priority
    bool invert = false;       // "not": matches what the selectors do not
    std::string source;        // "network/length", "" any
    std::string destination;   // "network/length", "" any
    unsigned tos = 0;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> fwmark;  // mark, mask
    std::string inputDevice;
    std::string outputDevice;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> uids;    // first, last
    unsigned ipProtocol = 0;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> sourcePorts;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> destinationPorts;
    // A port's mask (a port matches where it equals the range's first in the mask's bits); 0 none,
    // 0xffff the port alone (later kernels list a rule of one port with it).
    std::uint16_t sourcePortMask = 0;
    std::uint16_t destinationPortMask = 0;
    std::optional<std::pair<std::uint8_t, std::uint8_t>> dscp;         // value, mask (0x3f: the value alone)
    std::optional<std::pair<std::uint32_t, std::uint32_t>> flowLabel;  // IPv6's; label, mask
    int suppressPrefixLength = -1;  // a lookup passes over routes of this length or shorter; -1 none
    int suppressInterfaceGroup = -1;
    bool l3mdev = false;
    std::vector<std::uint16_t> unknown;  // attributes the host does not know, by type: they select too

    // A lookup of `number` that matches every packet, as the tunnel's own rules do: judged by the
    // attributes the host knows (a later kernel may list a rule with more).
    bool looksUpAll(unsigned number) const;
    bool isLookup() const;
    bool isGoto() const;
    // blackhole, unreachable or prohibit: what it matches is refused.
    bool refuses() const;
    // Whether it selects packets by more than their destination (source, tos, DSCP, mark, devices,
    // user, protocol, ports, flow label, an attribute the host does not know).
    bool selectsBeyondDestination() const;
    // Whether it selects by something the host cannot make a packet of to ask the kernel about, nor
    // weigh (a flow label, an attribute it does not know): judged as taking some packets of what it
    // may take.
    bool selectsUnweighed() const;
};

// A rule as `ip rule` writes it, without "from all": "pref 100 to 10.77.0.0/16 lookup main".
std::string ruleText(const Rule& rule);
// A table by the name `ip` gives it: "main", "local", "default", else its number.
std::string tableName(unsigned table);

}  // namespace platform::ne
