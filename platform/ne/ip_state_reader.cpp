#include "platform/ne/ip_state_reader.hpp"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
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
        std::vector<AddressMessage> addresses;
        if (auto why = netlink.addresses(family, target.index, addresses); !why.empty())
            return failed("addresses", why);
        for (const auto& a : addresses)
            // The link-local IPv6 addresses are the kernel's, which gives every device one.
            if (!(family == AF_INET6 && a.scope == RT_SCOPE_LINK))
                f.addresses.push_back({a.address, a.prefix});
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
        const auto tables = tablesAhead(rules, target);
        std::map<unsigned, std::vector<Route>> routes;
        for (const unsigned table : tables)
            if (auto why = netlink.routes(family, table, target.index, [&](RouteMessage& m) { routes[table].push_back(std::move(m.route)); });
                !why.empty())
                return failed("routes of table " + tableName(table), why);
        auto found = rulesAhead(rules, routes, target, (family == AF_INET6 ? carried->inet6 : carried->inet).routes);
        ahead->rules.insert(ahead->rules.end(), found.begin(), found.end());
        ahead->tables.insert(tables.begin(), tables.end());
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
    const auto netlink = RouteNetlink::open(failed);
    for (int attempt = 0; netlink && attempt < kReadAttempts; ++attempt) {
        IpState state;
        if (ahead)
            *ahead = {};
        failed = readOnce(*netlink, target, carried, ahead, state);
        if (failed.empty())
            return state;
    }
    error = unreadable(failed);
    return std::nullopt;
}

std::optional<std::vector<PacketPath>> wherePacketsGo(const IpTarget& target, const IpState& state, foundation::Error& error)
{
    std::string failed;
    const auto netlink = RouteNetlink::open(failed);
    if (!netlink) {
        error = unreadable(failed);
        return std::nullopt;
    }
    std::vector<RouteNetlink::Destination> asked;
    for (const int family : {AF_INET, AF_INET6}) {
        const int bits = family == AF_INET6 ? 128 : 32;
        const IpFamilyState& f = family == AF_INET6 ? state.inet6 : state.inet;
        std::vector<Net> table;
        for (const auto& r : f.routes)
            if (auto n = IpPrefix::parse(r.destination))
                table.push_back({std::move(*n), r.intoDevice()});
        if (std::none_of(table.begin(), table.end(), [](const Net& n) { return n.intoDevice; }))
            continue;
        // The host's own addresses: a packet to one is delivered to the host, whatever carries the rest.
        std::vector<IpPrefix> local;
        failed = netlink->routes(family, RT_TABLE_LOCAL, target.index, [&](RouteMessage& m) {
            if (m.kind == RTN_LOCAL || m.kind == RTN_BROADCAST || m.kind == RTN_ANYCAST || m.kind == RTN_MULTICAST)
                if (auto n = IpPrefix::parse(m.route.destination))
                    local.push_back(std::move(*n));
        });
        if (!failed.empty()) {
            error = unreadable("cannot read the local table: " + failed);
            return std::nullopt;
        }
        for (const auto& n : table)
            if (n.intoDevice)
                if (const auto probe = probeOf(n.prefix, table, local, bits)) {
                    RouteNetlink::Destination d;
                    d.family = family;
                    std::memcpy(d.bytes, probe->data(), bits / 8);
                    asked.push_back(d);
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
        PacketPath path{textOf(asked[i].family, bytes), false, {}};
        const auto& m = answer.route;
        if (answer.error) {
            path.elsewhere = "is refused (" + std::string(std::strerror(answer.error)) + ")";
        } else if (m.kind == RTN_LOCAL || m.kind == RTN_BROADCAST || m.kind == RTN_ANYCAST || m.kind == RTN_MULTICAST) {
            // Delivered to the host: nothing the tunnel carries leaves by it.
            continue;
        } else if (m.kind == RTN_UNICAST && m.oif == target.index) {
            path.intoDevice = true;
        } else if (m.kind == RTN_UNICAST) {
            path.elsewhere = "leaves by table " + tableName(m.table) + (m.route.gateway.empty() ? "" : " via " + m.route.gateway) +
                             " dev " + deviceName(m.oif);
        } else {
            path.elsewhere = "is refused (" + m.route.type + " in table " + tableName(m.table) + ")";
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
    std::optional<std::vector<PacketPath>> paths(const IpTarget& target, const IpState& state, foundation::Error& error) override
    {
        return wherePacketsGo(target, state, error);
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
