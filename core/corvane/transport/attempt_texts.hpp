#pragma once
// The log texts of one attempt to reach a server: where it went ("Contacting 192.0.2.1:1194 via UDP"),
// why its transport gave up (a name that did not resolve, a refused connect), the session's "Transport
// Error: " line that carries such a failure, and the client's line when the server never answered.
// The transports, the session and the client write them from here; the extension reads them from the
// core's log to tell an operator why each attempt failed (extension/provider/attempt_failures.hpp), so
// the one definition keeps the writer and the reader in step.

#include <string>
#include <string_view>

namespace corvane::attempt_text {

inline constexpr std::string_view kContacting = "Contacting ";
inline constexpr std::string_view kVia = " via ";
// The `via` of a connect to the HTTP proxy.
inline constexpr std::string_view kViaHttpProxy = "HTTP Proxy";
inline constexpr std::string_view kResolveError = "DNS resolve error on '";
inline constexpr std::string_view kResolveErrorFor = "' for ";
// The kind of lookup in the resolve error of the HTTP proxy's name.
inline constexpr std::string_view kHttpProxyLookup = "TCP (HTTP proxy)";
inline constexpr std::string_view kConnectError = " connect error on '";
// What the connect error of the HTTP proxy says after its endpoint.
inline constexpr std::string_view kHttpProxySession = " for TCP-via-HTTP-proxy session";
inline constexpr std::string_view kTransportError = "Transport Error: ";
inline constexpr std::string_view kServerPollTimeout = "Server poll timeout, trying next remote entry...";

// "Contacting ENDPOINT via VIA": an attempt's contact with the endpoint (endpoint_text).
inline std::string contacting(std::string_view endpoint, std::string_view via)
{
    std::string line(kContacting);
    line.append(endpoint).append(kVia).append(via);
    return line;
}

// "DNS resolve error on 'HOST' for LOOKUP: MESSAGE", LOOKUP being "UDP session", "TCPv4 session" or
// kHttpProxyLookup.
inline std::string resolve_error(std::string_view host, std::string_view lookup, std::string_view message)
{
    std::string text(kResolveError);
    text.append(host).append(kResolveErrorFor).append(lookup).append(": ").append(message);
    return text;
}

// "LABEL connect error on 'HOST:PORT' (ENDPOINT)SESSION: MESSAGE"; SESSION is empty for a server and
// kHttpProxySession for the HTTP proxy.
inline std::string connect_error(std::string_view label, std::string_view host, std::string_view port,
                                 std::string_view endpoint, std::string_view session, std::string_view message)
{
    std::string text(label);
    text.append(kConnectError).append(host).append(":").append(port).append("' (").append(endpoint).append(")");
    text.append(session).append(": ").append(message);
    return text;
}

}  // namespace corvane::attempt_text
