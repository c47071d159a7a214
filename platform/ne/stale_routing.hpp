#pragma once
// Routing left behind by a tunnel whose process died without closing it: the device went with the
// process, but its rules and its table's throw routes stay in the kernel and would keep steering
// lookups. A table of ours (IpTarget: a tunnel's table or its guard) is stale when no "crvn" device
// has the interface index it was made for; a live device's table, another process's tunnel included,
// is left alone.
//
// What the stale guard refuses (its `unreachable` routes, in place of what the tunnel carried) is
// refused only where the kernel's lookup reaches it: a rule listed before the stale rules (another
// program's, of a lower priority or of the guard's own listed first), or a route of the local table,
// may take a packet elsewhere first, also one to a part of a refused destination. So what they take
// is found as the live host finds it (rules_ahead.hpp: the rules in the kernel's order, the tables they
// look up read route by route), and the kernel is asked where a packet inside each refused destination
// goes as the host's (root's) packet, and a packet inside each prefix a rule takes as that rule selects
// it (its uid, mark, tos, protocol, ports, a source of the host's); its answers are kept beside the
// rules.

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

    // Where the kernel's lookup sends one packet inside a refused destination.
    struct Packet {
        // "a packet to 10.8.0.0", "a packet to 128.0.0.0 with uid 1000 mark 0x1" (the selectors in
        // `ip route get`'s words).
        std::string packet;
        // The kernel's refusal (an errno: "No route to host" and the like), 0 where it did not refuse.
        int refusedWith = 0;
        // Where it was not refused, what happens instead: "leaves by table main via 192.0.2.1 dev eth0
        // (rule "pref 9001 lookup main")", "is delivered to the host (table local)", or, where the
        // kernel does not look up such a packet, which rule may take it.
        std::string otherwise;
    };
    // One for each refused destination as the host's own packet, and one for each prefix that a rule
    // listed before the stale guard's takes of them (the first few of each), as the rule's packet.
    std::vector<Packet> packets;
};

struct StaleTunnelRouting {
    StaleFamilyRouting inet;
    StaleFamilyRouting inet6;
    // Why the kernel's lookups could not be asked; "" when they were (or nothing was refused).
    std::string unasked;
    bool empty() const { return inet.tables.empty() && inet6.tables.empty(); }
};

// Reads the stale routing of ours in the current network namespace and asks the kernel where packets
// to what it refuses go, changing nothing; what cannot be read counts as none.
StaleTunnelRouting findStaleTunnelRouting();

// Removes the rules and flushes the routes of every stale table of ours, in both families, in the
// current network namespace; returns the tables it cleared. Failures are logged, never raised.
std::set<unsigned> removeStaleTunnelRouting();

}  // namespace platform::ne
