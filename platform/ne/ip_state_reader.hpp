#pragma once
// What the kernel holds for a tunnel, read back with `ip -j`: after a change that failed, the host checks
// that its undoing left the device as the settings before it had it, rather than trusting a forced run
// of the reverse commands (which says nothing of what failed), and mends what differs; between changes
// it checks what was done to the device behind its back.
//
// One look runs `ip` once per family, reading the device's link, the family's addresses of it, its
// routes of every table at once (a table that holds no route, as every IPv6 table of a tunnel without
// IPv6, is no failure: it reads as empty) and its rules.

#include <json/json.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.hpp"
#include "platform/ne/ip_settings.hpp"

namespace platform::ne {

// What `ip -j ARGS` prints, parsed; nullopt when it cannot run, fails, or prints no JSON array (no
// output at all reads as an empty array).
std::optional<Json::Value> ipJson(std::vector<std::string> args);

// What the device of `target` and its tables hold now, in the terms of IpState: the MTU, whether the
// link is up, each family's addresses (without the link-local IPv6 ones, which the kernel gives every
// device), the routes of the tunnel's table and of its guard by their whole key ("default" read as the
// whole family's prefix, a host route with its full prefix length, the tunnel's device as none) and
// whether the family's rules send every lookup through them. Nullopt, with `error` saying why, when `ip`
// cannot tell. Given `carried` (the settings in force), `ahead` receives the rules ahead of the
// tunnel's that take some of what it carries and the tables rules ahead look up (rules_ahead.hpp).
std::optional<IpState> readIpState(const IpTarget& target, foundation::Error& error, const IpState* carried = nullptr,
                                   RoutingAhead* ahead = nullptr);

// Whether `a` and `b` hold the same: the MTU, the link's state, and each family's rules, addresses and
// routes whatever their order.
bool sameIpState(const IpState& a, const IpState& b);

}  // namespace platform::ne
