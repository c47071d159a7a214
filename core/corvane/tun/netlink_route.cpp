/*
 * Encodes the kernel's route query and decodes the answer, holding no socket and no state between
 * calls. build_request lays the two fixed headers and the attributes into one byte vector and
 * fills in the total length last. parse_reply walks the messages of one datagram, passes over
 * those that belong to another request or port, and hands the first matching route to read_route,
 * which fills the Reply. Reads that run out of bytes arrive in parse_reply as a BufferException
 * and become a failed reply.
 */
#include "core/corvane/tun/netlink_route.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>

#include "core/corvane/tun/host_order.hpp"

namespace corvane::netlink_route {

namespace {

constexpr std::size_t header_size = 16;  // struct nlmsghdr
constexpr std::size_t rtmsg_size = 12;   // struct rtmsg
constexpr std::size_t attr_header_size = 4;

// Rounds up to netlink's 4-byte boundary: 5 becomes 8, while 8 stays 8.
std::size_t align4(std::size_t n)
{
    return (n + 3) & ~std::size_t{3};
}

// Moves past the padding that aligns the next item, or to the end when the padding is cut short.
void skip_padding(ConstBuffer& in, std::size_t used)
{
    in.advance(std::min(align4(used) - used, in.size()));
}

// The length field counts the attribute header and payload but not the padding, so a 4-byte
// address is stored with length 8. Padding is computed from the whole message's size, which works
// because every attribute starts on a 4-byte boundary, the first at byte 28.
void put_attr(std::vector<std::uint8_t>& msg, std::uint16_t type, const void* data, std::size_t size)
{
    put_host(msg, static_cast<std::uint16_t>(attr_header_size + size));
    put_host(msg, type);
    const auto* p = static_cast<const std::uint8_t*>(data);
    msg.insert(msg.end(), p, p + size);
    msg.resize(align4(msg.size()), 0);
}

// The attributes of an RTM_NEWROUTE body (behind its rtmsg).
void read_route(ConstBuffer body, Reply& reply)
{
    const std::uint8_t family = body.read_u8();
    // The family was the first byte of the rtmsg, so 11 bytes remain before the attributes.
    body.advance(rtmsg_size - 1);
    bool have_gateway = false;
    unsigned char gw[16] = {};
    std::size_t gw_size = 0;
    while (!body.empty()) {
        const std::uint16_t len = read_host<std::uint16_t>(body);
        const std::uint16_t type = read_host<std::uint16_t>(body);
        // A length below 4 would wrap the unsigned subtraction below into a huge window size.
        if (len < attr_header_size)
            throw BufferException(BufferException::buffer_underflow, "netlink attribute length");
        // Cutting the payload out as its own window moves `body` past it, so attributes that are
        // ignored below still leave the walk at the right place.
        ConstBuffer payload = body.read_window(len - attr_header_size);
        skip_padding(body, len);
        if (type == RTA_OIF && payload.size() == 4) {
            reply.oif = read_host<std::uint32_t>(payload);
        } else if (type == RTA_GATEWAY && ((family == AF_INET && payload.size() == 4) ||
                                           (family == AF_INET6 && payload.size() == 16))) {
            gw_size = payload.size();
            payload.read_bytes(std::span<unsigned char>(gw, gw_size));
            have_gateway = true;
        }
    }
    // The address is built only after the walk, because RTA_OIF may come after RTA_GATEWAY and a
    // link-local gateway needs the interface number as its scope.
    if (!have_gateway)
        return;
    if (gw_size == 4) {
        ConstBuffer v4(gw, 4, true);
        reply.gateway = IP::Addr(IPv4::Addr::from_uint32(v4.read_u32()));
    } else {
        // fe80::/10 names an address only together with its link.
        const bool link_local = gw[0] == 0xfe && (gw[1] & 0xc0) == 0x80;
        reply.gateway = IP::Addr(IPv6::Addr::from_bytes(gw, link_local ? reply.oif : 0));
    }
}

Reply failure()
{
    Reply r;
    r.kind = Reply::failed;
    return r;
}

}  // namespace

// An IPv4 destination gives 36 bytes (16 + 12 + 8), an IPv6 one 48, or 56 with the interface
// attribute.
std::vector<std::uint8_t> build_request(const IP::Addr& dest)
{
    const bool v6 = dest.version() == IP::Addr::V6;
    unsigned char addr[16];
    std::size_t addr_size = 4;
    std::uint32_t oif = 0;
    if (v6) {
        dest.to_ipv6().to_bytes(addr);
        addr_size = 16;
        oif = dest.to_ipv6().scope_id();
    } else {
        // The most significant byte goes first, as on the wire: 0x0a000001 becomes 10, 0, 0, 1.
        const std::uint32_t a = dest.to_ipv4().to_uint32();
        for (int i = 0; i < 4; ++i)
            addr[i] = static_cast<unsigned char>(a >> (24 - 8 * i));
    }

    std::vector<std::uint8_t> msg;
    msg.reserve(header_size + rtmsg_size + 2 * (attr_header_size + 16));
    put_host(msg, std::uint32_t{0});  // length, set below
    put_host(msg, static_cast<std::uint16_t>(RTM_GETROUTE));
    put_host(msg, static_cast<std::uint16_t>(NLM_F_REQUEST));
    put_host(msg, request_seq);
    put_host(msg, std::uint32_t{0});  // port id: the kernel fills in the sender's
    msg.push_back(v6 ? AF_INET6 : AF_INET);
    // The full address width in bits, 32 or 128, so the query is for a single host.
    msg.push_back(static_cast<std::uint8_t>(addr_size * 8));  // rtm_dst_len
    msg.resize(header_size + rtmsg_size, 0);
    put_attr(msg, RTA_DST, addr, addr_size);
    if (oif != 0)
        put_attr(msg, RTA_OIF, &oif, sizeof oif);
    // The length can be taken only once the last attribute is in; it overwrites the four zero
    // bytes written first.
    const auto total = static_cast<std::uint32_t>(msg.size());
    std::memcpy(msg.data(), &total, sizeof total);
    return msg;
}

Reply parse_reply(ConstBuffer datagram, std::uint32_t port_id)
{
    Reply reply;
    try {
        while (!datagram.empty()) {
            const std::uint32_t len = read_host<std::uint32_t>(datagram);
            const std::uint16_t type = read_host<std::uint16_t>(datagram);
            datagram.advance(2);  // flags
            const std::uint32_t seq = read_host<std::uint32_t>(datagram);
            const std::uint32_t pid = read_host<std::uint32_t>(datagram);
            // Checked before the subtraction, which would otherwise wrap as for a short attribute.
            if (len < header_size)
                return failure();
            ConstBuffer body = datagram.read_window(len - header_size);
            skip_padding(datagram, len);
            // The body is already consumed, so the loop resumes at the next message.
            if (seq != request_seq || pid != port_id)
                continue;
            // The request does not ask for an acknowledgement, so an error message answering it is
            // a refusal.
            if (type == NLMSG_ERROR)
                return failure();
            if (type == RTM_NEWROUTE) {
                reply.kind = Reply::route;
                read_route(body, reply);
                return reply;
            }
        }
    } catch (const BufferException&) {
        // `reply` may already be marked as a route and half filled when read_route throws, so a
        // fresh failed reply is returned instead.
        return failure();
    }
    return reply;
}

}  // namespace corvane::netlink_route
