#include "platform/ne/ip_settings.hpp"

#include <arpa/inet.h>

#include <array>
#include <chrono>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "platform/log/logger.hpp"
#include "platform/ne/constants.hpp"
#include "platform/ne/local_route_watch.hpp"
#include "platform/runtime/program.hpp"

namespace platform::ne {

namespace {

// How long the kernel gets to make new IPv6 addresses reachable. It takes milliseconds, but its work
// queue is shared with every network namespace of the machine, whose teardowns can hold it for seconds.
constexpr auto kLocalRouteLimit = std::chrono::seconds(10);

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

class Renderer {
public:
    explicit Renderer(const IpTarget& t) : t_(t) {}

    bool render(const PacketTunnelNetworkSettings& s)
    {
        if (s.mtu)
            line(script_.inet, "link set dev " + t_.device + " mtu " + std::to_string(*s.mtu));
        if (s.ipv4Settings && !addresses4(*s.ipv4Settings))
            return false;
        if (s.ipv6Settings && !addresses6(*s.ipv6Settings))
            return false;
        // Routes through the device need it up.
        line(script_.inet, "link set dev " + t_.device + " up");
        if (s.ipv4Settings &&
            !(routes4(s.ipv4Settings->includedRoutes, "") && routes4(s.ipv4Settings->excludedRoutes, "throw ")))
            return false;
        if (s.ipv6Settings &&
            !(routes6(s.ipv6Settings->includedRoutes, "") && routes6(s.ipv6Settings->excludedRoutes, "throw ")))
            return false;
        if (const auto a = parse4(s.tunnelRemoteAddress))
            route(script_.inet, "throw ", text(*a) + "/32", has4_);
        else if (const auto a6 = parse6(s.tunnelRemoteAddress))
            route(script_.inet6, "throw ", text(*a6) + "/128", has6_);
        const auto rule = "rule add pref " + std::to_string(t_.rulePriority) + " table " + std::to_string(t_.table);
        if (has4_)
            line(script_.inet, rule);
        if (has6_)
            line(script_.inet6, rule);
        return true;
    }

    IpScript script() const { return script_; }
    foundation::Error error() const { return error_; }

private:
    bool fail(std::string what)
    {
        error_ = invalid(std::move(what));
        return false;
    }

    static void line(std::string& script, const std::string& command) { script += command + "\n"; }

    void route(std::string& script, const char* type, const std::string& destination, bool& has)
    {
        line(script, "route replace " + std::string(type) + destination +
                         (*type ? "" : " dev " + t_.device) + " table " + std::to_string(t_.table));
        has = true;
    }

    bool addresses4(const IPv4Settings& s)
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
            line(script_.inet, "addr add " + text(*a) + "/" + std::to_string(*len) + " dev " + t_.device);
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
            route(script_.inet, type, text(network(*d, *len)) + "/" + std::to_string(*len), has4_);
        }
        return true;
    }

    bool addresses6(const IPv6Settings& s)
    {
        if (s.addresses.size() != s.networkPrefixLengths.size())
            return fail("IPv6 addresses and prefix lengths differ in number");
        for (std::size_t i = 0; i < s.addresses.size(); ++i) {
            const auto a = parse6(s.addresses[i]);
            if (!a)
                return fail("invalid IPv6 address \"" + s.addresses[i] + "\"");
            if (!prefix6(s.networkPrefixLengths[i]))
                return false;
            line(script_.inet6, "addr add " + text(*a) + "/" + std::to_string(s.networkPrefixLengths[i]) + " dev " +
                                    t_.device + " nodad");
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
            route(script_.inet6, type,
                  text(network(*d, r.destinationNetworkPrefixLength)) + "/" + std::to_string(r.destinationNetworkPrefixLength),
                  has6_);
        }
        return true;
    }

    const IpTarget& t_;
    IpScript script_;
    foundation::Error error_;
    bool has4_ = false;
    bool has6_ = false;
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

// The IPv6 addresses of `settings` (already checked by renderApply).
std::vector<Ipv6Bytes> ipv6Addresses(const PacketTunnelNetworkSettings& settings)
{
    std::vector<Ipv6Bytes> out;
    if (settings.ipv6Settings)
        for (const auto& text : settings.ipv6Settings->addresses)
            if (const auto a = parse6(text))
                out.push_back(a->bytes);
    return out;
}

}  // namespace

IpTarget IpTarget::forDevice(std::string device, unsigned index)
{
    return {std::move(device), kTunnelTableBase + index, kTunnelRulePriority};
}

std::optional<IpScript> renderApply(const PacketTunnelNetworkSettings& settings, const IpTarget& target,
                                    foundation::Error& error)
{
    Renderer r(target);
    if (!r.render(settings)) {
        error = r.error();
        return std::nullopt;
    }
    return r.script();
}

IpScript renderFlush(const IpTarget& target)
{
    const auto table = std::to_string(target.table);
    const auto common = "rule del pref " + std::to_string(target.rulePriority) + " table " + table + "\nroute flush table " +
                        table + "\naddr flush dev " + target.device + "\n";
    return {common, common};
}

std::optional<foundation::Error> IpSettings::run(const IpScript& script)
{
    for (const auto& [family, lines] : {std::pair{"-4", &script.inet}, std::pair{"-6", &script.inet6}}) {
        if (lines->empty())
            continue;
        runtime::ProgramResult result;
        if (auto error = runtime::runProgram(kIpProgram, {kIpProgram, family, "-batch", "-"}, *lines, result))
            return foundation::Error{kTunnelProviderErrorDomain, kTunnelProviderErrorNetworkSettingsFailed, error->description};
        if (result.exitStatus != 0)
            return foundation::Error{kTunnelProviderErrorDomain, kTunnelProviderErrorNetworkSettingsFailed,
                                     firstError(result.standardError, *lines)};
    }
    return std::nullopt;
}

void IpSettings::flush()
{
    const auto script = renderFlush(target_);
    for (const auto& [family, lines] : {std::pair{"-4", &script.inet}, std::pair{"-6", &script.inet6}}) {
        runtime::ProgramResult ignored;
        runtime::runProgram(kIpProgram, {kIpProgram, family, "-force", "-batch", "-"}, *lines, ignored);
    }
}

std::optional<foundation::Error> IpSettings::apply(const std::optional<PacketTunnelNetworkSettings>& settings)
{
    std::optional<IpScript> script;
    if (settings) {
        foundation::Error error;
        script = renderApply(*settings, target_, error);
        if (!script)
            return error;
    }
    flush();
    if (!script) {
        applied_.reset();
        return std::nullopt;
    }
    const auto addresses6 = ipv6Addresses(*settings);
    std::optional<LocalRouteWatch> localRoutes;
    if (!addresses6.empty())
        localRoutes.emplace();
    auto error = run(*script);
    if (!error) {
        applied_ = settings;
        if (localRoutes && !localRoutes->waitUntilLocal(addresses6, std::chrono::steady_clock::now() + kLocalRouteLimit))
            log::Logger::get("corvane.platform", "ne.settings")
                .error("the IPv6 addresses of %{public}s do not take packets yet", target_.device);
        return std::nullopt;
    }
    // Back to what the device had before.
    flush();
    if (applied_) {
        foundation::Error ignored;
        const auto previous = renderApply(*applied_, target_, ignored);
        if (!previous || run(*previous)) {
            log::Logger::get("corvane.platform", "ne.settings")
                .error("could not restore the settings of %{public}s", target_.device);
            flush();
            applied_.reset();
        }
    }
    return error;
}

}  // namespace platform::ne
