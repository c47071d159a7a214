#pragma once
// Routing left behind by a tunnel whose process died without closing it: the device went with the
// process, but its rules and its table's throw routes stay in the kernel and would keep steering
// lookups. A table of ours (IpTarget: a tunnel's table or its guard) is stale when no "crvn" device
// has the interface index it was made for; a live device's table, another process's tunnel included,
// is left alone.

#include <set>
#include <string>
#include <vector>

namespace platform::ne {

// The stale routing of one family, as the kernel holds it.
struct StaleFamilyRouting {
    struct Rule {
        unsigned priority = 0;
        unsigned table = 0;
    };
    std::vector<Rule> rules;
    // The stale tables, those that hold routes and those that rules name.
    std::set<unsigned> tables;
    // What the stale tables that a stale rule looks up refuse (their `unreachable` routes: the guard's,
    // in place of what the tunnel carried): destinations as `ip` gives them ("default", "10.0.0.0/8").
    std::vector<std::string> refused;
};

struct StaleTunnelRouting {
    StaleFamilyRouting inet;
    StaleFamilyRouting inet6;
    bool empty() const { return inet.tables.empty() && inet6.tables.empty(); }
};

// Reads the stale routing of ours in the current network namespace, changing nothing; what cannot be
// read counts as none.
StaleTunnelRouting findStaleTunnelRouting();

// Removes the rules and flushes the routes of every stale table of ours, in both families, in the
// current network namespace; returns the tables it cleared. Failures are logged, never raised.
std::set<unsigned> removeStaleTunnelRouting();

}  // namespace platform::ne
