#pragma once
// Tunnel settings carried out with iproute2 on one TUN device. The device gets the addresses (IPv6
// without duplicate detection), the MTU and the link up; the included routes and the addresses' own
// subnets go into a routing table of the device's own, the excluded routes and the server's address
// into the same table as `throw` routes, so that lookups for them leave the table and go on to the main
// one, outside the tunnel; one rule per family sends every lookup through the table first. The
// addresses come without the kernel's prefix routes (`noprefixroute`), which the main table would
// otherwise hold: a subnet that holds the server then never takes the carrier's packets to it into the
// tunnel, since the server's throw route wins in the tunnel's table, while the subnet's other hosts
// are reached through the tunnel. DNS and proxy settings are not applied (the caller records them).
//
// New settings replace applied ones without a gap: what the new settings add (addresses, routes, the
// rule) is put in beside what is there, routes with `replace`, which swaps a route in one step, and
// only then is what they no longer have removed; what did not change is not touched. So a packet for
// the tunnel finds a route into it at every moment, never the main table's way around it. The one
// step that cannot be done in place, a new prefix length for an IPv6 address, deletes the address
// just before adding it again; its routes stay meanwhile.
//
// Settings the host cannot take: Linux takes no IPv6 address on a device whose MTU is below 1280, or
// on which IPv6 is disabled. Settings with such an MTU, or for such a device, are applied with IPv4
// alone: the device gets no IPv6 address, and the IPv6 routes the tunnel should carry become
// `unreachable` routes of its table, so that IPv6 packets for them fail at once instead of leaving by
// another way; a warning says so. A tunnel address equal
// to the server's address is refused: the host would take the carrier's own packets to the server for
// itself. So is one that is no host address of its family (unspecified, loopback, multicast, reserved,
// IPv4-mapped, the network or broadcast address of its IPv4 prefix, the subnet-router anycast address
// of its IPv6 prefix): the kernel would refuse it, or take it for something else than one host.
//
// A guard table behind the tunnel's own, looked up by a second rule right after the tunnel's, holds the
// same routes with `unreachable` in place of each route into the device. The kernel removes the routes
// through a device when its link goes down or the device goes (an operator's `ip link set down`, a
// network manager's); the tunnel's table then carries nothing, and what it carried would fall through to
// the main table and leave in the clear. The guard refuses it instead, at once, until the host has put
// the routes back; the throw routes stay in both tables, so that the server and the excluded ranges still
// leave by the main table.
//
// A change that fails half-way is undone by the reverse change, forced past what the failed one never
// did; then what the device holds is read back (over rtnetlink: route_netlink.hpp), and what differs
// from the settings before the change, something removed behind the host's back, say, is mended.
// Where even that leaves a difference, the settings are lost: the tunnel keeps no address and its table
// refuses what it carried (`unreachable` routes where it had routes into the tunnel), until its session
// ends. A removal that fails because what it removes is gone already (read back) is no failure: the
// change goes on. A read back that fails is the host's own failure, which says nothing of the device:
// nothing is counted lost for it, and the guard stays.
//
// The same holds between changes: the host watches the device (tun_device_watch.hpp), and where something
// of its settings went or was replaced behind its back (the link down, an address, a route or a rule
// gone, a route replaced by one elsewhere or added beside them, IPv6 disabled on it), inspect() says what
// and mend() puts it back, or else the settings are lost as above. A route is compared by its whole key
// (route.hpp: destination, source prefix, tos, metric, type, where it sends), so one that the kernel
// keys apart from the settings' own is another route, removed by its own key; a rule by what it
// matches and where it sends. Rules ahead of the tunnel's that take some of what it carries are another
// program's: inspect() names them (rules_ahead.hpp), and nothing removes them. Mended is said only where
// no rule stands ahead of what the tunnel carries and the kernel's own lookup sends the packets it is
// asked about (of each route the tunnel carries into its device, and as each rule ahead takes them)
// into the device.
//
// Only addresses re-rendered by inet_ntop and numbers reach `ip`: an address or mask that does not
// parse fails the apply before anything runs. The server's address is informational when it is not an
// address (a host name, "UNSPEC"): it then gets no throw route.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/foundation/error.hpp"
#include "platform/ne/network_settings.hpp"
#include "platform/ne/route.hpp"

namespace platform::ne {

// The iproute2 program every routing change and query runs.
inline constexpr const char* kIpProgram = "/usr/sbin/ip";

// Far from the tables and priorities people pick by hand; one table per interface index.
inline constexpr unsigned kTunnelTableBase = 0x63720000;
inline constexpr unsigned kTunnelTableCount = 0x10000;
inline constexpr unsigned kTunnelRulePriority = 9000;
// The guard tables follow the tunnel tables, their rules the tunnel's.
inline constexpr unsigned kTunnelGuardTableBase = kTunnelTableBase + kTunnelTableCount;
inline constexpr unsigned kTunnelGuardRulePriority = kTunnelRulePriority + 1;

// The MTU of a new TUN device, and the least MTU on which Linux carries IPv6 (RFC 8200, section 5).
inline constexpr int kTunDefaultMtu = 1500;
inline constexpr int kIPv6MinimumMtu = 1280;

struct IpTarget {
    std::string device;
    unsigned table = 0;
    unsigned rulePriority = 0;
    unsigned guardTable = 0;
    unsigned guardRulePriority = 0;
    unsigned index = 0;  // the device's interface index (0: unknown, as in tests of rendering)

    // The tables and rule priorities of the device with interface index `index`.
    static IpTarget forDevice(std::string device, unsigned index);
};

// What settings put in the kernel for one family.
struct IpFamilyState {
    struct Address {
        std::string address;  // as inet_ntop writes it
        int prefix = 0;
        bool operator==(const Address&) const = default;
    };
    // A route by its whole key within its table (route.hpp): two routes of one destination that send
    // elsewhere, or at another metric, are two routes.
    using Route = ne::Route;

    std::vector<Address> addresses;  // in the settings' order
    // The table's routes, one per destination, in the order their destinations were first named.
    std::vector<Route> routes;
    // The family's lookups go through the table (it has routes): a rule of the tunnel's priority that
    // matches every packet and looks the table up.
    bool rule = false;
    // The guard table's routes (the table's, each into the device `unreachable`) and its rule.
    std::vector<Route> guard;
    bool guardRule = false;
    bool operator==(const IpFamilyState&) const = default;
};

// What settings put in the kernel: the device's MTU, its link up, and each family's part.
struct IpState {
    int mtu = kTunDefaultMtu;
    IpFamilyState inet;
    IpFamilyState inet6;
    bool up = true;
    bool operator==(const IpState&) const = default;
};

// What one command of a script removes, kept beside its line: a removal the kernel refuses is looked
// up in what it holds by what it names, not by reading the line back.
struct IpRemoval {
    enum class Kind { none, address, route, rule };
    Kind kind = Kind::none;
    std::string address;          // address: as inet_ntop writes it
    IpFamilyState::Route route;   // route
    unsigned table = 0;           // route, rule
};

// `ip -4 -batch -` and `ip -6 -batch -` input, one command per line, run in the order given; beside
// each family's lines what each removes (none for the other commands; empty for a script run forced).
struct IpScript {
    std::string inet;
    std::string inet6;
    bool inet6First = false;
    std::vector<IpRemoval> inetRemovals;
    std::vector<IpRemoval> inet6Removals;
};

// What `settings` put in the kernel on a device whose MTU is now `deviceMtu` (kept when the settings
// have none), and on which IPv6 is disabled when `ipv6Disabled` (IPv4 alone then, as below IPv6's
// least MTU). Nullopt with `error` set (kTunnelProviderErrorNetworkSettingsInvalid) when an address,
// mask or prefix length is invalid, or a tunnel address is the server's own or no host address;
// `warning` (else empty) says what of the settings the device cannot carry.
std::optional<IpState> renderState(const PacketTunnelNetworkSettings& settings, int deviceMtu,
                                   foundation::Error& error, std::string& warning, bool ipv6Disabled = false);
// Whether IPv6 is disabled on `device` (its disable_ipv6 switch).
bool ipv6DisabledOn(const std::string& device);
// The commands that take the device and its table from `from` to `to`: new addresses, changed routes
// and a new rule first, then the removal of what `to` no longer has. The MTU changes first when it
// grows and last when it shrinks, and a shrinking MTU runs the IPv6 commands first, so that IPv6
// addresses leave before an MTU too small for them and arrive after one large enough.
IpScript renderChange(const IpState& from, const IpState& to, const IpTarget& target);
// The commands that remove everything the settings add (run ignoring failures).
IpScript renderFlush(const IpTarget& target);

// A rule that stands between some of what the tunnel carries and the tunnel's table (or its guard's):
// not the host's to remove (another program put it there), but said. Followed by its key.
struct RuleAhead {
    // Where it stands: before the tunnel's rule at a lower priority; before it at the tunnel's own
    // priority (the kernel lists a rule after those of its priority already there, so the host cannot
    // put its own back ahead of it); or between the tunnel's rule and its guard's, where it takes what
    // the tunnel's table does not answer (while the host mends it) before the guard could refuse it.
    enum class Place { ahead, atTunnelPriority, beforeGuard };
    // What becomes of what it takes: it leaves by another way (or is delivered to this host rather
    // than through the tunnel), or it is refused.
    enum class Does { takes, refuses };

    RuleAhead() = default;
    RuleAhead(std::string rule_, std::string takes_, Place place_ = Place::ahead, Does does_ = Does::takes)
        : rule(std::move(rule_)), takes(std::move(takes_)), place(place_), does(does_)
    {
    }

    int family = 0;
    std::string rule;   // as `ip rule` writes it: "pref 100 to 10.77.0.0/16 lookup main"
    // A route of the local table that the rule (rule 0's lookup) finds, named by itself, as `ip route`
    // writes it: "anycast 10.77.1.0/24 dev eth0 table local"; "" the rule's own finding.
    std::string route;
    std::string takes;  // the first few destinations it takes, and how many more: "10.77.0.0/16"
    Place place = Place::ahead;
    Does does = Does::takes;
    // It takes (or refuses) every packet of its family that the tunnel carries.
    bool all = false;
    // It selects by what the host does not weigh (an inverted rule of more than a destination, a flow
    // label, an attribute it does not know): it may take what it is said to take.
    bool unweighed = false;
    // The first few of what it takes (each a prefix within a carried one), where the kernel is asked.
    std::vector<IpPrefix> probes;
    // The tables it looks up, directly or past a goto: a kernel's answer from one of them is its.
    std::set<unsigned> tables;
    // The rule itself: what a packet it takes is (its user, mark, protocol, ports, tos, source).
    Rule selectors;

    // What it is followed by: its family, place and deed, and the rule (or route) as the kernel keys it.
    std::string key() const;
    // For status: `rule "pref 100 to 10.77.0.0/16 lookup main" takes 10.77.0.0/16`, `route "anycast
    // 10.77.1.0/24 dev eth0 table local" takes 10.77.1.0/24`, `rule "pref 100 not fwmark 0x1 lookup
    // main" may take 0.0.0.0/0, by selectors the host cannot weigh`.
    std::string text() const;
    // `rule "…"` or `route "…"`.
    std::string named() const;
    bool operator==(const RuleAhead& o) const
    {
        return rule == o.rule && route == o.route && takes == o.takes && place == o.place && does == o.does &&
               unweighed == o.unweighed;
    }
};

// Where the kernel's own lookup sent a packet to an address of what the tunnel carries, where that was
// not into the tunnel's device and no rule ahead says it (a selector or a route type the host does not
// weigh, say).
struct PacketElsewhere {
    int family = 0;
    std::string address;  // as inet_ntop writes it
    // "leaves by table 7 via 192.0.2.1 dev eth0", "is refused (Invalid argument)", "is refused by an
    // unreachable route of table 7"
    std::string where;
    // The kernel refused it: nothing takes it around the tunnel, but it does not enter it either.
    bool refused = false;
    // What it is followed by (its family and where it went: the address asked changes with what the
    // tunnel carries).
    std::string key() const;
    // For status: "a packet to 10.77.0.1 leaves by table 7 via 192.0.2.1 dev eth0".
    std::string text() const;
};

// What a look found ahead of the tunnel's rules: the rules that take some of what it carries, and the
// tables that rules ahead look up, whose routes decide what they take (watched as the tunnel's are).
struct RoutingAhead {
    std::vector<RuleAhead> rules;
    std::set<unsigned> tables;
    // Told the tables of a family that rules ahead look up before a read takes their routes, so that
    // whoever watches them watches them from then on (the read then sees what came before).
    std::function<void(const std::set<unsigned>&)> beforeTables;
};

// What stands between what the tunnel carries and its device, as one look found it, and whether it
// asked the kernel (a look that found the settings changed does not).
struct Standing {
    std::vector<RuleAhead> rules;
    std::vector<PacketElsewhere> elsewhere;
    bool kernelAsked = false;
    // The families the tunnel carries (AF_INET, AF_INET6).
    std::set<int> families;
};

class RoutingReader;

class IpSettings {
public:
    // Reads what the kernel holds with `reader` (the kernel's own, over rtnetlink, unless a test
    // gives another).
    explicit IpSettings(IpTarget target, std::shared_ptr<RoutingReader> reader = nullptr);

    // Makes `settings` (unset: none) the device's settings, returning once packets for its new IPv6
    // addresses reach local sockets (or, logged, after a limit). The first settings start from a
    // flushed device and clearing flushes it; settings that follow applied ones change only what
    // differs, as the header says. Invalid settings change nothing. On another failure the device is
    // back to the settings it had, read back to be sure, and the error carries what `ip` said about the
    // first command that failed; where they could not be restored, the error is kHostErrorSettingsLost
    // and the device holds none (its table refusing what it carried).
    std::optional<foundation::Error> apply(const std::optional<PacketTunnelNetworkSettings>& settings);

    // What the device holds against the settings in force, read back: nothing to say when it holds
    // them (or none are in force), else what differs ("the link is down; missing or changed: 1
    // address, 4 routes"), or why it could not be read. Kept for mend().
    // But where it could not be read, what stands between what it carries and its device: the rules
    // ahead of the tunnel's (and between it and its guard's) that take some of it, and, where the
    // settings are in place, where the kernel's own lookup sends a packet of it elsewhere than into
    // the device that no rule said explains (`standing.kernelAsked`).
    // Where they differ, also where what the tunnel carried goes until they are back, as the kernel's
    // own lookup answers (`meanwhile.kernelAsked`; else `meanwhileUnasked` says why it could not be
    // asked): the packets it sends elsewhere than into the device or to a refusal (a route of another
    // program's in the tunnel's tables, asked as that route takes them; a rule between the tunnel's rule
    // and its guard's taking what the table lost; a guard gone), beside the rules ahead that take some
    // of it whatever the tunnel's tables hold.
    struct Inspection {
        enum class Outcome { same, differs, unreadable };
        Outcome outcome = Outcome::same;
        std::string what;
        Standing standing;
        Standing meanwhile;
        std::string meanwhileUnasked;
    };
    Inspection inspect();
    // After inspect() found a difference: puts the settings in force back once.
    // mended: the device holds them, read back, and nothing stands ahead of what they carry.
    // aroundIt: it holds them, but something stands ahead of some of what it carries (`standing`
    // says what: a rule ahead, one of the tunnel's priority listed before its own, which the host
    // cannot put ahead of it, or a packet the kernel sends elsewhere); the settings stay. unreadable: a
    // read of the kernel failed (`what` says why); the settings and the guard stay, for the host to
    // look again. lost: they could not be put back; the tunnel refuses what it carried (as after a
    // change that could not be undone) until its session ends.
    struct Mend {
        enum class Outcome { mended, aroundIt, unreadable, lost };
        Outcome outcome = Outcome::mended;
        std::string what;
        Standing standing;
    };
    Mend mend();
    // Whether a change since the last call could not be read back (the host should look again).
    bool takeUnreadChange() { return std::exchange(unreadChange_, false); }

    // Told, on "ne.settings", what the host has its device and tables hold: before each change the
    // state it changes to, then the settings in force (null: nothing). An event that departs from it
    // (something of it removed, something beside it added) was done behind the host's back; the host's
    // own changes cost no look. An event of an earlier change read late may cost one, which finds the
    // settings in place.
    // Told with it the tables that rules ahead of the tunnel's look up (RoutingAhead), as the last look
    // found them: a route of them that comes or goes may change what those rules take.
    using Expectation = std::function<void(const IpState* state, const std::set<unsigned>& aheadTables)>;
    void setExpectation(Expectation expectation) { expectation_ = std::move(expectation); }

    const IpTarget& target() const { return target_; }
    // Why the settings in force carry no IPv6 (renderState's warning); empty when they carry all.
    const std::string& ipv6LeftOut() const { return ipv6LeftOut_; }

private:
    std::optional<foundation::Error> run(const IpScript& script, bool force);
    // Runs renderChange(from, to), expecting `to`.
    std::optional<foundation::Error> change(const IpState& from, const IpState& to, bool force);
    // Tells the expectation the settings in force.
    void expectApplied();
    // Runs the change of one family; a removal that fails because what it removes is gone (read back)
    // is passed over, and the change goes on after it.
    std::optional<foundation::Error> runChange(const char* family, std::string lines, const std::vector<IpRemoval>& removals);
    // Whether what `removal` names is gone from the kernel.
    bool removedAlready(const IpRemoval& removal, bool six);
    // Removes everything the settings add; the routes of the tunnel's tables as the kernel lists them.
    void flush();
    void promoteSecondaries();
    enum class Restored { held, differs, unreadable };
    // Whether the device holds `wanted` once, as read back, mending it once where it differs.
    Restored restore(const IpState& wanted);
    // Refuses in the tunnel's table what `from` sent through the device, and removes the addresses.
    void closeOff(const IpState& from);
    // What stands between what `state` carries and its device, as a read found the rules `ahead` and
    // as the kernel's own lookup sends packets of it (asked here): false, with `error`, where the
    // kernel could not be asked.
    bool weigh(const IpState& state, std::vector<RuleAhead> ahead, Standing& standing, foundation::Error& error);
    // Where packets of what the settings in force carry go while the kernel holds `held` (which differs
    // from them), the rules `ahead` as a read found them (Inspection::meanwhile): false, with `error`,
    // where the kernel could not be asked.
    bool meanwhile(const IpState& held, const std::vector<RuleAhead>& ahead, Standing& out, foundation::Error& error);
    // Tells the watch the tables that rules ahead look up, as a read finds them: before their routes
    // are read (`widen`: added to those watched), or once it found them (those watched then).
    void watchTablesAhead(const std::set<unsigned>& tables, bool widen);

    const IpTarget target_;
    const std::shared_ptr<RoutingReader> reader_;
    std::optional<IpState> applied_;
    std::optional<IpState> inspected_;  // what inspect() read back
    std::set<unsigned> aheadTables_;     // what inspect() found
    int deviceMtu_ = kTunDefaultMtu;  // what the device has: the last MTU set, which a flush keeps
    bool secondariesPromoted_ = false;
    bool unreadChange_ = false;
    std::string ipv6LeftOut_;
    Expectation expectation_;
};

}  // namespace platform::ne
