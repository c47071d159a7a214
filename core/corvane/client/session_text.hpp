#pragma once
// Texts and small values that a client session derives from its transport, its pushed options and its
// protocol configuration for log lines, events and the peer information. Each is a pure function here so
// that the session's entry points only call them.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/corvane/foundation/ip_addr.hpp"
#include "core/corvane/foundation/option_list.hpp"
#include "core/corvane/foundation/time.hpp"
#include "core/corvane/protocol/proto_config.hpp"
#include "core/corvane/transport/transport_client.hpp"
#include "core/corvane/tun/mac_gateway_info.hpp"

namespace corvane::ClientProto {

// "[<host>]:<port> (<ip address>) via <protocol>" from the transport's endpoint description; the host
// is bracketed whatever it is (name, IPv4 or IPv6 address).
std::string server_endpoint_text(const TransportClient& transport);

// Six bytes as lower-case two-digit hexadecimal numbers joined by ":".
std::string hwaddr_text(const std::array<std::uint8_t, 6>& hwaddr);

// Looks up the route to an address (MacGatewayInfo's constructor; a test passes its own answer).
using GatewayLookup = std::function<MacGatewayInfo(const IP::Addr&)>;

// Replaces the configuration's connect-time peer information with a new set, and when the configuration
// lets the client announce its hardware address (push_peer_info) and its configured peer information has
// no "IV_HWADDR" of its own, adds "IV_HWADDR" with the hardware address of the interface that routes to
// `remote`, if the lookup found one. A failing lookup throws MacGatewayInfo::route_gateway_error.
void add_hwaddr_peer_info(ProtoConfig& config, const IP::Addr& remote, const GatewayLookup& lookup);

// A keepalive duration in whole seconds as the transport is told it: ticks / 1024 rounded down, at most
// 4294967295; 0 for 0 or infinite.
std::uint32_t keepalive_seconds(Time duration) noexcept;

// The client IP of the CONNECTED event: the first argument of the last "client-ip" option (at most 256
// characters) parsed as an IP address and printed back, "UNSPEC" for an all-zero address, empty when the
// option is absent. A failure to read or parse it is logged "exception parsing client-ip: <what>" and
// gives the empty text.
std::string connected_client_ip(OptionList& pushed);

// The WARN texts for the TLS warning flags of the primary key (bit 0: a certificate signed with MD5,
// bit 1: with SHA1), MD5 first.
std::vector<std::string> tls_warning_texts(std::uint32_t flags);

// Reads an AUTH_PENDING "timeout" value as the C library's unsigned conversion does: leading blanks and a
// sign accepted (a minus negates modulo 2^64), digits up to the first other character. False when no
// digit came or the value does not fit 64 bits.
bool parse_auth_pending_timeout(const std::string& value, std::uint64_t& seconds) noexcept;

}  // namespace corvane::ClientProto
