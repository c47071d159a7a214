/*
 * Turns endpoint data, hardware addresses, durations, pushed options and TLS flags into the texts
 * and small numbers that a session logs, sends or reports. The functions share no state and need
 * no order of calls. add_hwaddr_peer_info() formats its address with hwaddr_text() and is the one
 * that writes into the configuration. parse_auth_pending_timeout() returns the raw number, and its
 * caller has to limit it.
 */
#include "core/corvane/client/session_text.hpp"

#include <asio/ip/address.hpp>

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "core/corvane/foundation/hex.hpp"
#include "core/corvane/foundation/log.hpp"
#include "core/corvane/protocol/peer_info.hpp"

namespace corvane::ClientProto {

std::string server_endpoint_text(const TransportClient& transport)
{
    std::string host, port, proto, ip_addr;
    transport.remote_endpoint_info(host, port, proto, ip_addr);
    return "[" + host + "]:" + port + " (" + ip_addr + ") via " + proto;
}

std::string hwaddr_text(const std::array<std::uint8_t, 6>& hwaddr)
{
    return render_hex_sep(hwaddr.data(), hwaddr.size(), ':', false);
}

void add_hwaddr_peer_info(ProtoConfig& config, const IP::Addr& remote, const GatewayLookup& lookup)
{
    // Replaced before the early return, so a configuration that announces nothing still loses the
    // values of an earlier connection.
    config.transport_peer_info.reset(new PeerInfo::Set());
    if (!config.push_peer_info || (config.client_peer_info && config.client_peer_info->contains("IV_HWADDR")))
        return;
    const MacGatewayInfo route = lookup(remote);
    if (route.flags & MacGatewayInfo::HWADDR_DEFINED)
        config.transport_peer_info->append("IV_HWADDR", hwaddr_text(route.hwaddr));
}

std::uint32_t keepalive_seconds(Time duration) noexcept
{
    if (duration.is_infinite())
        return 0;
    const Time::base_type seconds = duration.to_seconds();
    // Limited before the cast, which would otherwise wrap: 4294967296 would become 0, the value
    // used for an infinite duration.
    return seconds > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                               : static_cast<std::uint32_t>(seconds);
}

std::string connected_client_ip(OptionList& pushed)
{
    // The block covers both reading the option and parsing the address, so a bad pushed value
    // costs only this text and not the connection.
    try {
        const std::string text = pushed.get_optional("client-ip", 1, 256);
        if (text.empty())
            return {};
        const IP::Addr addr = IP::Addr::from_string(text, "client-ip");
        if (addr.to_asio().is_unspecified())
            return "UNSPEC";
        return addr.to_string();
    } catch (const std::exception& e) {
        CRVN_LOG("exception parsing client-ip: " << e.what());
        return {};
    }
}

std::vector<std::string> tls_warning_texts(std::uint32_t flags)
{
    std::vector<std::string> texts;
    // The bits are tested independently: 3 gives both texts, 0 gives an empty list.
    if (flags & 1)
        texts.emplace_back("TLS: received certificate signed with MD5. Please inform your admin to upgrade to a "
                           "stronger algorithm. Support for MD5 will be dropped in the near future");
    if (flags & 2)
        texts.emplace_back("TLS: received certificate signed with SHA1. Please inform your admin to upgrade to a "
                           "stronger algorithm. Support for SHA1 signatures will be dropped in the future");
    return texts;
}

bool parse_auth_pending_timeout(const std::string& value, std::uint64_t& seconds) noexcept
{
    const char* begin = value.c_str();
    char* end = nullptr;
    // strtoull() sets errno only on failure, so an old ERANGE would turn down a good number.
    errno = 0;
    const unsigned long long v = std::strtoull(begin, &end, 10);
    // The first test catches an empty or non-numeric value. "30abc" passes as 30, and `seconds` is
    // written only on success.
    if (end == begin || errno == ERANGE)
        return false;
    seconds = v;
    return true;
}

}  // namespace corvane::ClientProto
