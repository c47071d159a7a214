/*
 * Receives the tun-properties engine's calls, one setting at a time, and typically logs each,
 * records it in pending_ for the system's settings and forwards it to capture_, whose answer is
 * mostly the one returned. Calls that a server can repeat at will are logged through a counter per
 * kind, and unloggedSummary later accounts for the lines held back. What the system cannot carry
 * goes to leaveOut, which keeps a bounded list of reasons. Operations that have no place here,
 * such as establishing or tearing down a device, throw. State only accumulates across these calls,
 * so one builder describes one configuration.
 */
#include "extension/tun/tun_config_builder.hpp"

#include <stdexcept>

#include "core/corvane/foundation/ipv4_addr.hpp"
#include "extension/tun/display_text.hpp"
#include "extension/tun/tunnel_log.hpp"
#include "platform/foundation/url.hpp"

using corvane::DnsOptions;
using corvane::DnsServer;

namespace {

const char* flag(bool b) noexcept
{
    return b ? "1" : "0";
}

// A refused call. The tun-properties engine skips a refused WINS server (it catches the standard family)
// and lets any other refusal end the configuration.
[[noreturn]] void refuse(const char* text)
{
    throw std::runtime_error(text);
}

// The first kLoggedCallsPerKind of `items`, and how many more there are.
std::string join(const std::vector<std::string>& items)
{
    std::string s;
    for (std::size_t i = 0; i < items.size() && i < TunConfigBuilder::kLoggedCallsPerKind; ++i)
        s += (i ? ", " : "") + items[i];
    // If the limit were 3, the items a to e would read "a, b, c, ... 2 more".
    if (items.size() > TunConfigBuilder::kLoggedCallsPerKind)
        s += ", ... " + std::to_string(items.size() - TunConfigBuilder::kLoggedCallsPerKind) + " more";
    return s;
}

// Indexed by Kind in unloggedSummary, so the order must follow that enumeration and a new kind
// needs its name here.
constexpr const char* kKindNames[] = {"tun_builder_add_address", "tun_builder_add_route", "tun_builder_exclude_route",
                                      "skipped DNS server"};

}  // namespace

void TunConfigBuilder::logCall(Kind kind, const std::string& text)
{
    // The count rises even when the line is held back, since the summary needs the full number.
    // Comparing the value before the increment lets exactly the first kLoggedCallsPerKind calls
    // through.
    if (calls_[kind]++ < kLoggedCallsPerKind)
        logCore(text);
}

// Puts all kinds over the limit on one line: the first gets the "tun_builder: " lead, later ones a
// comma. The text is empty when every call was logged, so no stray line feed is produced.
std::string TunConfigBuilder::unloggedSummary() const
{
    std::string out;
    for (int kind = 0; kind < kKinds; ++kind)
        if (calls_[kind] > kLoggedCallsPerKind)
            out += std::string(out.empty() ? "tun_builder: " : ", ") + std::to_string(calls_[kind] - kLoggedCallsPerKind) +
                   " more " + kKindNames[kind] + " calls not logged (" + std::to_string(calls_[kind]) + " in all)";
    return out.empty() ? out : out + "\n";
}

bool TunConfigBuilder::tun_builder_new()
{
    CRVN_TUNNEL_DEBUG("tun_builder_new throwing");
    // refuse never returns, which is why this and the other refused calls have no return
    // statement.
    refuse("not expecting tun_builder_new");
}

bool TunConfigBuilder::tun_builder_set_layer(std::int32_t layer)
{
    return capture_.tun_builder_set_layer(layer);
}

// Only capture_ keeps the address. The rendering step receives the server's address as an argument
// of its own, not from pending_.
bool TunConfigBuilder::tun_builder_set_remote_address(const std::string& address, bool ipv6)
{
    CRVN_TUNNEL_DEBUG("tun_builder_set_remote_address ignoring: " << address);
    return capture_.tun_builder_set_remote_address(address, ipv6);
}

bool TunConfigBuilder::tun_builder_add_address(const std::string& address, std::int32_t prefix_length,
                                               const std::string& gateway, bool ipv6, bool net30)
{
    // Logged before the length is checked, so an address that ends the configuration can still be
    // found in the log.
    logCall(kAddress, "tun_builder_add_address address=" + address + " prefix_length=" + std::to_string(prefix_length) +
            " gateway=" + gateway + " ipv6=" + flag(ipv6) + " net30=" + flag(net30) + "\n");
    if (ipv6) {
        // IPv6 keeps the length as a number, while IPv4 is stored with its mask as text.
        pending_.ipv6_addresses.push_back({address, prefix_length});
    } else {
        // A negative length would wrap to a huge unsigned one; it is as bad as one above 32.
        if (prefix_length < 0)
            throw corvane::IPv4::ipv4_exception("bad prefix len");
        // Throws for a length above 32 before anything is recorded. A length of 24 is stored as
        // 255.255.255.0.
        const auto mask = corvane::IPv4::Addr::netmask_from_prefix_len(static_cast<unsigned int>(prefix_length));
        pending_.ipv4_addresses.push_back({address, mask.to_string()});
    }
    return capture_.tun_builder_add_address(address, prefix_length, gateway, ipv6, net30);
}

// Metrics reach capture_ alone; the pending routes have no field for them.
bool TunConfigBuilder::tun_builder_set_route_metric_default(std::int32_t metric)
{
    return capture_.tun_builder_set_route_metric_default(metric);
}

bool TunConfigBuilder::tun_builder_reroute_gw(bool ipv4, bool ipv6, std::uint32_t flags)
{
    logCore(std::string("tun_builder_reroute_gw ipv4=") + flag(ipv4) + " ipv6=" + flag(ipv6) +
            " flags=" + std::to_string(flags) + "\n");
    // Both flags are overwritten, so the last call wins. The flags word is only logged and
    // captured.
    pending_.reroute_ipv4 = ipv4;
    pending_.reroute_ipv6 = ipv6;
    return capture_.tun_builder_reroute_gw(ipv4, ipv6, flags);
}

bool TunConfigBuilder::tun_builder_add_route(const std::string& address, std::int32_t prefix_length,
                                             std::int32_t metric, bool ipv6)
{
    logCall(kRoute, "tun_builder_add_route address=" + address + "/" + std::to_string(prefix_length) +
            " metric=" + std::to_string(metric) + " ipv6=" + flag(ipv6) + "\n");
    // Included and excluded routes of both families share this list, told apart by the last two
    // fields. The length is not checked here; a bad IPv4 one throws when the route is rendered.
    pending_.routes.push_back({address, prefix_length, ipv6, true});
    return capture_.tun_builder_add_route(address, prefix_length, metric, ipv6);
}

bool TunConfigBuilder::tun_builder_exclude_route(const std::string& address, std::int32_t prefix_length,
                                                 std::int32_t metric, bool ipv6)
{
    logCall(kExcludedRoute, "tun_builder_exclude_route address=" + address + "/" + std::to_string(prefix_length) +
            " ipv6=" + flag(ipv6) + "\n");
    pending_.routes.push_back({address, prefix_length, ipv6, false});
    return capture_.tun_builder_exclude_route(address, prefix_length, metric, ipv6);
}

bool TunConfigBuilder::tun_builder_set_dns_options(const DnsOptions& dns)
{
    static constexpr const char* prefix = "tun_builder_set_dns_options ";
    // The capture gets the full options, including servers skipped below, and its answer is
    // ignored: the result of this method says whether pending_ holds a usable server.
    capture_.tun_builder_set_dns_options(dns);
    for (const auto& domain : dns.search_domains)
        pending_.search_domains.push_back(domain.to_string());

    // The map walks the servers in ascending priority.
    for (const auto& [priority, server] : dns.servers) {
        // The server's own text ends with its line feed.
        const std::string name = "DNS server " + std::to_string(priority);
        if (server.dnssec == DnsServer::Security::Yes) {
            logCall(kSkippedDns, std::string(prefix) + "Skipping DNS server entry as it requires DNS security: " +
                    server.to_string());
            leaveOut("dns", name + ": it requires DNSSEC, which the system's DNS settings cannot ask for");
            // This skips the server's domains as well, unlike a server that merely loses its
            // addresses to their ports: matching names for a server that is not used would send
            // them to the wrong one.
            continue;
        }
        // The comparison catches HTTPS and every transport the enumeration places after it, so the
        // order of its values matters here.
        if (server.transport >= DnsServer::Transport::HTTPS) {
            logCall(kSkippedDns, std::string(prefix) +
                    "Skipping DNS server entry as it requires DNS over TLS or DNS over HTTPS: " +
                    server.to_string());
            leaveOut("dns", name + ": it requires DNS over TLS or HTTPS, which the system's DNS settings cannot carry");
            continue;
        }
        for (const auto& address : server.addresses) {
            // Port 0 stands for the default. An address with port 0 or 53 is kept, one with 5353
            // is left out; only the address itself is recorded, as the pending list has no room
            // for a port.
            if (address.port == 0 || address.port == 53) {
                pending_.dns_servers.push_back(address.address);
            } else {
                logCall(kSkippedDns, std::string(prefix) + "Skipping address " + address.to_string() +
                        " as it uses a non-default port\n");
                leaveOut("dns", name + " address " + address.to_string() + ": the system's DNS settings take port 53 only");
            }
        }
        // Split DNS still applies to the domains of a server whose addresses were all skipped.
        for (const auto& domain : server.domains)
            pending_.match_domains.push_back(domain.to_string());
    }

    // Checks the accumulated list, so a server from an earlier call also counts. Search and match
    // domains recorded above stay in pending_ even when the answer is false.
    if (pending_.dns_servers.empty()) {
        logCore(std::string(prefix) + "tun_builder_set_dns_options error: No valid DNS servers found\n");
        return false;
    }
    logCore(std::string(prefix) + "servers=[" + join(pending_.dns_servers) + "] search=[" +
            join(pending_.search_domains) + "]\n");
    return true;
}

bool TunConfigBuilder::tun_builder_set_mtu(std::int32_t mtu)
{
    logCore("tun_builder_set_mtu " + std::to_string(mtu) + "\n");
    // Stored as it comes; a value of zero or less is ignored when the settings are rendered.
    pending_.mtu = mtu;
    return capture_.tun_builder_set_mtu(mtu);
}

bool TunConfigBuilder::tun_builder_set_session_name(const std::string& name)
{
    CRVN_TUNNEL_DEBUG("tun_builder_set_session_name (no-op on macOS)");
    return capture_.tun_builder_set_session_name(name);
}

bool TunConfigBuilder::tun_builder_add_proxy_bypass(const std::string& host)
{
    CRVN_TUNNEL_DEBUG("tun_builder_add_proxy_bypass " << host);
    // Empty entries are accepted here and dropped when the settings are rendered.
    pending_.proxy_bypass_hosts.push_back(host);
    return capture_.tun_builder_add_proxy_bypass(host);
}

// A rejected URL leaves one accepted earlier in force. The reason quotes at most 64 bytes of it: a
// URL of 70 bytes shows the first 64 and "...". The capture is told either way.
bool TunConfigBuilder::tun_builder_set_proxy_auto_config_url(const std::string& url)
{
    CRVN_TUNNEL_DEBUG("tun_builder_set_proxy_auto_config_url " << url);
    // The system's settings carry a URL; text that is none would be dropped there unsaid.
    if (url.empty() || !platform::foundation::URL::parse(url))
        leaveOut("proxy", "PROXY_AUTO_CONFIG_URL: \"" + url.substr(0, 64) + (url.size() > 64 ? "...\"" : "\"") +
                              " is no URL");
    else {
        pending_.proxy_auto_config_url = url;
        pending_.auto_config_set = true;
    }
    return capture_.tun_builder_set_proxy_auto_config_url(url);
}

bool TunConfigBuilder::tun_builder_set_proxy_http(const std::string& host, std::int32_t port)
{
    CRVN_TUNNEL_DEBUG("tun_builder_set_proxy_http " << host << ":" << port);
    if (host.empty()) {
        leaveOut("proxy", "PROXY_HTTP: it names no host");
    } else {
        // Host, port and flag are set together, so the flag implies a host that is not empty. A
        // later call without a host leaves these values alone, and the port is not checked.
        pending_.http_proxy_host = host;
        pending_.http_proxy_port = port;
        pending_.http_proxy_set = true;
    }
    return capture_.tun_builder_set_proxy_http(host, port);
}

bool TunConfigBuilder::tun_builder_set_proxy_https(const std::string& host, std::int32_t port)
{
    CRVN_TUNNEL_DEBUG("tun_builder_set_proxy_https " << host << ":" << port);
    if (host.empty()) {
        leaveOut("proxy", "PROXY_HTTPS: it names no host");
    } else {
        // Kept apart from the HTTP fields, so either proxy can be set without the other.
        pending_.https_proxy_host = host;
        pending_.https_proxy_port = port;
        pending_.https_proxy_set = true;
    }
    return capture_.tun_builder_set_proxy_https(host, port);
}

bool TunConfigBuilder::tun_builder_add_wins_server(const std::string& address)
{
    CRVN_TUNNEL_DEBUG("tun_builder_add_wins_server throwing");
    // Name resolution the server asked for and the tunnel does not give: said with the DNS settings.
    leaveOut("dns", "WINS server " + address + ": the system's settings carry no WINS server");
    // The reason has to be recorded before this throws. The server never reaches capture_.
    refuse("not expecting");
}

bool TunConfigBuilder::tun_builder_set_allow_family(std::int32_t family, bool allow)
{
    CRVN_TUNNEL_DEBUG("tun_builder_set_allow_family " << family << " allow: " << (allow ? 1 : 0));
    // The block is a latch: a later call that allows IPv6 does not lift it. Refusing IPv4 changes
    // nothing in pending_ and is only captured.
    if (family == FAMILY_IPV6 && !allow)
        pending_.block_ipv6 = true;
    return capture_.tun_builder_set_allow_family(family, allow);
}

// Accepted without a trace: neither pending_ nor capture_ learns of it.
bool TunConfigBuilder::tun_builder_set_allow_local_dns(bool /*allow*/)
{
    return true;
}

// Lets the caller report settings it dropped itself; they share the counts and bounds of those
// dropped here.
void TunConfigBuilder::tun_builder_left_out(const std::string& setting, const std::string& reason)
{
    leaveOut(setting, reason);
}

void TunConfigBuilder::leaveOut(const std::string& setting, const std::string& reason)
{
    // A server may push thousands of bad options: the first few of a kind, then how many more.
    const std::size_t n = ++left_out_counts_[setting];
    // Counted per setting, so a flood of DNS reasons cannot crowd out a proxy one. Reasons may
    // quote pushed text, hence the escaping and the length bound.
    if (n <= kLoggedCallsPerKind) {
        pending_.left_out.push_back({setting, displayText(reason, kLeftOutReasonLimit)});
        return;
    }
    const std::string more = std::to_string(n - kLoggedCallsPerKind) + " more";
    // The first reason over the limit adds the closing entry "1 more"; the next rewrites it to "2
    // more" and so on. A setting thus never holds more than kLoggedCallsPerKind + 1 entries.
    if (n == kLoggedCallsPerKind + 1) {
        pending_.left_out.push_back({setting, more});
        return;
    }
    // The closing entry is the last one of its setting, but entries of other settings may follow
    // it, so the search runs from the back and stops at the first match.
    for (auto it = pending_.left_out.rbegin(); it != pending_.left_out.rend(); ++it)
        if (it->setting == setting) {
            it->reason = more;
            break;
        }
}

// No device is opened through the builder: the system interface applies the finished
// configuration, so a call here means the engine is being driven in a way this client does not
// support.
std::int32_t TunConfigBuilder::tun_builder_establish()
{
    CRVN_TUNNEL_DEBUG("tun_builder_establish");
    refuse("not expecting");
}

bool TunConfigBuilder::tun_builder_persist()
{
    CRVN_TUNNEL_DEBUG("tun_builder_persist throwing");
    refuse("not expecting");
}

std::vector<std::string> TunConfigBuilder::tun_builder_get_local_networks(bool /*ipv6*/)
{
    CRVN_TUNNEL_DEBUG("tun_builder_get_local_networks throwing");
    refuse("not expecting");
}

void TunConfigBuilder::tun_builder_establish_lite()
{
    CRVN_TUNNEL_DEBUG("tun_builder_establish_lite");
    refuse("not expecting");
}

// Settings are removed through the system interface's clearNetworkConfig, so the builder has
// nothing to tear down and refuses.
void TunConfigBuilder::tun_builder_teardown(bool /*disconnect*/)
{
    CRVN_TUNNEL_DEBUG("tun_builder_teardown");
    refuse("not expecting");
}
