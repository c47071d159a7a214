/*
 * Turns tun builder calls into text lines and decides whether the capture underneath sees them. An
 * override formats its arguments with args_of, hex or one_line and passes them to admit, which
 * records the line, runs a thrower set for that operation and then looks it up in the refuse set.
 * Only when admit answers true does the override go on to the base class, whose result it returns.
 * The record therefore shows what the caller attempted, while the capture's state shows what was
 * let through.
 */
#include "tests/support/recording_tun_builder.hpp"

#include <cstdio>

#include "core/corvane/foundation/split.hpp"
#include "core/corvane/foundation/string_util.hpp"

namespace corvane::test {

namespace {

std::string arg(const std::string& s)
{
    return s;
}
// A string literal passed to args_of would pick this overload, since pointer to bool beats the
// conversion to std::string; pass a std::string instead.
std::string arg(bool b)
{
    return b ? "true" : "false";
}
std::string arg(std::int32_t n)
{
    return std::to_string(n);
}
// Separate from the arg overloads because an unsigned value would be ambiguous between bool and
// std::int32_t. The longest result, "0xffffffff", takes 11 bytes with its terminator, so 16 are
// enough.
std::string hex(std::uint32_t n)
{
    char buf[16];
    std::snprintf(buf, sizeof(buf), "0x%x", n);
    return buf;
}

template <typename... Args>
std::string args_of(const Args&... args)
{
    // Braces fix the evaluation order left to right, and the parts keep the order of the
    // parameters.
    std::vector<std::string> parts{arg(args)...};
    return string::join(parts, ", ");
}

}  // namespace

std::string RecordingTunBuilder::one_line(const DnsOptions& dns)
{
    std::vector<std::string> lines;
    // Empty lines are skipped so that they leave no bare "; " in the result.
    for (const std::string& line : Split::by_char(dns.to_string(), '\n'))
        if (!line.empty())
            lines.push_back(string::trim_copy(line));
    return string::join(lines, "; ");
}

std::vector<std::string> RecordingTunBuilder::calls_of(const std::string& op) const
{
    std::vector<std::string> out;
    // The opening bracket is part of the comparison, so asking for "tun_builder_establish" does
    // not also return the "tun_builder_establish_lite()" lines. A recorded line shorter than the
    // prefix simply compares unequal.
    for (const std::string& c : calls)
        if (c.compare(0, op.size() + 1, op + "(") == 0)
            out.push_back(c);
    return out;
}

// The order matters: recording comes first, so a call that throws or is refused still appears in
// calls. A thrower that returns normally does not decide the answer; the refuse set is still
// consulted. Empty args give a line such as "tun_builder_persist()".
bool RecordingTunBuilder::admit(const char* op, std::string args)
{
    calls.push_back(std::string(op) + "(" + args + ")");
    if (const auto it = throw_on.find(op); it != throw_on.end())
        it->second();
    return refuse.count(op) == 0;
}

// The short circuit keeps a refused call from the capture. The base class name must be spelled
// out, as an unqualified call would come back here and recurse. The other overrides follow the
// same pattern.
bool RecordingTunBuilder::tun_builder_new()
{
    return admit("tun_builder_new", {}) && TunBuilderCapture::tun_builder_new();
}

bool RecordingTunBuilder::tun_builder_set_layer(std::int32_t layer)
{
    return admit("tun_builder_set_layer", args_of(layer)) && TunBuilderCapture::tun_builder_set_layer(layer);
}

bool RecordingTunBuilder::tun_builder_set_remote_address(const std::string& address, bool ipv6)
{
    return admit("tun_builder_set_remote_address", args_of(address, ipv6)) &&
           TunBuilderCapture::tun_builder_set_remote_address(address, ipv6);
}

bool RecordingTunBuilder::tun_builder_add_address(const std::string& address, std::int32_t prefix_length,
                                                  const std::string& gateway, bool ipv6, bool net30)
{
    return admit("tun_builder_add_address", args_of(address, prefix_length, gateway, ipv6, net30)) &&
           TunBuilderCapture::tun_builder_add_address(address, prefix_length, gateway, ipv6, net30);
}

bool RecordingTunBuilder::tun_builder_set_route_metric_default(std::int32_t metric)
{
    return admit("tun_builder_set_route_metric_default", args_of(metric)) &&
           TunBuilderCapture::tun_builder_set_route_metric_default(metric);
}

bool RecordingTunBuilder::tun_builder_reroute_gw(bool ipv4, bool ipv6, std::uint32_t flags)
{
    // The flags are appended by hand to get hexadecimal: true, false and 0x113 become "true,
    // false, 0x113".
    return admit("tun_builder_reroute_gw", args_of(ipv4, ipv6) + ", " + hex(flags)) &&
           TunBuilderCapture::tun_builder_reroute_gw(ipv4, ipv6, flags);
}

bool RecordingTunBuilder::tun_builder_add_route(const std::string& address, std::int32_t prefix_length,
                                                std::int32_t metric, bool ipv6)
{
    return admit("tun_builder_add_route", args_of(address, prefix_length, metric, ipv6)) &&
           TunBuilderCapture::tun_builder_add_route(address, prefix_length, metric, ipv6);
}

bool RecordingTunBuilder::tun_builder_exclude_route(const std::string& address, std::int32_t prefix_length,
                                                    std::int32_t metric, bool ipv6)
{
    return admit("tun_builder_exclude_route", args_of(address, prefix_length, metric, ipv6)) &&
           TunBuilderCapture::tun_builder_exclude_route(address, prefix_length, metric, ipv6);
}

bool RecordingTunBuilder::tun_builder_set_dns_options(const DnsOptions& dns)
{
    // Stored before admit, so the full options are kept even when the call is then refused or
    // throws.
    dns_calls.push_back(dns);
    return admit("tun_builder_set_dns_options", one_line(dns)) &&
           TunBuilderCapture::tun_builder_set_dns_options(dns);
}

bool RecordingTunBuilder::tun_builder_set_mtu(std::int32_t mtu)
{
    return admit("tun_builder_set_mtu", args_of(mtu)) && TunBuilderCapture::tun_builder_set_mtu(mtu);
}

bool RecordingTunBuilder::tun_builder_set_session_name(const std::string& name)
{
    return admit("tun_builder_set_session_name", args_of(name)) &&
           TunBuilderCapture::tun_builder_set_session_name(name);
}

bool RecordingTunBuilder::tun_builder_add_proxy_bypass(const std::string& host)
{
    return admit("tun_builder_add_proxy_bypass", args_of(host)) &&
           TunBuilderCapture::tun_builder_add_proxy_bypass(host);
}

bool RecordingTunBuilder::tun_builder_set_proxy_auto_config_url(const std::string& url)
{
    return admit("tun_builder_set_proxy_auto_config_url", args_of(url)) &&
           TunBuilderCapture::tun_builder_set_proxy_auto_config_url(url);
}

bool RecordingTunBuilder::tun_builder_set_proxy_http(const std::string& host, std::int32_t port)
{
    return admit("tun_builder_set_proxy_http", args_of(host, port)) &&
           TunBuilderCapture::tun_builder_set_proxy_http(host, port);
}

bool RecordingTunBuilder::tun_builder_set_proxy_https(const std::string& host, std::int32_t port)
{
    return admit("tun_builder_set_proxy_https", args_of(host, port)) &&
           TunBuilderCapture::tun_builder_set_proxy_https(host, port);
}

bool RecordingTunBuilder::tun_builder_add_wins_server(const std::string& address)
{
    return admit("tun_builder_add_wins_server", args_of(address)) &&
           TunBuilderCapture::tun_builder_add_wins_server(address);
}

// The family is written as the plain number the caller passed, so expected lines in tests must use
// that number and not a name.
bool RecordingTunBuilder::tun_builder_set_allow_family(std::int32_t family, bool allow)
{
    return admit("tun_builder_set_allow_family", args_of(family, allow)) &&
           TunBuilderCapture::tun_builder_set_allow_family(family, allow);
}

bool RecordingTunBuilder::tun_builder_set_allow_local_dns(bool allow)
{
    return admit("tun_builder_set_allow_local_dns", args_of(allow)) &&
           TunBuilderCapture::tun_builder_set_allow_local_dns(allow);
}

// The result is an integer and not a bool, so a refusal is reported as -1 and the capture's own
// establish does not run.
std::int32_t RecordingTunBuilder::tun_builder_establish()
{
    return admit("tun_builder_establish", {}) ? TunBuilderCapture::tun_builder_establish() : -1;
}

bool RecordingTunBuilder::tun_builder_persist()
{
    return admit("tun_builder_persist", {}) && TunBuilderCapture::tun_builder_persist();
}

std::vector<std::string> RecordingTunBuilder::tun_builder_get_local_networks(bool ipv6)
{
    // A refusal gives an empty list, which the caller cannot tell from a capture that has no
    // networks to report.
    if (!admit("tun_builder_get_local_networks", args_of(ipv6)))
        return {};
    return TunBuilderCapture::tun_builder_get_local_networks(ipv6);
}

// With no return value, a refusal is invisible to the caller; it shows only in the capture, which
// is left as it was. The same holds for the teardown below.
void RecordingTunBuilder::tun_builder_establish_lite()
{
    if (admit("tun_builder_establish_lite", {}))
        TunBuilderCapture::tun_builder_establish_lite();
}

void RecordingTunBuilder::tun_builder_teardown(bool disconnect)
{
    if (admit("tun_builder_teardown", args_of(disconnect)))
        TunBuilderCapture::tun_builder_teardown(disconnect);
}

}  // namespace corvane::test
