/*
 * Turns events into text for the application: event_name maps a type number to its name through a
 * fixed table, and the render overrides build the info string from the fields an event holds.
 * Event classes without an override here inherit the empty text or the bare reason. Rendering only
 * reads the event and returns a new string.
 */
#include "core/corvane/foundation/client_event.hpp"

#include <iterator>

namespace corvane::ClientEvent {

namespace {
// Sized by its entries: a missing or extra name fails the build instead of reading as null.
constexpr const char* names[] = {
    "DISCONNECTED",
    "CONNECTED",
    "RECONNECTING",
    "AUTH_PENDING",
    "RESOLVE",
    "WAIT",
    "WAIT_PROXY",
    "CONNECTING",
    "GET_CONFIG",
    "ASSIGN_IP",
    "ADD_ROUTES",
    "ECHO",
    "INFO",
    "CUSTOM_CONTROL",
    "WARN",
    "PAUSE",
    "RESUME",
    "RELAY",
    "COMPRESSION_ENABLED",
    "UNSUPPORTED_FEATURE",
    "TRANSPORT_ERROR",
    "TUN_ERROR",
    "CLIENT_RESTART",
    "AUTH_FAILED",
    "CERT_VERIFY_FAIL",
    "SSL_CA_MD_TOO_WEAK",
    "SSL_CA_KEY_TOO_SMALL",
    "TLS_VERSION_MIN",
    "TLS_ALERT_PROTOCOL_VERSION",
    "TLS_ALERT_UNKNOWN_CA",
    "TLS_ALERT_MISC",
    "TLS_ALERT_HANDSHAKE_FAILURE",
    "TLS_ALERT_CERTIFICATE_EXPIRED",
    "TLS_ALERT_CERTIFICATE_REVOKED",
    "TLS_ALERT_BAD_CERTIFICATE",
    "TLS_ALERT_UNSUPPORTED_CERTIFICATE",
    "TLS_SIGALG_DISALLOWED_OR_UNSUPPORTED",
    "CLIENT_HALT",
    "CLIENT_SETUP",
    "TUN_HALT",
    "CONNECTION_TIMEOUT",
    "INACTIVE_TIMEOUT",
    "DYNAMIC_CHALLENGE",
    "PROXY_NEED_CREDS",
    "PROXY_ERROR",
    "TUN_SETUP_FAILED",
    "TUN_IFACE_CREATE",
    "TUN_IFACE_DISABLED",
    "EPKI_ERROR",
    "EPKI_INVALID_ALIAS",
    "RELAY_ERROR",
    "COMPRESS_ERROR",
    "NTLM_MISSING_CRYPTO",
    "SESSION_EXPIRED",
    "NEED_CREDS",
};
// Checks the count only: two swapped names would still build, so a new type needs its name at the
// same position as in the enum.
static_assert(std::size(names) == N_TYPES);
}  // namespace

const char* event_name(std::size_t type) noexcept
{
    return type < N_TYPES ? names[type] : "UNKNOWN_EVENT_TYPE";
}

std::string Base::render() const
{
    return {};
}

std::string ReasonBase::render() const
{
    // AuthPending inherits this too, so its timeout does not appear in the text.
    return reason_;
}

std::string UnsupportedFeature::render() const
{
    std::string out = "name: ";
    out += name_;
    out += ", reason: ";
    out += reason_;
    out += ", critical: ";
    out += critical_ ? '1' : '0';
    return out;
}

std::string Connected::render() const
{
    std::string out;
    // Without a user the '@' is dropped as well.
    if (!user.empty()) {
        out += user;
        out += '@';
    }
    // Brackets keep the host's own colons apart from the port: host a:b with port 443 gives
    // [a:b]:443.
    if (server_host.find(':') != std::string::npos) {
        out += '[';
        out += server_host;
        out += ']';
    } else {
        out += server_host;
    }
    out += ':';
    out += server_port;
    out += " (";
    out += server_ip;
    out += ") via ";
    out += client_ip;
    out += '/';
    out += server_proto;
    out += " on ";
    out += tun_name;
    // Separators are written even around empty fields, so a tunnel without vpn_ip6 ends in a slash
    // and one without gateways shows gw=[/].
    out += '/';
    out += vpn_ip4;
    out += '/';
    out += vpn_ip6;
    out += " gw=[";
    out += vpn_gw4;
    out += '/';
    out += vpn_gw6;
    out += ']';
    out += " mtu=";
    out += vpn_mtu;
    // Index 0 counts as known and is printed; negative values are left out.
    if (vpn_interface_index >= 0) {
        out += " vpn_interface_index=";
        out += std::to_string(vpn_interface_index);
    }
    return out;
}

}  // namespace corvane::ClientEvent
