#pragma once
// What stands between a carried destination and the tunnel's table, found in the kernel's own order.
// The kernel tries the rules of a family as it lists them (by priority, a rule of equal priority after
// those already there) until one decides: a lookup whose table holds a route for the packet, or a rule
// that refuses it. A `goto` jumps to the first rule of its target priority, passing over those between.
// So a rule listed before the tunnel's own rule, of a lower priority or of the same one, that looks up
// another table takes what that table routes elsewhere than into the tunnel's device (a unicast route
// through another device) of what the tunnel carries; a goto listed before it that jumps past the
// tunnel's rules takes what the lookups after its target take; and the local table, looked up by rule
// 0 before everything, takes what it routes but for the kernel's own routes of the host's addresses
// (local, broadcast and anycast ones, which deliver to the host and send nothing elsewhere). Where the
// tunnel's rule is missing (removed behind the host's back) the rules up to its guard's count.
//
// Such a rule or route is another program's (a network manager's, an operator's): the host does not
// remove it, but it says which rule takes what. The kernel's own answer to where a packet goes
// (route_netlink.hpp) checks this reading of the rules where it matters.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/ne/ip_settings.hpp"
#include "platform/ne/route.hpp"

namespace platform::ne {

// The tables that the rules ahead of the tunnel's look up (the local one too), and those that the
// rules after the target of a goto ahead look up, but for the tunnel's own tables: the tables whose
// routes decide what the rules ahead take.
std::set<unsigned> tablesAhead(const std::vector<Rule>& rules, const IpTarget& target);

// The rules of `rules` (one family's, as the kernel lists them) ahead of the tunnel of `target` that
// take some of `carried` (the family's routes of the settings; those into the device count) by a route
// of `tables` (the routes of each table of tablesAhead). Each says what it takes as the most specific
// prefix in which the rule's destination, the route and the carried destination meet.
std::vector<RuleAhead> rulesAhead(const std::vector<Rule>& rules, const std::map<unsigned, std::vector<Route>>& tables,
                                  const IpTarget& target, const std::vector<Route>& carried);

// Where the tunnel's rule stands among `rules`: its index, or the guard's where it is missing, or the
// number of rules of priorities up to the guard's where both are.
std::size_t tunnelRuleIndex(const std::vector<Rule>& rules, const IpTarget& target);

}  // namespace platform::ne
