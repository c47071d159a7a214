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
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/log/logger.hpp"
#include "platform/ne/constants.hpp"
#include "platform/ne/ip_state_reader.hpp"
#include "platform/ne/local_route_watch.hpp"
#include "platform/runtime/program.hpp"

namespace platform::ne {

namespace {

// How long the kernel gets to make new IPv6 addresses reachable. It takes milliseconds, but its work
// queue is shared with every network namespace of the machine, whose teardowns can hold it for seconds.
constexpr auto kLocalRouteLimit = std::chrono::seconds(10);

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

class Renderer {
public:
    Renderer(const PacketTunnelNetworkSettings& s, int deviceMtu) : s_(s), routes4_(state_.inet), routes6_(state_.inet6)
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
        state_.inet.rule = !state_.inet.routes.empty();
        state_.inet6.rule = !state_.inet6.routes.empty();
        if (s_.ipv6Settings && !carriesIPv6())
            warning_ = "MTU " + std::to_string(state_.mtu) + " is below " + std::to_string(kIPv6MinimumMtu) +
                       ", the least IPv6 takes: the tunnel carries IPv4 alone, and its IPv6 destinations are unreachable";
        return true;
    }

    const IpState& state() const { return state_; }
    const foundation::Error& error() const { return error_; }
    const std::string& warning() const { return warning_; }

private:
    bool carriesIPv6() const { return state_.mtu >= kIPv6MinimumMtu; }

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
    IpState state_;
    RouteList routes4_;
    RouteList routes6_;
    std::vector<std::pair<std::string, std::string>> subnets_;  // destination, type
    foundation::Error error_;
    std::string warning_;
};

// The type of each route of `routes` by its destination.
std::unordered_map<std::string_view, std::string_view> typesOf(const std::vector<IpFamilyState::Route>& routes)
{
    std::unordered_map<std::string_view, std::string_view> out;
    out.reserve(routes.size());
    for (const auto& r : routes)
        out.emplace(r.destination, r.type);
    return out;
}

// Writes one family's change from `from` to `to`. An IPv4 address is the address with its prefix
// length (the kernel keeps both when one changes); an IPv6 address is the address alone.
class ChangeWriter {
public:
    ChangeWriter(const IpTarget& t, bool six) : t_(t), six_(six) {}

    std::string write(const IpFamilyState& from, const IpFamilyState& to)
    {
        std::string out;
        for (const auto& a : to.addresses) {
            const auto* had = address(from, a);
            if (had && had->prefix == a.prefix)
                continue;
            // The kernel changes no IPv6 prefix length in place: the address goes and comes back.
            if (had)
                out += "addr del " + had->address + "/" + std::to_string(had->prefix) + " dev " + t_.device + "\n";
            out += "addr replace " + a.address + "/" + std::to_string(a.prefix) + " dev " + t_.device +
                   (six_ ? " noprefixroute nodad\n" : " noprefixroute\n");
        }
        const auto before = typesOf(from.routes);
        const auto after = typesOf(to.routes);
        for (const auto& r : to.routes) {
            const auto had = before.find(r.destination);
            if (had == before.end() || had->second != r.type)
                out += "route replace " + route(r) + (r.type.empty() ? " dev " + t_.device : "") + table() + "\n";
        }
        const std::string rule = " pref " + std::to_string(t_.rulePriority) + table() + "\n";
        if (to.rule && !from.rule)
            out += "rule add" + rule;
        for (const auto& r : from.routes)
            if (!after.contains(r.destination))
                out += "route del " + route(r) + table() + "\n";
        if (from.rule && !to.rule)
            out += "rule del" + rule;
        for (const auto& a : from.addresses)
            if (!address(to, a))
                out += "addr del " + a.address + "/" + std::to_string(a.prefix) + " dev " + t_.device + "\n";
        return out;
    }

private:
    // The address of `family` that is `a`, or null.
    const IpFamilyState::Address* address(const IpFamilyState& family, const IpFamilyState::Address& a) const
    {
        for (const auto& other : family.addresses)
            if (other.address == a.address && (six_ || other.prefix == a.prefix))
                return &other;
        return nullptr;
    }
    static std::string route(const IpFamilyState::Route& r)
    {
        return r.type.empty() ? r.destination : r.type + " " + r.destination;
    }
    std::string table() const { return " table " + std::to_string(t_.table); }

    const IpTarget& t_;
    const bool six_;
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

// What `ip` said about the first command that failed ("Command failed -:N" names its line), followed
// by that command.
std::string firstError(const std::string& standardError, const std::string& script)
{
    static constexpr std::string_view kFailed = "Command failed -:";
    std::string said;
    std::string command;
    std::size_t start = 0;
    while (start < standardError.size()) {
        auto end = standardError.find('\n', start);
        if (end == std::string::npos)
            end = standardError.size();
        const std::string_view line(standardError.data() + start, end - start);
        start = end + 1;
        if (line.starts_with(kFailed)) {
            std::size_t number = 0;
            std::from_chars(line.data() + kFailed.size(), line.data() + line.size(), number);
            command = lineOf(script, number);
            break;
        }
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

bool deletesIPv4Address(const IpState& from, const IpState& to)
{
    return std::any_of(from.inet.addresses.begin(), from.inet.addresses.end(), [&](const auto& a) {
        return std::find(to.inet.addresses.begin(), to.inet.addresses.end(), a) == to.inet.addresses.end();
    });
}

}  // namespace

IpTarget IpTarget::forDevice(std::string device, unsigned index)
{
    return {std::move(device), kTunnelTableBase + index, kTunnelRulePriority};
}

std::optional<IpState> renderState(const PacketTunnelNetworkSettings& settings, int deviceMtu,
                                   foundation::Error& error, std::string& warning)
{
    Renderer r(settings, deviceMtu);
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
    script.inet = ChangeWriter(target, false).write(from.inet, to.inet);
    script.inet6 = ChangeWriter(target, true).write(from.inet6, to.inet6);
    const std::string mtu = "link set dev " + target.device + " mtu " + std::to_string(to.mtu) + "\n";
    // Routes through the device need it up.
    const std::string up = "link set dev " + target.device + " up\n";
    script.inet6First = to.mtu < from.mtu;
    if (script.inet6First) {
        script.inet6 = up + script.inet6;
        script.inet += mtu;
    } else {
        script.inet = (to.mtu != from.mtu ? mtu : std::string()) + up + script.inet;
    }
    return script;
}

IpScript renderFlush(const IpTarget& target)
{
    const auto table = std::to_string(target.table);
    const auto common = "rule del pref " + std::to_string(target.rulePriority) + " table " + table + "\nroute flush table " +
                        table + "\naddr flush dev " + target.device + "\n";
    return {common, common, false};
}

std::optional<foundation::Error> IpSettings::run(const IpScript& script, bool force)
{
    const std::pair<const char*, const std::string*> inet{"-4", &script.inet};
    const std::pair<const char*, const std::string*> inet6{"-6", &script.inet6};
    for (const auto& [family, lines] : script.inet6First ? std::array{inet6, inet} : std::array{inet, inet6}) {
        if (lines->empty())
            continue;
        std::vector<std::string> argv{kIpProgram, family};
        if (force)
            argv.push_back("-force");
        argv.insert(argv.end(), {"-batch", "-"});
        runtime::ProgramResult result;
        if (auto error = runtime::runProgram(kIpProgram, argv, *lines, result))
            return foundation::Error{kTunnelProviderErrorDomain, kTunnelProviderErrorNetworkSettingsFailed, error->description};
        // Forced, the commands are run whatever fails: what is not there to remove is no failure.
        if (result.exitStatus != 0 && !force)
            return foundation::Error{kTunnelProviderErrorDomain, kTunnelProviderErrorNetworkSettingsFailed,
                                     firstError(result.standardError, *lines)};
    }
    return std::nullopt;
}

void IpSettings::flush()
{
    run(renderFlush(target_), true);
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
        next = renderState(*settings, deviceMtu_, error, warning);
        if (!next)
            return error;
        if (!warning.empty())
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
    auto error = run(renderChange(from, *next, target_), false);
    if (!error) {
        applied_ = next;
        deviceMtu_ = next->mtu;
        ipv6LeftOut_ = warning;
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
    run(renderChange(*next, from, target_), true);
    if (restore(from))
        return error;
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

bool IpSettings::restore(const IpState& wanted)
{
    for (int attempt = 0;; ++attempt) {
        foundation::Error error;
        const auto held = readIpState(target_, error);
        if (!held) {
            logger().error("%{public}s: %{public}@", target_.device, error);
            return false;
        }
        deviceMtu_ = held->mtu;
        if (sameIpState(*held, wanted))
            return true;
        if (attempt == 1)
            return false;
        logger().error("%{public}s holds other settings than the ones before the failed change: mending them", target_.device);
        run(renderChange(*held, wanted, target_), true);
    }
}

void IpSettings::closeOff(const IpState& from)
{
    flush();
    applied_.reset();
    ipv6LeftOut_.clear();
    IpState closed{deviceMtu_, {}, {}};
    for (auto [family, was] : {std::pair{&closed.inet, &from.inet}, std::pair{&closed.inet6, &from.inet6}}) {
        for (const auto& r : was->routes)
            family->routes.push_back({r.destination, r.type.empty() ? "unreachable" : r.type});
        family->rule = was->rule;
    }
    run(renderChange(IpState{deviceMtu_, {}, {}}, closed, target_), true);
    foundation::Error error;
    const auto held = readIpState(target_, error);
    if (held && sameIpState(*held, closed))
        applied_ = closed;
    else
        flush();
}

}  // namespace platform::ne
