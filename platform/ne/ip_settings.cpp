#include "platform/ne/ip_settings.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <set>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "platform/log/logger.hpp"
#include "platform/ne/constants.hpp"
#include "platform/ne/ip_state_reader.hpp"
#include "platform/ne/local_route_watch.hpp"
#include "platform/ne/route_netlink.hpp"
#include "platform/ne/tunnel_claim.hpp"
#include "platform/runtime/program.hpp"

namespace platform::ne {

namespace {

// How long the kernel gets to make new IPv6 addresses reachable. It takes milliseconds, but its work
// queue is shared with every network namespace of the machine, whose teardowns can hold it for seconds.
constexpr auto kLocalRouteLimit = std::chrono::seconds(10);

// How many times a mend puts the settings back before it counts them lost.
constexpr int kMendAttempts = 3;

const log::Logger& logger()
{
    return log::Logger::get("corvane.platform", "ne.settings");
}

foundation::Error invalid(std::string what)
{
    return {kTunnelProviderErrorDomain, kTunnelProviderErrorNetworkSettingsInvalid, std::move(what)};
}

template <std::size_t N>
struct Address {
    std::array<std::uint8_t, N> bytes{};
};
using V4 = Address<4>;
using V6 = Address<16>;

std::optional<V4> parse4(const std::string& text)
{
    V4 a;
    if (::inet_pton(AF_INET, text.c_str(), a.bytes.data()) != 1)
        return std::nullopt;
    return a;
}

std::optional<V6> parse6(const std::string& text)
{
    V6 a;
    if (::inet_pton(AF_INET6, text.c_str(), a.bytes.data()) != 1)
        return std::nullopt;
    return a;
}

std::string text(const V4& a)
{
    char out[INET_ADDRSTRLEN];
    return ::inet_ntop(AF_INET, a.bytes.data(), out, sizeof out);
}

std::string text(const V6& a)
{
    char out[INET6_ADDRSTRLEN];
    return ::inet_ntop(AF_INET6, a.bytes.data(), out, sizeof out);
}

// The prefix length of a contiguous mask.
std::optional<int> prefixOfMask(const V4& mask)
{
    std::uint32_t m;
    std::memcpy(&m, mask.bytes.data(), 4);
    m = ntohl(m);
    const int ones = std::countl_one(m);
    if (ones < 32 && (m << ones) != 0)
        return std::nullopt;
    return ones;
}

template <std::size_t N>
Address<N> network(Address<N> a, int prefix)
{
    for (std::size_t i = 0; i < N; ++i) {
        const int bits = std::clamp(prefix - static_cast<int>(8 * i), 0, 8);
        a.bytes[i] &= static_cast<std::uint8_t>(0xff00u >> bits);
    }
    return a;
}

template <std::size_t N>
Address<N> lastOf(Address<N> a, int prefix)
{
    for (std::size_t i = 0; i < N; ++i) {
        const int bits = std::clamp(prefix - static_cast<int>(8 * i), 0, 8);
        a.bytes[i] |= static_cast<std::uint8_t>(0xffu >> bits);
    }
    return a;
}

// Whether `a` lies in `net`/`prefix`.
template <std::size_t N>
bool within(const Address<N>& a, const Address<N>& net, int prefix)
{
    return network(a, prefix).bytes == network(net, prefix).bytes;
}

V4 v4(std::uint8_t a, std::uint8_t b = 0, std::uint8_t c = 0, std::uint8_t d = 0)
{
    return V4{{a, b, c, d}};
}

V6 v6(std::initializer_list<std::uint8_t> head, std::initializer_list<std::uint8_t> tail = {})
{
    V6 a;
    std::copy(head.begin(), head.end(), a.bytes.begin());
    std::copy(tail.begin(), tail.end(), a.bytes.end() - static_cast<std::ptrdiff_t>(tail.size()));
    return a;
}

// Why the IPv4 address `a` with the prefix length `prefix` is no host address the device may take
// (RFC 6890's special ranges, and a prefix's own network and broadcast addresses, which a /31 or /32
// does not have: RFC 3021), or "" when it is one.
std::string notAHost(const V4& a, int prefix)
{
    if (a.bytes == V4{}.bytes)
        return "is the unspecified address";
    if (within(a, v4(0), 8))
        return "is in 0.0.0.0/8, which names no host";
    if (within(a, v4(127), 8))
        return "is a loopback address";
    if (within(a, v4(224), 4))
        return "is a multicast address";
    if (a.bytes == v4(255, 255, 255, 255).bytes)
        return "is the limited broadcast address";
    if (within(a, v4(240), 4))
        return "is in the reserved 240.0.0.0/4";
    const std::string subnet = text(network(a, prefix)) + "/" + std::to_string(prefix);
    if (prefix <= 30 && a.bytes == network(a, prefix).bytes)
        return "is the network address of " + subnet;
    if (prefix <= 30 && a.bytes == lastOf(a, prefix).bytes)
        return "is the broadcast address of " + subnet;
    return {};
}

// The same for IPv6 (RFC 4291): the unspecified and loopback addresses, multicast, IPv4-mapped
// addresses, and a prefix's subnet-router anycast address, which a /127 does not have (RFC 6164).
std::string notAHost(const V6& a, int prefix)
{
    if (a.bytes == V6{}.bytes)
        return "is the unspecified address";
    if (a.bytes == v6({}, {1}).bytes)
        return "is the loopback address";
    if (a.bytes[0] == 0xff)
        return "is a multicast address";
    if (within(a, v6({}, {0xff, 0xff, 0, 0, 0, 0}), 96))
        return "is an IPv4-mapped address";
    if (prefix <= 126 && a.bytes == network(a, prefix).bytes)
        return "is the subnet-router anycast address of " + text(network(a, prefix)) + "/" + std::to_string(prefix);
    return {};
}

// A family's routes as they are rendered, one per destination (a server may push thousands).
class RouteList {
public:
    explicit RouteList(IpFamilyState& family) : family_(family) {}

    // A later route to the same destination replaces an earlier one, as `route replace` would,
    // keeping the place of the first.
    void set(std::string destination, std::string type)
    {
        const auto [at, added] = index_.try_emplace(destination, family_.routes.size());
        if (added)
            family_.routes.push_back({std::move(destination), std::move(type)});
        else
            family_.routes[at->second].type = std::move(type);
    }

private:
    IpFamilyState& family_;
    std::unordered_map<std::string, std::size_t> index_;
};

// The guard table's routes for `routes`: each route into the device refused, the others as they are.
std::vector<IpFamilyState::Route> guardOf(const std::vector<IpFamilyState::Route>& routes)
{
    std::vector<IpFamilyState::Route> out = routes;
    for (auto& r : out)
        if (r.type.empty())
            r.type = "unreachable";
    return out;
}

class Renderer {
public:
    Renderer(const PacketTunnelNetworkSettings& s, int deviceMtu, bool ipv6Disabled)
        : s_(s), ipv6Disabled_(ipv6Disabled), routes4_(state_.inet), routes6_(state_.inet6)
    {
        state_.mtu = s.mtu.value_or(deviceMtu);
    }

    bool render()
    {
        const auto remote4 = parse4(s_.tunnelRemoteAddress);
        const auto remote6 = remote4 ? std::nullopt : parse6(s_.tunnelRemoteAddress);
        if (s_.ipv4Settings && !addresses4(*s_.ipv4Settings, remote4))
            return false;
        if (s_.ipv6Settings && !addresses6(*s_.ipv6Settings, remote6))
            return false;
        if (s_.ipv4Settings &&
            !(routes4(s_.ipv4Settings->includedRoutes, "") && routes4(s_.ipv4Settings->excludedRoutes, "throw")))
            return false;
        // Without IPv6 on the device, what should enter the tunnel is refused here rather than sent
        // by the main table around it.
        const char* included6 = carriesIPv6() ? "" : "unreachable";
        if (s_.ipv6Settings &&
            !(routes6(s_.ipv6Settings->includedRoutes, included6) && routes6(s_.ipv6Settings->excludedRoutes, "throw")))
            return false;
        // The addresses' own subnets go through the tunnel's table too (the addresses come without the
        // kernel's prefix routes in the main table), where the server's throw route, which follows,
        // takes it out of them: a subnet that holds the server never captures the carrier's packets.
        for (const auto& [destination, type] : subnets_)
            (destination.find(':') == std::string::npos ? routes4_ : routes6_).set(destination, type);
        if (remote4)
            routes4_.set(text(*remote4) + "/32", "throw");
        else if (remote6)
            routes6_.set(text(*remote6) + "/128", "throw");
        for (IpFamilyState* family : {&state_.inet, &state_.inet6}) {
            family->rule = !family->routes.empty();
            family->guard = guardOf(family->routes);
            family->guardRule = family->rule;
        }
        if (s_.ipv6Settings && ipv6Disabled_)
            warning_ = "IPv6 is disabled on the device: the tunnel carries IPv4 alone, and its IPv6 destinations are "
                       "unreachable";
        else if (s_.ipv6Settings && !carriesIPv6())
            warning_ = "MTU " + std::to_string(state_.mtu) + " is below " + std::to_string(kIPv6MinimumMtu) +
                       ", the least IPv6 takes: the tunnel carries IPv4 alone, and its IPv6 destinations are unreachable";
        return true;
    }

    const IpState& state() const { return state_; }
    const foundation::Error& error() const { return error_; }
    const std::string& warning() const { return warning_; }

private:
    bool carriesIPv6() const { return !ipv6Disabled_ && state_.mtu >= kIPv6MinimumMtu; }

    bool fail(std::string what)
    {
        error_ = invalid(std::move(what));
        return false;
    }

    // The device would take the server's address for itself, and with it every packet of the carrier.
    bool serversOwn(const std::string& address)
    {
        return fail("the tunnel address " + address + " is the server's own address");
    }

    // An address the kernel would refuse, or take for something else than one host of a tunnel.
    template <typename A>
    bool usable(const A& a, int prefix)
    {
        const std::string why = notAHost(a, prefix);
        return why.empty() || fail("the tunnel address " + text(a) + " " + why);
    }

    // Remembers the subnet of an address for the tunnel's table; a host prefix has none to route.
    template <typename A>
    void subnet(const A& a, int prefix, const char* type)
    {
        if (prefix < static_cast<int>(8 * sizeof a.bytes))
            subnets_.emplace_back(text(network(a, prefix)) + "/" + std::to_string(prefix), type);
    }

    bool addresses4(const IPv4Settings& s, const std::optional<V4>& remote)
    {
        if (s.addresses.size() != s.subnetMasks.size())
            return fail("IPv4 addresses and subnet masks differ in number");
        for (std::size_t i = 0; i < s.addresses.size(); ++i) {
            const auto a = parse4(s.addresses[i]);
            if (!a)
                return fail("invalid IPv4 address \"" + s.addresses[i] + "\"");
            const auto len = mask4(s.subnetMasks[i]);
            if (!len)
                return false;
            if (remote && remote->bytes == a->bytes)
                return serversOwn(text(*a));
            if (!usable(*a, *len))
                return false;
            state_.inet.addresses.push_back({text(*a), *len});
            subnet(*a, *len, "");
        }
        return true;
    }

    std::optional<int> mask4(const std::string& maskText)
    {
        const auto m = parse4(maskText);
        const auto len = m ? prefixOfMask(*m) : std::nullopt;
        if (!len)
            fail("invalid IPv4 subnet mask \"" + maskText + "\"");
        return len;
    }

    bool routes4(const std::optional<std::vector<IPv4Route>>& routes, const char* type)
    {
        for (const auto& r : routes.value_or(std::vector<IPv4Route>{})) {
            const auto d = parse4(r.destinationAddress);
            if (!d)
                return fail("invalid IPv4 route destination \"" + r.destinationAddress + "\"");
            const auto len = mask4(r.destinationSubnetMask);
            if (!len)
                return false;
            routes4_.set(text(network(*d, *len)) + "/" + std::to_string(*len), type);
        }
        return true;
    }

    bool addresses6(const IPv6Settings& s, const std::optional<V6>& remote)
    {
        if (s.addresses.size() != s.networkPrefixLengths.size())
            return fail("IPv6 addresses and prefix lengths differ in number");
        for (std::size_t i = 0; i < s.addresses.size(); ++i) {
            const auto a = parse6(s.addresses[i]);
            if (!a)
                return fail("invalid IPv6 address \"" + s.addresses[i] + "\"");
            if (!prefix6(s.networkPrefixLengths[i]))
                return false;
            const int prefix = s.networkPrefixLengths[i];
            if (remote && remote->bytes == a->bytes)
                return serversOwn(text(*a));
            if (!usable(*a, prefix))
                return false;
            if (carriesIPv6())
                state_.inet6.addresses.push_back({text(*a), prefix});
            subnet(*a, prefix, carriesIPv6() ? "" : "unreachable");
        }
        return true;
    }

    bool prefix6(int len)
    {
        if (len >= 0 && len <= 128)
            return true;
        return fail("invalid IPv6 prefix length " + std::to_string(len));
    }

    bool routes6(const std::optional<std::vector<IPv6Route>>& routes, const char* type)
    {
        for (const auto& r : routes.value_or(std::vector<IPv6Route>{})) {
            const auto d = parse6(r.destinationAddress);
            if (!d)
                return fail("invalid IPv6 route destination \"" + r.destinationAddress + "\"");
            if (!prefix6(r.destinationNetworkPrefixLength))
                return false;
            routes6_.set(text(network(*d, r.destinationNetworkPrefixLength)) + "/" +
                             std::to_string(r.destinationNetworkPrefixLength),
                         type);
        }
        return true;
    }

    const PacketTunnelNetworkSettings& s_;
    const bool ipv6Disabled_;
    IpState state_;
    RouteList routes4_;
    RouteList routes6_;
    std::vector<std::pair<std::string, std::string>> subnets_;  // destination, type
    foundation::Error error_;
    std::string warning_;
};

// Writes one family's change from `from` to `to`, each line with what it removes. An IPv4 address is
// the address with its prefix length (the kernel keeps both when one changes); an IPv6 address is the
// address alone. Routes compare by their whole key: one that `to` has and `from` has not as it is (a
// new one, or one replaced behind the host's back by a route elsewhere) is put in place with `route
// replace`, which takes the place of the route of the same destination and metric; a route of `from`
// that `to` has not, and that no such replace takes the place of, is removed by its whole key.
class ChangeWriter {
public:
    ChangeWriter(const IpTarget& t, bool six, std::string& lines, std::vector<IpRemoval>& removals)
        : t_(t), six_(six), lines_(lines), removals_(removals)
    {
    }

    void write(const IpFamilyState& from, const IpFamilyState& to)
    {
        for (const auto& a : to.addresses) {
            const auto* had = address(from, a);
            if (had && had->prefix == a.prefix)
                continue;
            // The kernel changes no IPv6 prefix length in place: the address goes and comes back.
            if (had)
                removeAddress(*had);
            add("addr replace " + a.address + "/" + std::to_string(a.prefix) + " dev " + t_.device +
                (six_ ? " noprefixroute nodad" : " noprefixroute"));
        }
        // The guard follows the tunnel's table in what comes and goes before it in what goes: a
        // destination is refused only where the tunnel's table no longer carries it.
        const std::string rule = " pref " + std::to_string(t_.rulePriority) + table(t_.table);
        const std::string guardRule = " pref " + std::to_string(t_.guardRulePriority) + table(t_.guardTable);
        routesAdded(from.routes, to.routes, t_.table);
        if (to.rule && !from.rule)
            add("rule add" + rule);
        routesAdded(from.guard, to.guard, t_.guardTable);
        if (to.guardRule && !from.guardRule)
            add("rule add" + guardRule);
        routesRemoved(from.guard, to.guard, t_.guardTable);
        routesRemoved(from.routes, to.routes, t_.table);
        if (from.rule && !to.rule)
            add("rule del" + rule, {IpRemoval::Kind::rule, {}, {}, t_.table});
        if (from.guardRule && !to.guardRule)
            add("rule del" + guardRule, {IpRemoval::Kind::rule, {}, {}, t_.guardTable});
        for (const auto& a : from.addresses)
            if (!address(to, a))
                removeAddress(a);
    }

private:
    void add(std::string line, IpRemoval removal = {})
    {
        lines_ += line + "\n";
        removals_.push_back(std::move(removal));
    }
    void removeAddress(const IpFamilyState::Address& a)
    {
        add("addr del " + a.address + "/" + std::to_string(a.prefix) + " dev " + t_.device,
            {IpRemoval::Kind::address, a.address, {}, 0});
    }
    // The address of `family` that is `a`, or null.
    const IpFamilyState::Address* address(const IpFamilyState& family, const IpFamilyState::Address& a) const
    {
        for (const auto& other : family.addresses)
            if (other.address == a.address && (six_ || other.prefix == a.prefix))
                return &other;
        return nullptr;
    }
    static std::string table(unsigned number) { return " table " + std::to_string(number); }
    static std::vector<IpFamilyState::Route> sortedRoutes(std::vector<IpFamilyState::Route> routes)
    {
        std::sort(routes.begin(), routes.end());
        return routes;
    }
    static bool holds(const std::vector<IpFamilyState::Route>& sorted, const IpFamilyState::Route& r)
    {
        return std::binary_search(sorted.begin(), sorted.end(), r);
    }
    // The routes of `to` that `from` has not as they are, put in place.
    void routesAdded(const std::vector<IpFamilyState::Route>& from, const std::vector<IpFamilyState::Route>& to,
                     unsigned number)
    {
        const auto before = sortedRoutes(from);
        for (const auto& r : to)
            if (!holds(before, r))
                add("route replace " + routeText(r, t_.device, number));
    }
    // The routes of `from` that `to` has not as they are, removed, but for those that a route of `to`
    // put in place (routesAdded) replaced: one of the same destination and metric.
    void routesRemoved(const std::vector<IpFamilyState::Route>& from, const std::vector<IpFamilyState::Route>& to,
                       unsigned number)
    {
        const auto before = sortedRoutes(from);
        const auto after = sortedRoutes(to);
        // `route replace` takes the place of the route of the same destination, source, tos and metric.
        std::set<std::tuple<std::string_view, std::string_view, unsigned, unsigned>> replaced;
        for (const auto& r : to)
            if (!holds(before, r))
                replaced.emplace(r.destination, r.source, r.tos, r.metric);
        for (const auto& r : from) {
            if (holds(after, r) || replaced.contains({r.destination, r.source, r.tos, r.metric}))
                continue;
            add("route del " + routeRemovalText(r, number), {IpRemoval::Kind::route, {}, r, number});
        }
    }

    const IpTarget& t_;
    const bool six_;
    std::string& lines_;
    std::vector<IpRemoval>& removals_;
};

// Line `n` (counted from 1) of `script`, or "".
std::string lineOf(const std::string& script, std::size_t n)
{
    std::size_t start = 0;
    for (std::size_t i = 1; i < n; ++i) {
        const auto end = script.find('\n', start);
        if (end == std::string::npos)
            return {};
        start = end + 1;
    }
    if (n == 0 || start >= script.size())
        return {};
    return script.substr(start, script.find('\n', start) - start);
}

constexpr std::string_view kFailed = "Command failed -:";

// The line of the batch that failed, as `ip` names it ("Command failed -:N"); 0 when it names none.
std::size_t failedLine(const std::string& standardError)
{
    const auto at = standardError.find(kFailed);
    std::size_t number = 0;
    if (at != std::string::npos)
        std::from_chars(standardError.data() + at + kFailed.size(), standardError.data() + standardError.size(), number);
    return number;
}

// What `ip` said about the first command that failed, followed by that command.
std::string firstError(const std::string& standardError, const std::string& script)
{
    std::string said;
    const std::string command = lineOf(script, failedLine(standardError));
    std::size_t start = 0;
    while (start < standardError.size()) {
        auto end = standardError.find('\n', start);
        if (end == std::string::npos)
            end = standardError.size();
        const std::string_view line(standardError.data() + start, end - start);
        start = end + 1;
        if (line.starts_with(kFailed))
            break;
        if (!line.empty())
            said += (said.empty() ? "" : " ") + std::string(line);
    }
    if (said.empty())
        said = "ip failed";
    return command.empty() ? said : said + " (" + command + ")";
}

// The IPv6 addresses that `to` has and `from` has not (as the change adds them).
std::vector<Ipv6Bytes> addedIPv6(const IpState& from, const IpState& to)
{
    std::vector<Ipv6Bytes> out;
    for (const auto& a : to.inet6.addresses)
        if (std::find(from.inet6.addresses.begin(), from.inet6.addresses.end(), a) == from.inet6.addresses.end())
            if (const auto bytes = parse6(a.address))
                out.push_back(bytes->bytes);
    return out;
}

// Whether IPv6 is turned off on `device` (its disable_ipv6 switch).
bool ipv6Disabled(const std::string& device)
{
    if (device.find('/') != std::string::npos)
        return false;
    const int fd = ::open(("/proc/sys/net/ipv6/conf/" + device + "/disable_ipv6").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    char value = '0';
    const bool read = ::read(fd, &value, 1) == 1;
    ::close(fd);
    return read && value == '1';
}

// How many of `wanted` `held` lacks (a table may hold thousands of routes: sorted, not searched).
template <typename T>
std::size_t missing(std::vector<T> held, std::vector<T> wanted)
{
    const auto less = [](const T& a, const T& b) {
        if constexpr (std::is_same_v<T, IpFamilyState::Address>)
            return std::tie(a.address, a.prefix) < std::tie(b.address, b.prefix);
        else
            return a < b;
    };
    std::sort(held.begin(), held.end(), less);
    std::sort(wanted.begin(), wanted.end(), less);
    std::vector<T> lacking;
    std::set_difference(wanted.begin(), wanted.end(), held.begin(), held.end(), std::back_inserter(lacking), less);
    return lacking.size();
}

// "1 address", "4 routes".
std::string counted(std::size_t n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// What `held` lacks or has beyond `wanted`, in a few words: "the link is down; IPv6 is disabled on it;
// missing or changed: 1 address, 4 routes, 1 rule; not of its settings: 2 routes".
std::string describeDifference(const IpState& held, const IpState& wanted, bool ipv6Off)
{
    std::vector<std::string> parts;
    if (!held.up)
        parts.push_back("the link is down");
    if (ipv6Off)
        parts.push_back("IPv6 is disabled on it");
    if (held.mtu != wanted.mtu)
        parts.push_back("its MTU is " + std::to_string(held.mtu) + ", not " + std::to_string(wanted.mtu));
    std::size_t addresses = 0, routes = 0, rules = 0, extraAddresses = 0, extraRoutes = 0;
    for (auto [h, w] : {std::pair{&held.inet, &wanted.inet}, std::pair{&held.inet6, &wanted.inet6}}) {
        addresses += missing(h->addresses, w->addresses);
        routes += missing(h->routes, w->routes) + missing(h->guard, w->guard);
        rules += (w->rule && !h->rule) + (w->guardRule && !h->guardRule);
        extraAddresses += missing(w->addresses, h->addresses);
        extraRoutes += missing(w->routes, h->routes) + missing(w->guard, h->guard);
    }
    std::vector<std::string> gone;
    if (addresses)
        gone.push_back(counted(addresses, "address", "addresses"));
    if (routes)
        gone.push_back(counted(routes, "route", "routes"));
    if (rules)
        gone.push_back(counted(rules, "rule", "rules"));
    const auto joined = [](const std::vector<std::string>& items) {
        std::string out;
        for (const auto& i : items)
            out += (out.empty() ? "" : ", ") + i;
        return out;
    };
    if (!gone.empty())
        parts.push_back("missing or changed: " + joined(gone));
    std::vector<std::string> extra;
    if (extraAddresses)
        extra.push_back(counted(extraAddresses, "address", "addresses"));
    if (extraRoutes)
        extra.push_back(counted(extraRoutes, "route", "routes"));
    if (!extra.empty())
        parts.push_back("not of its settings: " + joined(extra));
    std::string out;
    for (const auto& p : parts)
        out += (out.empty() ? "" : "; ") + p;
    return out.empty() ? "its settings differ" : out;
}

// The families whose routes `state` carries into the device.
std::set<int> familiesCarried(const IpState& state)
{
    std::set<int> out;
    for (const auto& [family, f] : {std::pair{AF_INET, &state.inet}, std::pair{AF_INET6, &state.inet6}})
        if (std::any_of(f->routes.begin(), f->routes.end(), [](const Route& r) { return r.intoDevice(); }))
            out.insert(family);
    return out;
}

// How many of what the routes of another program's in the tunnel's tables share with what it carries a
// look asks the kernel about, as many as it asks as rules ahead take packets (a table stuffed with
// thousands of them needs no more to say that what it carried leaves).
constexpr std::size_t kForeignRoutesAsked = 128;

// Adds where `path` went to `said`, once for where it went.
// Said once for where it went.
void sayOnce(std::vector<PacketElsewhere>& said, const PacketPath& path)
{
    PacketElsewhere elsewhere{path.family, path.address, path.elsewhere, path.refused};
    if (std::none_of(said.begin(), said.end(), [&](const PacketElsewhere& e) { return e.key() == elsewhere.key(); }))
        said.push_back(std::move(elsewhere));
}

bool deletesIPv4Address(const IpState& from, const IpState& to)
{
    return std::any_of(from.inet.addresses.begin(), from.inet.addresses.end(), [&](const auto& a) {
        return std::find(to.inet.addresses.begin(), to.inet.addresses.end(), a) == to.inet.addresses.end();
    });
}

}  // namespace

bool ipv6DisabledOn(const std::string& device)
{
    return ipv6Disabled(device);
}

IpTarget IpTarget::forDevice(std::string device, unsigned index)
{
    return {std::move(device), kTunnelTableBase + index, kTunnelRulePriority, kTunnelGuardTableBase + index,
            kTunnelGuardRulePriority, index};
}

std::optional<IpState> renderState(const PacketTunnelNetworkSettings& settings, int deviceMtu,
                                   foundation::Error& error, std::string& warning, bool ipv6Disabled)
{
    Renderer r(settings, deviceMtu, ipv6Disabled);
    if (!r.render()) {
        error = r.error();
        return std::nullopt;
    }
    warning = r.warning();
    return r.state();
}

IpScript renderChange(const IpState& from, const IpState& to, const IpTarget& target)
{
    IpScript script;
    const std::string mtu = "link set dev " + target.device + " mtu " + std::to_string(to.mtu) + "\n";
    // Routes through the device need it up.
    const std::string up = "link set dev " + target.device + " up\n";
    script.inet6First = to.mtu < from.mtu;
    const auto line = [](std::string& lines, std::vector<IpRemoval>& removals, const std::string& text) {
        lines += text;
        removals.emplace_back();
    };
    if (script.inet6First) {
        line(script.inet6, script.inet6Removals, up);
    } else {
        if (to.mtu != from.mtu)
            line(script.inet, script.inetRemovals, mtu);
        line(script.inet, script.inetRemovals, up);
    }
    ChangeWriter(target, false, script.inet, script.inetRemovals).write(from.inet, to.inet);
    ChangeWriter(target, true, script.inet6, script.inet6Removals).write(from.inet6, to.inet6);
    if (script.inet6First)
        line(script.inet, script.inetRemovals, mtu);
    return script;
}

IpScript renderFlush(const IpTarget& target)
{
    const auto table = std::to_string(target.table);
    const auto guard = std::to_string(target.guardTable);
    const auto common = "rule del pref " + std::to_string(target.rulePriority) + " table " + table + "\nroute flush table " +
                        table + "\naddr flush dev " + target.device + "\nrule del pref " +
                        std::to_string(target.guardRulePriority) + " table " + guard + "\nroute flush table " + guard + "\n";
    IpScript script;
    script.inet = common;
    script.inet6 = common;
    return script;
}

IpSettings::IpSettings(IpTarget target, std::shared_ptr<RoutingReader> reader)
    : target_(std::move(target)), reader_(reader ? std::move(reader) : kernelRoutingReader())
{
}

std::optional<foundation::Error> IpSettings::run(const IpScript& script, bool force)
{
    struct Part {
        const char* family;
        const std::string* lines;
        const std::vector<IpRemoval>* removals;
    };
    const Part inet{"-4", &script.inet, &script.inetRemovals};
    const Part inet6{"-6", &script.inet6, &script.inet6Removals};
    for (const auto& [family, lines, removals] : script.inet6First ? std::array{inet6, inet} : std::array{inet, inet6}) {
        if (lines->empty())
            continue;
        if (!force) {
            if (auto error = runChange(family, *lines, *removals))
                return error;
            continue;
        }
        // Forced, the commands are run whatever fails: what is not there to remove is no failure.
        runtime::ProgramResult result;
        if (auto error = runtime::runProgram(kIpProgram, {kIpProgram, family, "-force", "-batch", "-"}, *lines, result))
            return foundation::Error{kTunnelProviderErrorDomain, kTunnelProviderErrorNetworkSettingsFailed, error->description};
    }
    return std::nullopt;
}

std::optional<foundation::Error> IpSettings::change(const IpState& from, const IpState& to, bool force)
{
    if (expectation_)
        expectation_(&to, aheadTables_);
    return run(renderChange(from, to, target_), force);
}

void IpSettings::expectApplied()
{
    if (expectation_)
        expectation_(applied_ ? &*applied_ : nullptr, aheadTables_);
}

std::optional<foundation::Error> IpSettings::runChange(const char* family, std::string lines,
                                                       const std::vector<IpRemoval>& removals)
{
    const auto failed = [](std::string what) {
        return foundation::Error{kTunnelProviderErrorDomain, kTunnelProviderErrorNetworkSettingsFailed, std::move(what)};
    };
    // The lines of `lines` run before it, whose removals come first in `removals`.
    std::size_t done = 0;
    while (!lines.empty()) {
        runtime::ProgramResult result;
        if (auto error = runtime::runProgram(kIpProgram, {kIpProgram, family, "-batch", "-"}, lines, result))
            return failed(error->description);
        if (result.exitStatus == 0)
            return std::nullopt;
        const std::size_t number = failedLine(result.standardError);
        const std::string command = lineOf(lines, number);
        const std::size_t at = done + number - 1;
        if (number == 0 || at >= removals.size() || !removedAlready(removals[at], family == std::string_view("-6")))
            return failed(firstError(result.standardError, lines));
        // Gone behind the host's back: nothing to remove. The change goes on after it.
        logger().log("%{public}s: nothing to remove for \"%{public}s\": it is gone already", target_.device, command);
        std::size_t next = 0;
        for (std::size_t i = 0; i < number; ++i) {
            const auto end = lines.find('\n', next);
            next = end == std::string::npos ? lines.size() : end + 1;
        }
        lines.erase(0, next);
        done += number;
    }
    return std::nullopt;
}

bool IpSettings::removedAlready(const IpRemoval& removal, bool six)
{
    if (removal.kind == IpRemoval::Kind::none)
        return false;
    foundation::Error error;
    const auto held = reader_->read(target_, error, nullptr, nullptr);
    if (!held)
        return false;
    const IpFamilyState& f = six ? held->inet6 : held->inet;
    switch (removal.kind) {
    case IpRemoval::Kind::address:
        return std::none_of(f.addresses.begin(), f.addresses.end(), [&](const auto& a) { return a.address == removal.address; });
    case IpRemoval::Kind::route: {
        const auto* routes = removal.table == target_.table ? &f.routes : removal.table == target_.guardTable ? &f.guard : nullptr;
        return routes && std::find(routes->begin(), routes->end(), removal.route) == routes->end();
    }
    case IpRemoval::Kind::rule:
        return removal.table == target_.table ? !f.rule : removal.table == target_.guardTable && !f.guardRule;
    case IpRemoval::Kind::none:
        break;
    }
    return false;
}

void IpSettings::flush()
{
    // Whatever it held goes.
    if (expectation_)
        expectation_(nullptr, aheadTables_);
    run(renderFlush(target_), true);
    // `route flush` passes over what it cannot name (a route of a nexthop object): what the tables
    // still hold is removed by its key, as the kernel lists it.
    std::string failed;
    const auto netlink = RouteNetlink::open(failed);
    IpScript rest;
    for (const auto& part : {std::pair{AF_INET, &rest.inet}, std::pair{AF_INET6, &rest.inet6}})
        for (const unsigned table : {target_.table, target_.guardTable})
            if (netlink)
                failed = netlink->routes(part.first, table, target_.index, [&, script = part.second](RouteMessage& m) {
                    *script += "route del " + routeRemovalText(m.route, table) + "\n";
                });
    if (!failed.empty())
        logger().error("%{public}s: cannot read what its tables still hold: %{public}s", target_.device, failed);
    run(rest, true);
}

void IpSettings::promoteSecondaries()
{
    if (secondariesPromoted_)
        return;
    // By default the kernel deletes a subnet's secondary IPv4 addresses with its primary one: a new
    // address in the old one's subnet, added beside it and so secondary, would go with it, and with
    // the device's last IPv4 address every IPv4 route through it.
    const std::string path = "/proc/sys/net/ipv4/conf/" + target_.device + "/promote_secondaries";
    int failure = EINVAL;
    if (target_.device.find('/') == std::string::npos) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
        secondariesPromoted_ = fd >= 0 && ::write(fd, "1\n", 2) == 2;
        failure = errno;
        if (fd >= 0)
            ::close(fd);
    }
    if (!secondariesPromoted_)
        logger().error("could not keep the secondary IPv4 addresses of %{public}s: %{public}s", target_.device,
                       std::string(std::strerror(failure)));
}

std::optional<foundation::Error> IpSettings::apply(const std::optional<PacketTunnelNetworkSettings>& settings)
{
    std::optional<IpState> next;
    std::string warning;
    if (settings) {
        foundation::Error error;
        next = renderState(*settings, deviceMtu_, error, warning, ipv6Disabled(target_.device));
        if (!next)
            return error;
        // Said when it begins to hold, not again at every update.
        if (!warning.empty() && warning != ipv6LeftOut_)
            logger().error("%{public}s: %{public}s", target_.device, warning);
    }
    if (!next || !applied_) {
        // The first settings start from a flushed device, and no settings leave it flushed.
        flush();
        applied_.reset();
        ipv6LeftOut_.clear();
        if (!next)
            return std::nullopt;
    }
    const IpState from = applied_.value_or(IpState{deviceMtu_, {}, {}});
    if (deletesIPv4Address(from, *next))
        promoteSecondaries();
    const auto addresses6 = addedIPv6(from, *next);
    std::optional<LocalRouteWatch> localRoutes;
    if (!addresses6.empty())
        localRoutes.emplace();
    auto error = change(from, *next, false);
    if (!error) {
        applied_ = next;
        deviceMtu_ = next->mtu;
        ipv6LeftOut_ = warning;
        expectApplied();
        if (localRoutes && !localRoutes->waitUntilLocal(addresses6, std::chrono::steady_clock::now() + kLocalRouteLimit))
            logger().error("the IPv6 addresses of %{public}s do not take packets yet", target_.device);
        return std::nullopt;
    }
    if (!applied_) {
        // A device that had none has none again, whatever bringing it up gave it.
        flush();
        return error;
    }
    // Back to what the device had: the same change the other way, forced past the commands of the
    // failed one that never ran. A forced run says nothing of what failed in turn, and the device may
    // have been changed behind the host's back meanwhile: what it holds is read back and mended.
    change(*next, from, true);
    switch (restore(from)) {
    case Restored::held:
        expectApplied();
        return error;
    case Restored::unreadable:
        // The host's own read failed: that says nothing of the device, which keeps the settings it had
        // as far as the host knows, and the host looks again.
        unreadChange_ = true;
        expectApplied();
        return error;
    case Restored::differs:
        break;
    }
    // Its settings are lost. Until its session ends, the tunnel refuses what it carried rather than
    // let the main table send it around the tunnel.
    logger().error("the settings of %{public}s could not be restored after a failed change: it refuses its traffic "
                   "until its session ends",
                   target_.device);
    closeOff(from);
    return foundation::Error{kHostErrorDomain, kHostErrorSettingsLost,
                             "the settings of " + target_.device + " could not be restored after a failed change (" +
                                 error->description + ")"};
}

IpSettings::Restored IpSettings::restore(const IpState& wanted)
{
    for (int attempt = 0;; ++attempt) {
        foundation::Error error;
        const auto held = reader_->read(target_, error, nullptr, nullptr);
        if (!held) {
            logger().error("%{public}s: %{public}@", target_.device, error);
            return Restored::unreadable;
        }
        deviceMtu_ = held->mtu;
        if (sameIpState(*held, wanted))
            return Restored::held;
        if (attempt == 1)
            return Restored::differs;
        logger().error("%{public}s holds other settings than the ones before the failed change: mending them", target_.device);
        change(*held, wanted, true);
    }
}

bool IpSettings::weigh(const IpState& state, std::vector<RuleAhead> ahead, Standing& standing, foundation::Error& error)
{
    standing = {};
    standing.families = familiesCarried(state);
    const auto paths = reader_->paths(target_, state, ahead, error);
    if (!paths)
        return false;
    standing.kernelAsked = true;
    for (const auto& path : *paths) {
        if (path.intoDevice || path.asRule)
            continue;
        // Where a rule said takes it: refused where one refuses; else by a table it looks up, or where
        // what it is said to take holds the address (the kernel may name the main table for a route of
        // the local one, which it keeps beside them).
        const auto address = IpPrefix::parse(path.address);
        const bool said = std::any_of(ahead.begin(), ahead.end(), [&](const RuleAhead& rule) {
            if (rule.family != path.family || rule.place == RuleAhead::Place::beforeGuard)
                return false;
            if (path.refused)
                return rule.does == RuleAhead::Does::refuses;
            return rule.tables.contains(path.table) ||
                   (address && std::any_of(rule.probes.begin(), rule.probes.end(), [&](const IpPrefix& p) { return p.contains(address->bytes); }));
        });
        if (said)
            continue;
        sayOnce(standing.elsewhere, path);
    }
    standing.rules = std::move(ahead);
    return true;
}

bool IpSettings::meanwhile(const IpState& held, const std::vector<RuleAhead>& ahead, Standing& out, foundation::Error& error)
{
    out = {};
    out.families = familiesCarried(*applied_);
    // A route of the tunnel's tables that the settings do not hold and that sends elsewhere takes what
    // it shares with what they carry: asked about as it takes a packet (its tos, a source of the
    // host's within its source prefix), at an address of that, as a rule ahead's packets are.
    std::vector<RuleAhead> foreign;
    for (const auto& [family, h, a] : {std::tuple{AF_INET, &held.inet, &applied_->inet}, std::tuple{AF_INET6, &held.inet6, &applied_->inet6}}) {
        std::vector<IpPrefix> carried;
        for (const auto& r : a->routes)
            if (auto p = r.intoDevice() ? IpPrefix::parse(r.destination) : std::nullopt)
                carried.push_back(std::move(*p));
        const std::set<Route> own(a->routes.begin(), a->routes.end()), ownGuard(a->guard.begin(), a->guard.end());
        for (const auto& [routes, settings] : {std::pair{&h->routes, &own}, std::pair{&h->guard, &ownGuard}})
            for (const auto& r : *routes) {
                if (settings->contains(r) || r.intoDevice() || r.type == "throw" || r.type == "unreachable" ||
                    r.type == "blackhole" || r.type == "prohibit")
                    continue;
                const auto d = IpPrefix::parse(r.destination);
                for (const auto& c : carried)
                    if (d && c.overlaps(*d) && foreign.size() < kForeignRoutesAsked) {
                        RuleAhead probe;
                        probe.family = family;
                        probe.probes = {c.length > d->length ? c : *d};
                        probe.selectors.family = family;
                        probe.selectors.tos = r.tos;
                        probe.selectors.source = r.source;
                        foreign.push_back(std::move(probe));
                    }
            }
    }
    const auto paths = reader_->paths(target_, *applied_, foreign, error);
    if (!paths)
        return false;
    out.kernelAsked = true;
    for (const auto& path : *paths) {
        if (path.intoDevice || path.refused)
            continue;
        sayOnce(out.elsewhere, path);
    }
    for (const auto& rule : ahead)
        if (rule.place != RuleAhead::Place::beforeGuard && rule.does == RuleAhead::Does::takes)
            out.rules.push_back(rule);
    return true;
}

void IpSettings::watchTablesAhead(const std::set<unsigned>& tables, bool widen)
{
    // Widened as a read finds the tables, before their routes are read; narrowed once it is done.
    if (widen ? std::includes(aheadTables_.begin(), aheadTables_.end(), tables.begin(), tables.end()) : tables == aheadTables_)
        return;
    if (widen)
        aheadTables_.insert(tables.begin(), tables.end());
    else
        aheadTables_ = tables;
    expectApplied();
}

IpSettings::Inspection IpSettings::inspect()
{
    inspected_.reset();
    if (!applied_)
        return {};
    foundation::Error error;
    RoutingAhead ahead;
    // A table newly ahead is watched before its routes are read, so that nothing that changes in it
    // after the read passes unseen.
    ahead.beforeTables = [this](const std::set<unsigned>& tables) { watchTablesAhead(tables, true); };
    auto held = reader_->read(target_, error, &*applied_, &ahead);
    if (!held)
        return {Inspection::Outcome::unreadable, error.description, {}, {}, {}};
    watchTablesAhead(ahead.tables, false);
    Inspection out;
    if (sameIpState(*held, *applied_)) {
        // The settings are in place: whether the kernel sends what they carry into the device is its
        // own lookup's answer.
        if (!weigh(*applied_, std::move(ahead.rules), out.standing, error))
            return {Inspection::Outcome::unreadable, error.description, {}, {}, {}};
        return out;
    }
    out.outcome = Inspection::Outcome::differs;
    out.what = describeDifference(*held, *applied_, ipv6Disabled(target_.device));
    if (!meanwhile(*held, ahead.rules, out.meanwhile, error))
        out.meanwhileUnasked = error.description;
    out.standing.rules = std::move(ahead.rules);
    out.standing.families = familiesCarried(*applied_);
    inspected_ = std::move(held);
    return out;
}

IpSettings::Mend IpSettings::mend()
{
    if (!applied_ || !inspected_)
        return {};
    const IpState wanted = *applied_;
    // The look may have caught the device half-way through what was done to it (a link said down loses
    // its routes and addresses only after): each attempt starts from what the last read found.
    std::optional<IpState> now = std::exchange(inspected_, std::nullopt);
    foundation::Error error;
    RoutingAhead ahead;
    ahead.beforeTables = [this](const std::set<unsigned>& tables) { watchTablesAhead(tables, true); };
    for (int attempt = 0; attempt < kMendAttempts && now && !sameIpState(*now, wanted); ++attempt) {
        const auto addresses6 = addedIPv6(*now, wanted);
        std::optional<LocalRouteWatch> localRoutes;
        if (!addresses6.empty())
            localRoutes.emplace();
        change(*now, wanted, true);
        now = reader_->read(target_, error, &wanted, &ahead);
        if (now && sameIpState(*now, wanted) && localRoutes &&
            !localRoutes->waitUntilLocal(addresses6, std::chrono::steady_clock::now() + kLocalRouteLimit))
            logger().error("the IPv6 addresses of %{public}s do not take packets yet", target_.device);
    }
    expectApplied();
    // The host's own read failing says nothing of the device: the settings and the guard stay, for the
    // host to look again.
    if (!now)
        return {Mend::Outcome::unreadable, error.description, {}};
    if (sameIpState(*now, wanted)) {
        watchTablesAhead(ahead.tables, false);
        // Put back; but a rule ahead of the tunnel's, one of its own priority listed before its rule
        // (the kernel lists a rule after those of its priority already there), or where the kernel
        // sends some of what it carries, still takes it around the tunnel: never said mended then.
        Mend out;
        if (!weigh(wanted, std::move(ahead.rules), out.standing, error))
            return {Mend::Outcome::unreadable, error.description, {}};
        if (standsAhead(out.standing))
            out.outcome = Mend::Outcome::aroundIt;
        return out;
    }
    logger().error("the settings of %{public}s could not be mended: it refuses its traffic until its session ends",
                   target_.device);
    closeOff(wanted);
    return {Mend::Outcome::lost, {}, {}};
}

void IpSettings::closeOff(const IpState& from)
{
    // In place, the guard refusing meanwhile: each route into the device becomes an unreachable one,
    // the addresses go; the MTU stays as it is, and whether the link is up does not matter.
    foundation::Error error;
    auto held = reader_->read(target_, error, nullptr, nullptr);
    IpState closed{held ? held->mtu : from.mtu, {}, {}};
    for (auto [family, was] : {std::pair{&closed.inet, &from.inet}, std::pair{&closed.inet6, &from.inet6}}) {
        family->routes = was->guard;
        family->rule = was->rule;
        family->guard = was->guard;
        family->guardRule = was->guardRule;
    }
    applied_.reset();
    ipv6LeftOut_.clear();
    const auto isClosed = [&] {
        if (!held)
            return false;
        closed.up = held->up;
        return sameIpState(*held, closed);
    };
    for (int attempt = 0; attempt < 2 && !isClosed(); ++attempt) {
        change(held.value_or(from), closed, true);
        held = reader_->read(target_, error, nullptr, nullptr);
    }
    // What the tunnel refuses stays refused, the guard with it, until its session ends, whether or not
    // the host could read it back: never flushed while the session goes on.
    if (!isClosed())
        logger().error("%{public}s: what it refuses could not be read back (%{public}s)", target_.device,
                       held ? std::string("it holds other routes") : error.description);
    applied_ = closed;
    if (held)
        deviceMtu_ = held->mtu;
    expectApplied();
}

}  // namespace platform::ne
