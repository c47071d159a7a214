#pragma once
// What stands between a carried destination and the tunnel's table, found in the kernel's own order.
// The kernel tries the rules of a family as it lists them (by priority, a rule of equal priority after
// those already there) until one decides: a lookup whose table holds a route for the packet, or a rule
// that refuses it. A `goto` jumps to the first rule of its target priority, passing over those between.
// So a rule listed before the tunnel's own rule, of a lower priority or of the same one, that looks up
// another table takes what that table routes elsewhere than into the tunnel's device of what the
// tunnel carries, and refuses what it refuses there; a rule that refuses refuses what it matches; a
// goto listed before it that jumps past the tunnel's rules takes what the lookups after its target
// take, and one that reaches the guard's rule refuses what the guard refuses (what the tunnel
// carries); and the local table, looked up by rule 0 before everything, takes what any route of it
// takes (whatever its type: an anycast or multicast route sends through its device, a local one
// delivers to this host rather than through the tunnel), but for the kernel's own routes of the host's
// addresses: each such route is named by itself, for whoever removes it. An inverted ("not") rule of
// a destination alone takes what lies outside it; one of other selectors, whose complement the host
// does not weigh, is taken to match any packet of some kind, and said so (RuleAhead::unweighed).
// Where the tunnel's rule is missing (removed behind the host's back) the rules up to its guard's count.
//
// The rules between the tunnel's rule and its guard's are weighed alike: they take what the tunnel's
// table does not answer (as while the host puts back a route of it) before the guard refuses it.
//
// Such a rule or route is another program's (a network manager's, an operator's): the host does not
// remove it, but it says which rule takes what. The kernel's own answer to where a packet goes
// (route_netlink.hpp) checks this reading of the rules where it matters.
//
// A look weighs each route of a table once, as the kernel lists it, against what the tunnel carries
// (found by the carried prefixes that hold it or that it holds, not by trying each): a table of
// hundreds of thousands of routes costs one pass over it, and only what a rule is found to take is
// kept, a few prefixes of it named and the rest counted.

#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/ne/ip_settings.hpp"
#include "platform/ne/route.hpp"

namespace platform::ne {

// Whether `route` of the local table is the kernel's own for one of the host's `addresses` (each an
// address with the length of its prefix), which delivers to the host or to a link's group and sends
// nothing the tunnel carries elsewhere: put there by the kernel (protocol "kernel"), a local route of
// one of the addresses (or, where the route names the address as its source, of its prefix, as on the
// loopback device), a broadcast route within one's subnet from it, the subnet-router anycast route of
// an IPv6 one's prefix, or the multicast route ff00::/8 that the kernel gives each IPv6 device.
bool kernelsOwnLocalRoute(const Route& route, const std::vector<IpPrefix>& addresses);

// One family's rules (as the kernel lists them) weighed against what the tunnel of `target` carries
// (`carried`: the family's routes of the settings; those into the device count), the routes of the
// tables that decide handed in one by one as a dump reads them. `rules` and `target` are kept by
// reference: they outlive the walk.
class AheadWalk {
public:
    // `addresses`: the host's own, for the kernel's own routes of the local table.
    AheadWalk(const std::vector<Rule>& rules, const IpTarget& target, const std::vector<Route>& carried,
              std::vector<IpPrefix> addresses = {});
    ~AheadWalk();
    AheadWalk(const AheadWalk&) = delete;
    AheadWalk& operator=(const AheadWalk&) = delete;

    // The tables whose routes decide what the rules take: those that the rules ahead of the tunnel's
    // and between it and its guard's look up (the local one among them), and those that the rules
    // after a goto's target look up; not the tunnel's own two.
    const std::set<unsigned>& tables() const;
    // Whether the tunnel carries anything of the family into its device: else no rule takes anything
    // of it, and the tables need no reading.
    bool carries() const;
    // Weighs one route of `table`.
    void route(unsigned table, const Route& route);
    // Once every table was read: the rules that take or refuse some of what the tunnel carries, in the
    // kernel's order, each saying it as the most specific prefixes in which the rule's destination,
    // the route and the carried destination meet.
    std::vector<RuleAhead> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The tables of AheadWalk::tables() for `rules`.
std::set<unsigned> tablesAhead(const std::vector<Rule>& rules, const IpTarget& target);

// AheadWalk over `tables` (the routes of each table of tablesAhead).
std::vector<RuleAhead> rulesAhead(const std::vector<Rule>& rules, const std::map<unsigned, std::vector<Route>>& tables,
                                  const IpTarget& target, const std::vector<Route>& carried,
                                  const std::vector<IpPrefix>& addresses = {});

// Where the tunnel's rule stands among `rules`: its index, or the guard's where it is missing, or the
// number of rules of priorities up to the guard's where both are.
std::size_t tunnelRuleIndex(const std::vector<Rule>& rules, const IpTarget& target);

}  // namespace platform::ne
