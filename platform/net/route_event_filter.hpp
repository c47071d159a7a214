#pragma once
// Which route events the kernel queues on an rtnetlink socket that subscribes to them: a classic BPF
// socket filter (SO_ATTACH_FILTER) drops the others before they are queued, so a host that churns
// thousands of routes elsewhere neither wakes the reader nor fills its socket. The filter reads the
// message's header and its `rtmsg` by absolute offset, and a route's table from RTA_TABLE (found with
// the kernel's attribute lookup, SKF_AD_NLATTR), else from `rtm_table`.
//
// It only ever drops a single route event that is plainly not asked for: every other message (a link's,
// an address's, a rule's, an error), a datagram of several messages, one too short to read and a route
// of a table above 255 whose RTA_TABLE cannot be found are kept, for the reader to judge as it would
// without a filter. Overruns are unchanged: the kernel reports them as before, for what it kept.

#include <set>
#include <string>

namespace platform::net {

// What a socket keeps of its route events (RTM_NEWROUTE, RTM_DELROUTE).
struct RouteEvents {
    // Only the routes of these tables; empty: of every table.
    std::set<unsigned> tables;
    // Only default routes (destination length 0).
    bool defaultOnly = false;
};

// Attaches to `fd` the filter that keeps what `events` asks for, replacing any filter it had in one
// step (each event meets the one or the other). Up to 128 tables are told apart; with more, a route's
// event of any table is kept (the program stays within the kernel's bound on a socket's filter
// memory). "" when attached; else why not, the socket left with no filter at all, keeping every
// event, and the failure logged once per process for each `what` (the socket's job, for people).
std::string filterRouteEvents(int fd, const RouteEvents& events, const char* what);

}  // namespace platform::net
