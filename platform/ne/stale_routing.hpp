#pragma once
// Routing left behind by a tunnel whose process died without closing it: the device went with the
// process, but its rules and its table's throw routes stay in the kernel and would keep steering
// lookups. A table of ours (IpTarget: a tunnel's table or its guard) is stale when no "crvn" device
// has the interface index it was made for; a live device's table, another process's tunnel included,
// is left alone.

#include <set>

namespace platform::ne {

// Removes the rules and flushes the routes of every stale table of ours, in both families, in the
// current network namespace; returns the tables it cleared. Failures are logged, never raised.
std::set<unsigned> removeStaleTunnelRouting();

}  // namespace platform::ne
