#pragma once
// Rules ahead of the tunnel's: a rule of a lower priority than the tunnel's that looks up another table
// takes what it matches before the tunnel's table is looked at. Where that table routes some of what
// the tunnel carries (a unicast route elsewhere than into the tunnel's device), that part leaves by it,
// around the tunnel. Such a rule is another program's (a network manager's, an operator's): the host
// does not remove it, but it says which rule takes what.

#include <json/json.h>

#include <set>
#include <string>
#include <vector>

#include "platform/ne/ip_settings.hpp"

namespace platform::ne {

// The rules of `rules` (`ip -j rule show` of one family) ahead of the tunnel of `target` that take
// some of `carried` (the family's routes into the tunnel's device) by a route of `routes` (`ip -j route
// show table all` of the family). Each says what it takes as the most specific prefix in which the
// rule's destination, the route and the carried destination meet.
std::vector<RuleAhead> rulesAhead(const Json::Value& rules, const Json::Value& routes, bool six, const IpTarget& target,
                                  const std::vector<IpFamilyState::Route>& carried);

// The tables that the rules of `rules` ahead of the tunnel's look up, by number, but for the local
// one (the host's own addresses, which send nothing elsewhere) and those named otherwise than by
// number or as "main" or "default".
std::set<unsigned> tablesAhead(const Json::Value& rules, const IpTarget& target);

// A rule as `ip rule` writes it: "pref 100 to 10.77.0.0/16 lookup main".
std::string ruleText(const Json::Value& rule);

}  // namespace platform::ne
