#include "platform/ne/stale_routing.hpp"

#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "platform/log/logger.hpp"
#include "platform/ne/ip_settings.hpp"
#include "platform/ne/route_netlink.hpp"
#include "platform/ne/rules_ahead.hpp"
#include "platform/runtime/program.hpp"

namespace platform::ne {

namespace {

using Bytes = std::array<std::uint8_t, 16>;
using Packet = RouteNetlink::Destination;

const log::Logger& logger()
{
    return log::Logger::get("corvane.platform", "ne.settings");
}

// Whether `table` is one of ours (a tunnel's or its guard's).
bool tunnelTable(unsigned table)
{
    return table >= kTunnelTableBase && table - kTunnelTableBase < 2 * kTunnelTableCount;
}

// The interface index whose tunnel (or guard) table `table` is.
unsigned deviceIndexOf(unsigned table)
{
    return table >= kTunnelGuardTableBase ? table - kTunnelGuardTableBase : table - kTunnelTableBase;
}

std::string hex(unsigned value)
{
    char out[16];
    std::snprintf(out, sizeof out, "0x%x", value);
    return out;
}

// The address after `a`, or false past the family's last.
bool next(Bytes& a, int bits)
{
    for (int i = bits / 8 - 1; i >= 0; --i)
        if (++a[i] != 0)
            return true;
    return false;
}

// How many addresses of a destination are tried before it is passed over.
constexpr int kTries = 8;

// `a` with every bit from `length` on cleared: the network of that length that holds it.
Bytes networkOf(Bytes a, int length)
{
    for (int bit = length; bit < 128; ++bit)
        a[bit / 8] &= static_cast<std::uint8_t>(~(0x80 >> (bit % 8)));
    return a;
}

// Prefixes by their length: whether an address lies in one of them takes a lookup per length held,
// however many there are.
class Prefixes {
public:
    void add(const IpPrefix& p) { byLength_[p.length].insert(networkOf(p.bytes, p.length)); }
    // The length of the shortest prefix longer than `than` that holds `a`, or nullopt.
    std::optional<int> holding(const Bytes& a, int than) const
    {
        for (auto it = byLength_.upper_bound(than); it != byLength_.end(); ++it)
            if (it->second.count(networkOf(a, it->first)))
                return it->first;
        return std::nullopt;
    }

private:
    std::map<int, std::set<Bytes>> byLength_;
};

// The address of `region` (a part of the refused `within`) to ask about: its first (the unspecified
// address names no destination: the first of the region's second half stands for it), or the first
// after it that no more specific route passing it on and no address of the host's own takes.
std::optional<Bytes> addressIn(const IpPrefix& region, const IpPrefix& within, const Prefixes& passed)
{
    const int bits = region.family == AF_INET6 ? 128 : 32;
    Bytes a = region.bytes;
    if (std::all_of(a.begin(), a.end(), [](std::uint8_t b) { return b == 0; }) && region.length < bits)
        a[region.length / 8] |= static_cast<std::uint8_t>(0x80 >> (region.length % 8));
    for (int tries = 0; tries < kTries && region.contains(a); ++tries) {
        const auto by = passed.holding(a, within.length);
        if (!by)
            return a;
        // Past the route that takes it: its last address, then the next.
        for (int bit = *by; bit < bits; ++bit)
            a[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
        if (!next(a, bits))
            break;
    }
    return std::nullopt;
}

// What the kernel's lookups of one family are weighed against.
struct FamilyRead {
    std::vector<Rule> rules;        // every rule of the family, in the kernel's order
    std::vector<IpPrefix> refused;  // the refused destinations
    // The same, by the interface index of the dead device whose tables refuse them.
    std::map<unsigned, std::vector<Route>> refusedBy;
    // The host's own addresses, each with the length of its prefix.
    std::vector<IpPrefix> hosts;
    // The other routes of the stale tables looked up (throw routes: the server, the excluded ranges),
    // which hand their destinations on by design, and the kernel's own routes of the host's addresses:
    // no packet of theirs is asked about.
    Prefixes passed;
};

// The stale routing, and beside it the commands that remove each route of a stale table by its key
// (`route flush` passes over a route of a nexthop object) and what its lookups are weighed against.
// Read over rtnetlink, every table at once but kept only for ours: a host with many routes costs the
// read time, not memory.
StaleTunnelRouting readStale(std::string& inet, std::string& inet6, FamilyRead (*reads)[2] = nullptr)
{
    StaleTunnelRouting found;
    std::string failed;
    const auto netlink = RouteNetlink::open(failed);
    if (!netlink)
        return found;
    std::map<unsigned, std::string> links;
    if (!netlink->links([&](unsigned index, const std::string& name) { links[index] = name; }).empty())
        return found;
    const auto stale = [&](unsigned table) {
        const auto it = links.find(deviceIndexOf(table));
        return it == links.end() || !it->second.starts_with("crvn");
    };
    for (const auto& part : {std::tuple{AF_INET, &found.inet, &inet, 0}, std::tuple{AF_INET6, &found.inet6, &inet6, 1}}) {
        const int family = std::get<0>(part);
        StaleFamilyRouting* const routing = std::get<1>(part);
        std::string* const removals = std::get<2>(part);
        FamilyRead read;
        std::set<unsigned> looked;
        if (!netlink->rules(family, read.rules).empty())
            continue;
        if (reads) {
            // Unread, no route of the local table counts as the kernel's own: each is asked about.
            std::vector<AddressMessage> addresses;
            (void)netlink->addresses(family, 0, addresses);
            for (const auto& a : addresses)
                if (auto p = IpPrefix::parse(a.address)) {
                    p->length = a.prefix;
                    read.hosts.push_back(std::move(*p));
                }
        }
        for (const auto& rule : read.rules) {
            if (!rule.isLookup() || !tunnelTable(rule.table) || !stale(rule.table))
                continue;
            routing->rules.push_back({rule.priority, rule.table});
            routing->tables.insert(rule.table);
            looked.insert(rule.table);
        }
        failed = netlink->routes(family, 0, 0, [&](RouteMessage& m) {
            // Another program's route of the local table is no address of the host's: a packet to it
            // is asked about, for it takes what the stale guard would refuse.
            if (m.table == RT_TABLE_LOCAL && kernelsOwnLocalRoute(m.route, read.hosts))
                if (const auto own = IpPrefix::parse(m.route.destination))
                    read.passed.add(*own);
            if (!tunnelTable(m.table) || !stale(m.table))
                return;
            routing->tables.insert(m.table);
            *removals += "route del " + routeRemovalText(m.route, m.table) + "\n";
            if (!looked.count(m.table))
                return;
            auto destination = IpPrefix::parse(m.route.destination);
            if (m.route.type != "unreachable") {
                if (destination)
                    read.passed.add(*destination);
                return;
            }
            routing->refused.push_back(m.route.destination.ends_with("/0") ? "default" : m.route.destination);
            if (destination) {
                read.refusedBy[deviceIndexOf(m.table)].push_back(Route(m.route.destination, ""));
                read.refused.push_back(std::move(*destination));
            }
        });
        if (!failed.empty())
            logger().error("cannot read the %{public}s routes of stale tunnel tables: %{public}s",
                           family == AF_INET6 ? "IPv6" : "IPv4", failed);
        if (reads)
            (*reads)[std::get<3>(part)] = std::move(read);
    }
    return found;
}

// Whether a packet of the host's own can match what `rule` selects beside its destination, source,
// uid, mark, tos, protocol and ports: no input device but the host's own, no output device. The
// kernel's lookup is asked as such a packet.
bool hostsOwn(const Rule& rule)
{
    return !rule.l3mdev && rule.outputDevice.empty() && (rule.inputDevice.empty() || rule.inputDevice == "lo");
}

// Whether `rule` matches `packet` as the kernel matches a packet of the host's own: what it was asked
// with, through the loopback device. A selector the host does not weigh (a flow label, an attribute it
// does not know) matches nothing it can ask with.
bool selects(const Rule& rule, const Packet& packet)
{
    Bytes to{};
    std::memcpy(to.data(), packet.bytes, sizeof packet.bytes);
    const auto destination = rule.destination.empty() ? std::nullopt : IpPrefix::parse(rule.destination);
    const auto source = rule.source.empty() ? std::nullopt : IpPrefix::parse(rule.source);
    const std::uint32_t uid = packet.uid.value_or(0);
    const auto within = [](auto value, const auto& range) { return !range || (value >= range->first && value <= range->second); };
    const auto port = [](std::uint16_t value, const auto& range, std::uint16_t mask) {
        return !range || (mask ? ((range->first ^ value) & mask) == 0 : value >= range->first && value <= range->second);
    };
    if (rule.selectsUnweighed())
        return false;
    const bool match = hostsOwn(rule) && (rule.destination.empty() || (destination && destination->contains(to))) &&
                       (rule.source.empty() || (source && packet.source && source->contains(*packet.source))) &&
                       (!rule.tos || rule.tos == packet.tos) &&
                       (!rule.dscp || ((rule.dscp->first ^ (packet.tos >> 2)) & rule.dscp->second) == 0) &&
                       (!rule.fwmark || ((rule.fwmark->first ^ packet.mark) & rule.fwmark->second) == 0) &&
                       within(uid, rule.uids) && (!rule.ipProtocol || rule.ipProtocol == packet.protocol) &&
                       port(packet.sourcePort, rule.sourcePorts, rule.sourcePortMask) &&
                       port(packet.destinationPort, rule.destinationPorts, rule.destinationPortMask);
    return rule.invert ? !match : match;
}

// The rule by which the kernel's answer from `table` came for `packet`: the first listed that selects
// it and looks `table` up, gotos followed; null where none does (or a rule that refuses comes first).
const Rule* decidingRule(const std::vector<Rule>& rules, const Packet& packet, unsigned table)
{
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const Rule& rule = rules[i];
        if (!selects(rule, packet))
            continue;
        if (rule.isLookup() && rule.table == table)
            return &rule;
        if (rule.isGoto()) {
            // To the first rule of its target, which lies after it; a goto without one goes nowhere.
            const auto to = std::find_if(rules.begin() + static_cast<std::ptrdiff_t>(i) + 1, rules.end(),
                                         [&](const Rule& r) { return r.priority == rule.gotoTarget; });
            if (to != rules.end())
                i = static_cast<std::size_t>(to - rules.begin()) - 1;
        } else if (rule.action == FR_ACT_BLACKHOLE || rule.action == FR_ACT_UNREACHABLE || rule.action == FR_ACT_PROHIBIT) {
            return nullptr;
        }
    }
    return nullptr;
}

// "a packet to 128.0.0.0 with uid 1000 mark 0x1": the selectors as `ip route get` takes them.
std::string packetText(const Packet& p)
{
    char address[INET6_ADDRSTRLEN] = "?";
    ::inet_ntop(p.family, p.bytes, address, sizeof address);
    std::string with;
    if (p.source) {
        char from[INET6_ADDRSTRLEN] = "?";
        ::inet_ntop(p.family, p.source->data(), from, sizeof from);
        with += std::string(" from ") + from;
    }
    if (p.uid)
        with += " uid " + std::to_string(*p.uid);
    if (p.mark)
        with += " mark " + hex(p.mark);
    if (p.tos)
        with += " tos " + hex(p.tos);
    if (p.protocol)
        with += " ipproto " + std::to_string(p.protocol);
    if (p.sourcePort)
        with += " sport " + std::to_string(p.sourcePort);
    if (p.destinationPort)
        with += " dport " + std::to_string(p.destinationPort);
    return std::string("a packet to ") + address + (with.empty() ? "" : " with" + with);
}

// Whether the kernel refused the packet (rather than the question).
bool refusal(int error)
{
    return error == EHOSTUNREACH || error == ENETUNREACH || error == EACCES || error == EINVAL;
}

// What the kernel's `answer` to `packet` (asked as `rule`'s, or the host's own where null) says.
StaleFamilyRouting::Packet judged(const Packet& packet, const Rule* rule, const PathAnswer& answer, const std::vector<Rule>& rules)
{
    StaleFamilyRouting::Packet out{packetText(packet), 0, {}};
    if (answer.error) {
        if (refusal(answer.error))
            out.refusedWith = answer.error;
        else
            out.otherwise = (rule ? "may be taken by rule \"" + ruleText(*rule) + "\" " : std::string()) +
                            "(the kernel does not look such a packet up: " + std::strerror(answer.error) + ")";
        return out;
    }
    const auto& m = answer.route;
    switch (m.kind) {
    case RTN_UNREACHABLE:
        out.refusedWith = EHOSTUNREACH;
        return out;
    case RTN_PROHIBIT:
        out.refusedWith = EACCES;
        return out;
    case RTN_BLACKHOLE:
        out.refusedWith = EINVAL;
        return out;
    default:
        break;
    }
    char name[IF_NAMESIZE]{};
    const std::string device = !m.oif ? "" : ::if_indextoname(m.oif, name) ? name : std::to_string(m.oif);
    if (m.kind == RTN_LOCAL || device == "lo") {
        out.otherwise = "is delivered to the host (table " + tableName(m.table) + ")";
        return out;
    }
    out.otherwise = "leaves by table " + tableName(m.table);
    if (!m.route.type.empty())
        out.otherwise += " as " + m.route.type;
    if (!m.route.gateway.empty())
        out.otherwise += " via " + m.route.gateway;
    if (!device.empty())
        out.otherwise += " dev " + device;
    if (const Rule* by = decidingRule(rules, packet, m.table))
        out.otherwise += " (rule \"" + ruleText(*by) + "\")";
    return out;
}

// The rules listed before the stale guard's that take some of what it refuses, found by the walk the
// live host makes (rules_ahead.hpp), the dead device's tables standing for the tunnel's: the rules
// before its rule and between it and its guard's, and the tables they look up (the local one among
// them) read route by route. Returns "" when they were read, else why not.
std::string rulesTaking(RouteNetlink& netlink, int family, const FamilyRead& read, std::deque<RuleAhead>& out)
{
    for (const auto& [index, carried] : read.refusedBy) {
        const IpTarget target = IpTarget::forDevice({}, index);
        AheadWalk walk(read.rules, target, carried, read.hosts);
        for (const unsigned table : walk.tables())
            if (auto why = netlink.routes(family, table, 0, [&](RouteMessage& m) { walk.route(table, m.route); }); !why.empty())
                return "cannot read the routes of table " + tableName(table) + ": " + why;
        // What a rule refuses is refused, whichever refuses it.
        for (auto& rule : walk.finish())
            if (rule.does == RuleAhead::Does::takes)
                out.push_back(std::move(rule));
    }
    return {};
}

// The refused destination that holds `p`, the longest; `p` itself where none does.
const IpPrefix& refusedHolding(const IpPrefix& p, const std::vector<IpPrefix>& refused)
{
    const IpPrefix* best = &p;
    for (const auto& r : refused)
        if (r.length <= p.length && r.contains(p.bytes) && (best == &p || r.length > best->length))
            best = &r;
    return *best;
}

// Asks the kernel where a packet inside each destination the stale routing of `reads` refuses goes:
// the host's own packet, and, for each rule listed before the stale guard's that takes some of it,
// the packet the rule selects (its user, mark, tos, protocol, ports, a source of the host's) to an
// address inside each prefix it takes. A rule whose packet the host cannot make (one from another
// device, of a selector it does not weigh) may take what it takes: said so, never "refused". Returns
// "" when it answered.
std::string askWherePacketsGo(StaleTunnelRouting& found, FamilyRead (&reads)[2])
{
    struct Question {
        StaleFamilyRouting* routing;
        const FamilyRead* read;
        const Rule* rule;  // whose packet it is; null: the host's own
        // Where the kernel cannot be asked as the rule's packet: what is said instead.
        std::optional<StaleFamilyRouting::Packet> unasked;
    };
    if (std::all_of(std::begin(reads), std::end(reads), [](const FamilyRead& r) { return r.refused.empty(); }))
        return {};
    std::string failed;
    const auto netlink = RouteNetlink::open(failed);
    if (!netlink)
        return failed;
    std::vector<Packet> asked;
    std::vector<Question> questions;
    std::deque<RuleAhead> taking[2];
    for (const auto& [routing, read, rules] :
         {std::tuple{&found.inet, &reads[0], &taking[0]}, std::tuple{&found.inet6, &reads[1], &taking[1]}}) {
        if (read->refused.empty())
            continue;
        const int family = read->refused.front().family;
        if (failed = rulesTaking(*netlink, family, *read, *rules); !failed.empty())
            return failed;
        for (const auto& refused : read->refused)
            if (const auto address = addressIn(refused, refused, read->passed)) {
                asked.push_back(RouteNetlink::packetOf(family, *address, nullptr));
                questions.push_back({routing, read, nullptr, {}});
            }
        // The first prefix each rule takes, then the second of each, and so on: the line names every
        // rule that lets something out before it names more of one.
        std::size_t most = 0;
        for (const RuleAhead& rule : *rules)
            most = std::max(most, rule.probes.size());
        for (std::size_t n = 0; n < most; ++n)
            for (const RuleAhead& rule : *rules) {
                if (n >= rule.probes.size())
                    continue;
                const Rule& taker = rule.selectors;
                const IpPrefix& probe = rule.probes[n];
                const auto address = addressIn(probe, refusedHolding(probe, read->refused), read->passed);
                if (!address)
                    continue;
                // An inverted rule takes the host's own packet where its selectors do not match it.
                auto packet = RouteNetlink::packetOf(family, *address, taker.invert ? nullptr : &taker);
                if (const auto from = taker.source.empty() || taker.invert ? std::nullopt : IpPrefix::parse(taker.source))
                    for (const auto& own : read->hosts)
                        if (from->contains(own.bytes)) {
                            packet.source = own.bytes;
                            break;
                        }
                if (!selects(taker, packet)) {
                    questions.push_back({routing, read, &taker,
                                         StaleFamilyRouting::Packet{packetText(packet), 0,
                                                                    "may be taken by rule \"" + ruleText(taker) +
                                                                        "\" (it selects packets the host cannot ask the kernel about)"}});
                    continue;
                }
                asked.push_back(packet);
                questions.push_back({routing, read, &taker, {}});
            }
    }
    std::vector<PathAnswer> answers;
    if (!asked.empty())
        failed = netlink->wherePacketsGo(asked, 0, answers);
    if (!failed.empty())
        return failed;
    // The same packet asked twice (a rule that selects by nothing but a destination the host's own
    // packet was asked to already) is said once; one the kernel was not asked about is another.
    std::set<std::tuple<const StaleFamilyRouting*, std::string, bool>> said;
    for (std::size_t q = 0, a = 0; q < questions.size(); ++q) {
        const auto& question = questions[q];
        auto packet = question.unasked ? *question.unasked : judged(asked[a], question.rule, answers[a], question.read->rules);
        if (!question.unasked)
            ++a;
        if (said.emplace(question.routing, packet.packet, question.unasked.has_value()).second)
            question.routing->packets.push_back(std::move(packet));
    }
    return {};
}

}  // namespace

StaleTunnelRouting findStaleTunnelRouting()
{
    std::string inet, inet6;
    FamilyRead reads[2];
    auto found = readStale(inet, inet6, &reads);
    found.unasked = askWherePacketsGo(found, reads);
    return found;
}

std::set<unsigned> removeStaleTunnelRouting()
{
    std::string inet, inet6;
    const auto found = readStale(inet, inet6);
    std::set<unsigned> tables;
    for (const auto& [family, routing, removals] :
         {std::tuple{"-4", &found.inet, &inet}, std::tuple{"-6", &found.inet6, &inet6}}) {
        std::string script;
        for (const auto& rule : routing->rules)
            script += "rule del pref " + std::to_string(rule.priority) + " table " + std::to_string(rule.table) + "\n";
        script += *removals;
        if (script.empty())
            continue;
        runtime::ProgramResult result;
        const auto error =
            runtime::runProgram(kIpProgram, {kIpProgram, family, "-force", "-batch", "-"}, script, result);
        if (error || result.exitStatus != 0)
            logger().error("could not remove all stale tunnel routing: %{public}s",
                           error ? error->description : result.standardError);
        tables.insert(routing->tables.begin(), routing->tables.end());
    }
    for (const unsigned table : tables)
        logger().info("removed the stale routing of table %u", table);
    return tables;
}

}  // namespace platform::ne
