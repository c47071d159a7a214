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
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "platform/log/logger.hpp"
#include "platform/ne/ip_settings.hpp"
#include "platform/ne/route_netlink.hpp"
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
    std::vector<bool> stale;        // which of them are stale rules of ours
    std::vector<IpPrefix> refused;  // the refused destinations
    // The other routes of the stale tables looked up (throw routes: the server, the excluded ranges),
    // which hand their destinations on by design, and the host's own addresses: no packet of theirs
    // is asked about.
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
        for (const auto& rule : read.rules) {
            const bool ours = rule.isLookup() && tunnelTable(rule.table) && stale(rule.table);
            read.stale.push_back(ours);
            if (!ours)
                continue;
            routing->rules.push_back({rule.priority, rule.table});
            routing->tables.insert(rule.table);
            looked.insert(rule.table);
        }
        failed = netlink->routes(family, 0, 0, [&](RouteMessage& m) {
            if (m.table == RT_TABLE_LOCAL && (m.kind == RTN_LOCAL || m.kind == RTN_BROADCAST))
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
            if (destination)
                read.refused.push_back(std::move(*destination));
        });
        if (!failed.empty())
            logger().error("cannot read the %{public}s routes of stale tunnel tables: %{public}s",
                           family == AF_INET6 ? "IPv6" : "IPv4", failed);
        if (reads)
            (*reads)[std::get<3>(part)] = std::move(read);
    }
    return found;
}

// Whether a packet of the host's own, asked about from no source yet, can match what `rule` selects
// beside its destination, uid, mark, tos, protocol and ports: no input device but the host's own, no
// output device, no source. Attributes the host does not know (later kernels add some beside those
// it knows, a DSCP beside the tos) are left to the kernel, whose answer decides.
bool hostsOwn(const Rule& rule)
{
    return !rule.l3mdev && rule.outputDevice.empty() && rule.source.empty() &&
           (rule.inputDevice.empty() || rule.inputDevice == "lo");
}

// Whether the kernel can be asked as the packet that `rule` selects: a rule that matches what its
// selectors do not, or one that no packet of the host's own matches, is weighed by the host's own
// packet alone.
bool askableAs(const Rule& rule)
{
    return !rule.invert && hostsOwn(rule);
}

// Whether `rule` selects more than every destination: then its packet is asked about too.
bool selectsMore(const Rule& rule)
{
    return rule.uids || rule.fwmark || rule.tos || rule.ipProtocol || rule.sourcePorts || rule.destinationPorts ||
           !rule.destination.empty();
}

// Whether `rule` matches `packet` as the kernel matches a packet of the host's own: what it was asked
// with, from no source yet, through the loopback device.
bool selects(const Rule& rule, const Packet& packet)
{
    Bytes to{};
    std::memcpy(to.data(), packet.bytes, sizeof packet.bytes);
    const auto destination = rule.destination.empty() ? std::nullopt : IpPrefix::parse(rule.destination);
    const std::uint32_t uid = packet.uid.value_or(0);
    const auto within = [](auto value, const auto& range) { return !range || (value >= range->first && value <= range->second); };
    const bool match = hostsOwn(rule) && (rule.destination.empty() || (destination && destination->contains(to))) &&
                       (!rule.tos || rule.tos == packet.tos) &&
                       (!rule.fwmark || ((rule.fwmark->first ^ packet.mark) & rule.fwmark->second) == 0) &&
                       within(uid, rule.uids) && (!rule.ipProtocol || rule.ipProtocol == packet.protocol) &&
                       within(packet.sourcePort, rule.sourcePorts) && within(packet.destinationPort, rule.destinationPorts);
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

// Asks the kernel where a packet inside each destination the stale routing of `reads` refuses goes:
// the host's own packet, and the packet of each rule listed before the last stale rule that selects
// more than every destination. Returns "" when it answered.
std::string askWherePacketsGo(StaleTunnelRouting& found, FamilyRead (&reads)[2])
{
    struct Question {
        StaleFamilyRouting* routing;
        const FamilyRead* read;
        const Rule* rule;  // whose packet it is; null: the host's own
    };
    std::vector<Packet> asked;
    std::vector<Question> questions;
    for (const auto& [routing, read] : {std::pair{&found.inet, &reads[0]}, std::pair{&found.inet6, &reads[1]}}) {
        std::size_t lastStale = 0;
        for (std::size_t i = 0; i < read->stale.size(); ++i)
            if (read->stale[i])
                lastStale = i;
        std::vector<const Rule*> ahead{nullptr};
        for (std::size_t i = 0; i < lastStale; ++i)
            if (!read->stale[i] && askableAs(read->rules[i]) && selectsMore(read->rules[i]))
                ahead.push_back(&read->rules[i]);
        for (const auto& refused : read->refused)
            for (const Rule* rule : ahead) {
                std::optional<IpPrefix> to;
                if (rule && !rule->destination.empty())
                    to = IpPrefix::parse(rule->destination);
                if (to && !to->overlaps(refused))
                    continue;
                const IpPrefix& region = to && to->length > refused.length ? *to : refused;
                if (const auto address = addressIn(region, refused, read->passed)) {
                    asked.push_back(RouteNetlink::packetOf(region.family, *address, rule));
                    questions.push_back({routing, read, rule});
                }
            }
    }
    if (asked.empty())
        return {};
    std::string failed;
    const auto netlink = RouteNetlink::open(failed);
    std::vector<PathAnswer> answers;
    if (netlink)
        failed = netlink->wherePacketsGo(asked, 0, answers);
    if (!failed.empty())
        return failed;
    // The same packet asked twice (a rule that selects by nothing but a destination the host's own
    // packet was asked to already) is said once.
    std::set<std::pair<const StaleFamilyRouting*, std::string>> said;
    for (std::size_t i = 0; i < asked.size(); ++i) {
        const auto& q = questions[i];
        auto packet = judged(asked[i], q.rule, answers[i], q.read->rules);
        if (said.emplace(q.routing, packet.packet).second)
            q.routing->packets.push_back(std::move(packet));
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
