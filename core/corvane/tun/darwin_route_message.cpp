/*
 * Encodes a route lookup as raw bytes and decodes the kernel's messages through bounded windows,
 * keeping no state between calls. The bytes of build_request go out first; is_own_reply then picks
 * the matching message by sequence number and process id, and parse_reply walks the addresses
 * behind its header to fill a RouteAnswer. link_hwaddr stands apart and reads a single link-level
 * address. Lengths inside a message are checked against the bytes present before anything is read
 * at the fixed offsets.
 */
#include "core/corvane/tun/darwin_route_message.hpp"

#include <string>

#include "core/corvane/tun/host_order.hpp"

namespace corvane::darwin_route {

namespace {

// Header fields.
constexpr std::size_t off_addrs = 12;
constexpr std::size_t off_pid = 16;
constexpr std::size_t off_seq = 20;
// Socket address lengths and field offsets.
constexpr std::uint8_t sin_len = 16;
constexpr std::uint8_t sin6_len = 28;
constexpr std::size_t sin_addr_off = 4;
constexpr std::size_t sin6_addr_off = 8;
constexpr std::size_t sin6_scope_off = 24;
constexpr std::size_t sdl_name_off = 8;
constexpr std::size_t sdl_nlen_off = 5;
constexpr std::size_t sdl_alen_off = 6;
constexpr std::size_t max_iface_name = 15;

// A window over `msg` starting `offset` bytes in; empty when msg is shorter.
ConstBuffer from(ConstBuffer msg, std::size_t offset)
{
    if (offset > msg.size())
        return {};
    msg.advance(offset);
    return msg;
}

// Makes no size check of its own: callers first make sure that the whole field lies inside `msg`.
// The buffer is passed by value, so the caller's window does not move.
template <typename T>
T field(ConstBuffer msg, std::size_t offset)
{
    ConstBuffer at = from(msg, offset);
    return read_host<T>(at);
}

// The next socket address of the walk: its own `sa_len` bytes, while the walk moves over the room it
// occupies (its length rounded up to 4 bytes; 4 for a length of 0). None when that room runs past the
// bytes left.
std::optional<ConstBuffer> next_sockaddr(ConstBuffer& walk)
{
    if (walk.empty())
        return std::nullopt;
    const std::size_t len = walk[0];
    // A length of 7 takes 8 bytes of room and a length of 20 exactly 20; stepping by the bare
    // length would misplace every later address.
    const std::size_t room = len == 0 ? 4 : (len + 3) & ~std::size_t{3};
    if (room > walk.size())
        return std::nullopt;
    ConstBuffer sa = walk.read_window(room);
    // The padding is left out, so later size checks see only the address's own bytes. A length of
    // 0 gives an empty window, which the decoders reject.
    return ConstBuffer(sa.c_data(), len, true);
}

std::optional<IP::Addr> gateway_address(ConstBuffer sa)
{
    if (sa.size() < 2)
        return std::nullopt;
    switch (sa[1]) {
    case family_inet: {
        if (sa.size() < sin_addr_off + 4)
            return std::nullopt;
        ConstBuffer at = from(sa, sin_addr_off);
        return IP::Addr(IPv4::Addr::from_uint32(at.read_u32()));
    }
    case family_inet6: {
        // Needs all 28 bytes: the address fills bytes 8 to 23 and the scope id bytes 24 to 27.
        if (sa.size() < sin6_scope_off + 4)
            return std::nullopt;
        ConstBuffer at = from(sa, sin6_addr_off);
        unsigned char bytes[16];
        at.read_bytes(std::span<unsigned char>(bytes));
        return IP::Addr(IPv6::Addr::from_bytes(bytes, field<std::uint32_t>(sa, sin6_scope_off)));
    }
    default:
        // Another family, such as a link-level gateway, still counts as a gateway, so this is an
        // unspecified address and not nullopt.
        return IP::Addr();
    }
}

std::string interface_name(ConstBuffer sdl)
{
    if (sdl.size() < sdl_name_off || sdl[1] != family_link)
        return {};
    const std::size_t nlen = sdl[sdl_nlen_off];
    // The subtraction cannot wrap, as the size was found to be at least 8 above.
    if (nlen < 1 || nlen > max_iface_name || nlen > sdl.size() - sdl_name_off)
        return {};
    return from(sdl, sdl_name_off).read_window(nlen).to_string();
}

}  // namespace

std::vector<std::uint8_t> build_request(const IP::Addr& dest)
{
    const bool v6 = dest.version() == IP::Addr::V6;
    const std::uint8_t sa_len = v6 ? sin6_len : sin_len;
    std::vector<std::uint8_t> msg;
    msg.reserve(buffer_size);
    put_host(msg, static_cast<std::uint16_t>(header_size + sa_len));  // rtm_msglen
    msg.push_back(rtm_version);
    msg.push_back(rtm_get);
    put_host(msg, std::uint16_t{0});  // rtm_index
    put_host(msg, std::uint16_t{0});  // alignment
    put_host(msg, rtf_up);
    put_host(msg, rta_dst | rta_gateway | rta_ifp);
    // The kernel puts the requesting process's id into its reply, and is_own_reply compares that
    // one.
    put_host(msg, std::int32_t{0});     // rtm_pid
    put_host(msg, request_seq);         // rtm_seq
    put_host(msg, std::int32_t{0});     // rtm_errno
    put_host(msg, std::int32_t{0});     // rtm_use
    put_host(msg, std::uint32_t{0});    // rtm_inits
    // The fields so far take 36 bytes; the zeros fill the other 56, so that the destination starts
    // at byte 92.
    msg.resize(header_size, 0);         // rtm_rmx: 14 metrics
    msg.push_back(sa_len);
    if (v6) {
        msg.push_back(family_inet6);
        put_host(msg, std::uint16_t{0});  // port
        put_host(msg, std::uint32_t{0});  // flow information
        unsigned char bytes[16];
        dest.to_ipv6().to_bytes(bytes);
        msg.insert(msg.end(), bytes, bytes + sizeof bytes);
        put_host(msg, dest.to_ipv6().scope_id());
    } else {
        const std::uint32_t a = dest.to_ipv4().to_uint32();
        msg.push_back(family_inet);
        put_host(msg, std::uint16_t{0});  // port
        // Highest byte first, as network order wants: 0x0A000001 is written as 10, 0, 0, 1.
        for (int shift = 24; shift >= 0; shift -= 8)
            msg.push_back(static_cast<std::uint8_t>(a >> shift));
        msg.resize(msg.size() + 8, 0);
    }
    return msg;
}

bool is_own_reply(ConstBuffer msg, std::int32_t pid)
{
    // 24 bytes cover both fields, since the process id lies before the sequence number.
    if (msg.size() < off_seq + 4)
        return false;
    return field<std::int32_t>(msg, off_seq) == request_seq && field<std::int32_t>(msg, off_pid) == pid;
}

RouteAnswer parse_reply(ConstBuffer msg)
{
    RouteAnswer answer;
    if (msg.size() < header_size)
        return answer;
    const std::uint32_t addrs = field<std::uint32_t>(msg, off_addrs);
    // The addresses lie behind the header, inside both the message's own length and what was received.
    const std::size_t msglen = field<std::uint16_t>(msg, 0);
    if (msglen < header_size)
        return answer;
    // A reply that claims 200 bytes of which 150 arrived leaves 58 to walk.
    ConstBuffer walk = from(ConstBuffer(msg.c_data(), std::min(msglen, msg.size()), true), header_size);

    std::optional<ConstBuffer> gateway, ifp;
    // Addresses follow one another in ascending bit order, so those not wanted are stepped over
    // too; with mask 0x13 the gateway is found only after the destination.
    for (unsigned bit = 0; bit < 32; ++bit) {
        if (!(addrs & (std::uint32_t{1} << bit)))
            continue;
        const auto sa = next_sockaddr(walk);
        if (!sa)
            break;  // the rest of the addresses cannot be located
        if ((std::uint32_t{1} << bit) == rta_gateway)
            gateway = sa;
        else if ((std::uint32_t{1} << bit) == rta_ifp)
            ifp = sa;
    }
    if (!gateway)
        return answer;
    const auto address = gateway_address(*gateway);
    if (!address)
        return answer;
    answer.has_gateway = true;
    answer.gateway = *address;
    if (ifp)
        answer.iface = interface_name(*ifp);
    return answer;
}

std::optional<std::array<std::uint8_t, 6>> link_hwaddr(ConstBuffer sdl)
{
    if (sdl.size() < sdl_name_off || sdl[1] != family_link)
        return std::nullopt;
    const std::size_t len = std::min<std::size_t>(sdl[0], sdl.size());
    const std::size_t nlen = sdl[sdl_nlen_off];
    // The order matters: `len` is known to reach 8 before 8 is subtracted from it. With a 3-byte
    // name the address must be at least 17 bytes long, its hardware part at bytes 11 to 16.
    if (sdl[sdl_alen_off] < 6 || len < sdl_name_off || nlen + 6 > len - sdl_name_off)
        return std::nullopt;
    ConstBuffer at = from(sdl, sdl_name_off + nlen);
    std::array<std::uint8_t, 6> hw;
    at.read_bytes(std::span<unsigned char>(hw));
    return hw;
}

}  // namespace corvane::darwin_route
