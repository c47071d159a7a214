#include "platform/ne/ip_state_reader.hpp"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/ne/constants.hpp"
#include "platform/ne/route_netlink.hpp"
#include "platform/ne/rules_ahead.hpp"

namespace platform::ne {

namespace {

foundation::Error unreadable(std::string what)
{
    return {kTunnelProviderErrorDomain, kTunnelProviderErrorNetworkSettingsFailed, std::move(what)};
}

// How many times a read starts again after the kernel's routing changed while it was read.
constexpr int kReadAttempts = 3;

const char* familyName(int family)
{
    return family == AF_INET6 ? "IPv6" : "IPv4";
}

// One read of what the tunnel needs, as readIpState says.
std::string readOnce(RouteNetlink& netlink, const IpTarget& target, const IpState* carried, RoutingAhead* ahead, IpState& state)
{
    LinkMessage link;
    if (auto failed = netlink.link(target.index, link); !failed.empty())
        return "cannot read the link of " + target.device + ": " + failed;
    state.mtu = static_cast<int>(link.mtu);
    state.up = (link.flags & IFF_UP) != 0;
    for (const int family : {AF_INET, AF_INET6}) {
        const auto failed = [&](const std::string& what, const std::string& why) {
            return std::string("cannot read the ") + familyName(family) + " " + what + " of " + target.device + ": " + why;
        };
        IpFamilyState& f = family == AF_INET6 ? state.inet6 : state.inet;
        // Every device's: the device's own are the state's, the others tell the kernel's own routes of
        // the local table from another program's.
        std::vector<AddressMessage> addresses;
        if (auto why = netlink.addresses(family, 0, addresses); !why.empty())
            return failed("addresses", why);
        std::vector<IpPrefix> hosts;
        for (const auto& a : addresses) {
            // The link-local IPv6 addresses are the kernel's, which gives every device one.
            if (a.index == target.index && !(family == AF_INET6 && a.scope == RT_SCOPE_LINK))
                f.addresses.push_back({a.address, a.prefix});
            if (auto p = IpPrefix::parse(a.address)) {
                p->length = a.prefix;
                hosts.push_back(std::move(*p));
            }
        }
        std::vector<Rule> rules;
        if (auto why = netlink.rules(family, rules); !why.empty())
            return failed("rules", why);
        for (const auto& part : {std::pair{target.table, &f.routes}, std::pair{target.guardTable, &f.guard}}) {
            auto* into = part.second;
            if (auto why = netlink.routes(family, part.first, target.index, [&](RouteMessage& m) { into->push_back(std::move(m.route)); });
                !why.empty())
                return failed("routes of table " + std::to_string(part.first), why);
        }
        f.rule = std::any_of(rules.begin(), rules.end(), [&](const Rule& r) { return r.priority == target.rulePriority && r.looksUpAll(target.table); });
        f.guardRule = std::any_of(rules.begin(), rules.end(), [&](const Rule& r) {
            return r.priority == target.guardRulePriority && r.looksUpAll(target.guardTable);
        });
        if (!ahead || !carried)
            continue;
        AheadWalk walk(rules, target, (family == AF_INET6 ? carried->inet6 : carried->inet).routes, std::move(hosts));
        if (!walk.carries())
            continue;
        if (ahead->beforeTables)
            ahead->beforeTables(walk.tables());
        for (const unsigned table : walk.tables())
            if (auto why = netlink.routes(family, table, target.index, [&](RouteMessage& m) { walk.route(table, m.route); }); !why.empty())
                return failed("routes of table " + tableName(table), why);
        auto found = walk.finish();
        ahead->rules.insert(ahead->rules.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
        ahead->tables.insert(walk.tables().begin(), walk.tables().end());
    }
    return {};
}

using Bytes = std::array<std::uint8_t, 16>;

// A route of the tunnel's table, where it sends.
struct Net {
    IpPrefix prefix;
    bool intoDevice = false;
};

// The address after `a`, or false past the family's last.
bool next(Bytes& a, int bits)
{
    for (int i = bits / 8 - 1; i >= 0; --i)
        if (++a[i] != 0)
            return true;
    return false;
}

// The last address of `n`.
Bytes lastOf(const IpPrefix& n, int bits)
{
    Bytes a = n.bytes;
    for (int bit = n.length; bit < bits; ++bit)
        a[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
    return a;
}

// How many addresses of a route are tried before it is passed over.
constexpr int kProbeTries = 8;

// The address of `route` to ask the kernel about: its first, or the first after it that the host's
// own addresses (`local`) and the more specific routes of the tunnel's table (`table`) leave to it.
std::optional<Bytes> probeOf(const IpPrefix& route, const std::vector<Net>& table, const std::vector<IpPrefix>& local, int bits)
{
    Bytes a = route.bytes;
    // The unspecified address names no destination: the next half of the route stands for it.
    if (std::all_of(a.begin(), a.end(), [](std::uint8_t b) { return b == 0; }) && route.length < bits)
        a[route.length / 8] |= static_cast<std::uint8_t>(0x80 >> (route.length % 8));
    for (int tries = 0; tries < kProbeTries && route.contains(a); ++tries) {
        const Net* best = nullptr;
        for (const auto& n : table)
            if (n.prefix.contains(a) && (!best || n.prefix.length > best->prefix.length))
                best = &n;
        const bool own = std::any_of(local.begin(), local.end(), [&](const IpPrefix& n) { return n.contains(a); });
        if (best && best->intoDevice && !own)
            return a;
        if (best && best->prefix.length > route.length) {
            // Past the more specific route.
            a = lastOf(best->prefix, bits);
        }
        if (!next(a, bits))
            break;
    }
    return std::nullopt;
}

// How many routes into the device of one family a look asks the kernel about (a fixed spread of them
// where it carries more: thousands of pushed routes need not cost thousands of lookups at each look),
// and how many packets as rules ahead take them, in all.
constexpr std::size_t kRouteProbes = 512;
constexpr std::size_t kRuleProbes = 128;

// Whether the kernel's lookup takes a packet of `protocol` to be asked about (none given, TCP, UDP and
// the family's ICMP).
bool askable(int family, unsigned protocol)
{
    const unsigned icmp = family == AF_INET6 ? unsigned(IPPROTO_ICMPV6) : unsigned(IPPROTO_ICMP);
    return protocol == 0 || protocol == unsigned(IPPROTO_TCP) || protocol == unsigned(IPPROTO_UDP) || protocol == icmp;
}

// A packet to `address` as `rule` selects it (RouteNetlink::packetOf), from a source of the host's
// (`hosts`) within its source prefix. What the lookup cannot be asked (a device, a protocol it does not
// take, a source the host does not hold, an inverted rule's complement) is left out: the rule is said
// by what it was found to take.
RouteNetlink::Destination asTheRuleTakesIt(int family, const Bytes& address, const Rule& rule, const std::vector<IpPrefix>& hosts)
{
    auto d = RouteNetlink::packetOf(family, address, rule.invert ? nullptr : &rule);
    if (rule.invert)
        return d;
    if (!askable(family, d.protocol))
        d.protocol = 0;
    if (const auto from = rule.source.empty() ? std::nullopt : IpPrefix::parse(rule.source))
        for (const auto& a : hosts)
            if (a.family == family && from->contains(a.bytes)) {
                d.source = a.bytes;
                break;
            }
    return d;
}

std::string textOf(int family, const Bytes& a)
{
    char out[INET6_ADDRSTRLEN];
    return ::inet_ntop(family, a.data(), out, sizeof out) ? out : "";
}

std::string deviceName(std::uint32_t index)
{
    char name[IF_NAMESIZE]{};
    return ::if_indextoname(index, name) ? std::string(name) : "device " + std::to_string(index);
}
template <typename T>
std::vector<T> sorted(std::vector<T> items)
{
    std::sort(items.begin(), items.end(), [](const T& a, const T& b) {
        if constexpr (std::is_same_v<T, IpFamilyState::Address>)
            return std::tie(a.address, a.prefix) < std::tie(b.address, b.prefix);
        else
            return a < b;
    });
    return items;
}

bool sameFamily(const IpFamilyState& a, const IpFamilyState& b)
{
    return a.rule == b.rule && a.guardRule == b.guardRule && sorted(a.addresses) == sorted(b.addresses) &&
           sorted(a.routes) == sorted(b.routes) && sorted(a.guard) == sorted(b.guard);
}

}  // namespace

std::optional<IpState> readIpState(const IpTarget& target, foundation::Error& error, const IpState* carried,
                                   RoutingAhead* ahead)
{
    std::string failed;
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        // A fresh socket each time: the kernel answers a dump on a socket where an abandoned one is
        // still under way with EBUSY.
        const auto netlink = RouteNetlink::open(failed);
        if (!netlink)
            break;
        IpState state;
        if (ahead) {
            ahead->rules.clear();
            ahead->tables.clear();
        }
        failed = readOnce(*netlink, target, carried, ahead, state);
        if (failed.empty())
            return state;
    }
    error = unreadable(failed);
    return std::nullopt;
}

std::optional<std::vector<PacketPath>> wherePacketsGo(const IpTarget& target, const IpState& state, const std::vector<RuleAhead>& ahead,
                                                      foundation::Error& error)
{
    std::string failed;
    const auto netlink = RouteNetlink::open(failed);
    if (!netlink) {
        error = unreadable(failed);
        return std::nullopt;
    }
    std::vector<RouteNetlink::Destination> asked;
    std::vector<std::optional<std::size_t>> askedFor;
    std::size_t ruleProbes = 0;
    for (const int family : {AF_INET, AF_INET6}) {
        const int bits = family == AF_INET6 ? 128 : 32;
        const IpFamilyState& f = family == AF_INET6 ? state.inet6 : state.inet;
        std::vector<Net> table;
        std::vector<IpPrefix> into;
        for (const auto& r : f.routes)
            if (auto n = IpPrefix::parse(r.destination)) {
                if (r.intoDevice())
                    into.push_back(*n);
                table.push_back({std::move(*n), r.intoDevice()});
            }
        if (into.empty())
            continue;
        // The host's own addresses and the kernel's routes of them: a packet to one is delivered to
        // the host or a link's group, whatever carries the rest, and is not asked about.
        std::vector<AddressMessage> addresses;
        if (failed = netlink->addresses(family, 0, addresses); !failed.empty()) {
            error = unreadable("cannot read the host's addresses: " + failed);
            return std::nullopt;
        }
        std::vector<IpPrefix> hosts;
        for (const auto& a : addresses)
            if (auto p = IpPrefix::parse(a.address)) {
                p->length = a.prefix;
                hosts.push_back(std::move(*p));
            }
        std::vector<IpPrefix> local;
        failed = netlink->routes(family, RT_TABLE_LOCAL, target.index, [&](RouteMessage& m) {
            if (kernelsOwnLocalRoute(m.route, hosts))
                if (auto n = IpPrefix::parse(m.route.destination))
                    local.push_back(std::move(*n));
        });
        if (!failed.empty()) {
            error = unreadable("cannot read the local table: " + failed);
            return std::nullopt;
        }
        const auto ask = [&](const Bytes& address, std::optional<std::size_t> rule) {
            asked.push_back(rule ? asTheRuleTakesIt(family, address, ahead[*rule].selectors, hosts)
                                 : RouteNetlink::packetOf(family, address, nullptr));
            askedFor.push_back(rule);
        };
        // A fixed spread where there are more than a look asks about, so that each look asks the same.
        const std::size_t step = (into.size() + kRouteProbes - 1) / kRouteProbes;
        for (std::size_t i = 0; i < into.size(); i += step)
            if (const auto probe = probeOf(into[i], table, local, bits))
                ask(*probe, std::nullopt);
        for (std::size_t k = 0; k < ahead.size(); ++k) {
            if (ahead[k].family != family || ahead[k].place == RuleAhead::Place::beforeGuard)
                continue;
            for (const auto& prefix : ahead[k].probes)
                if (ruleProbes < kRuleProbes)
                    if (const auto probe = probeOf(prefix, table, local, bits)) {
                        ask(*probe, k);
                        ++ruleProbes;
                    }
        }
    }
    std::vector<PathAnswer> answers;
    if (failed = netlink->wherePacketsGo(asked, target.index, answers); !failed.empty()) {
        error = unreadable("cannot ask the kernel where packets go: " + failed);
        return std::nullopt;
    }
    std::vector<PacketPath> out;
    for (std::size_t i = 0; i < asked.size(); ++i) {
        const auto& answer = answers[i];
        Bytes bytes{};
        std::memcpy(bytes.data(), asked[i].bytes, sizeof asked[i].bytes);
        PacketPath path;
        path.family = asked[i].family;
        path.address = textOf(asked[i].family, bytes);
        path.asRule = askedFor[i];
        const auto& m = answer.route;
        if (answer.error) {
            path.refused = true;
            path.elsewhere = "is refused (" + std::string(std::strerror(answer.error)) + ")";
        } else if (m.oif != 0 && m.oif == target.index) {
            path.intoDevice = true;
        } else if (m.kind == RTN_UNREACHABLE || m.kind == RTN_BLACKHOLE || m.kind == RTN_PROHIBIT || m.kind == RTN_THROW) {
            path.refused = true;
            path.elsewhere = std::string("is refused by ") + (m.kind == RTN_UNREACHABLE ? "an " : "a ") + m.route.type +
                             " route of table " + tableName(m.table);
        } else if (m.kind == RTN_LOCAL) {
            // Not an address of the host's (those are not asked about): taken by another program's route.
            path.table = m.table;
            path.elsewhere = "is delivered to this host by table " + tableName(m.table);
        } else {
            // Through any device but the tunnel's, whatever the route's type.
            path.table = m.table;
            path.elsewhere = "leaves by table " + tableName(m.table) + (m.route.gateway.empty() ? "" : " via " + m.route.gateway) +
                             " dev " + deviceName(m.oif) + (m.kind == RTN_UNICAST ? "" : " (" + m.route.type + ")");
        }
        out.push_back(std::move(path));
    }
    return out;
}

namespace {

class KernelRoutingReader final : public RoutingReader {
public:
    std::optional<IpState> read(const IpTarget& target, foundation::Error& error, const IpState* carried, RoutingAhead* ahead) override
    {
        return readIpState(target, error, carried, ahead);
    }
    std::optional<std::vector<PacketPath>> paths(const IpTarget& target, const IpState& state, const std::vector<RuleAhead>& ahead,
                                                 foundation::Error& error) override
    {
        return wherePacketsGo(target, state, ahead, error);
    }
};

}  // namespace

std::shared_ptr<RoutingReader> kernelRoutingReader()
{
    static const auto reader = std::make_shared<KernelRoutingReader>();
    return reader;
}

bool sameIpState(const IpState& a, const IpState& b)
{
    return a.mtu == b.mtu && a.up == b.up && sameFamily(a.inet, b.inet) && sameFamily(a.inet6, b.inet6);
}

}  // namespace platform::ne
