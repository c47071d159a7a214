// The byte codecs of the default-gateway lookup: the routing-socket request and reply walk of the
// desktop platform, and the rtnetlink request and reply used here, with crafted replies.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/corvane/foundation/ip_addr.hpp"
#include "core/corvane/tun/darwin_route_message.hpp"
#include "core/corvane/tun/netlink_route.hpp"

// g++ 12 warns about members that a designated initializer leaves out, which is the point of one here.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace corvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds kernel routing messages byte by byte, feeds them to the two parsers, and compares built
// requests with literal hex strings through this lower-case dump. The small builders nest: put
// lays down integers, sin, sin6, sdl and attr make one address or attribute, and DarwinReply and
// nlmsg wrap those in a header. Damaged replies come from the same builders, by overriding a
// length, cutting the tail or patching one byte at a known offset. The tests share no state, so
// their order does not matter.
std::string hex(const Bytes& b)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// Copies the value's bytes in host order. The literal hex strings and the one-byte length patches
// below assume a little-endian host, where 36 becomes 24000000. The type of the argument decides
// how many bytes go out, hence the explicit template arguments and casts at the callers.
template <typename T>
void put(Bytes& out, T v)
{
    unsigned char b[sizeof v];
    std::memcpy(b, &v, sizeof v);
    out.insert(out.end(), b, b + sizeof b);
}

// Callers often pass a temporary vector, which lives only to the end of the full expression, so
// the buffer must not be kept beyond the call it is made for.
ConstBuffer view(const Bytes& b)
{
    return ConstBuffer(b.data(), b.size(), true);
}

TEST(DarwinRoute, RequestsMatchByteForByte)
{
    // rt_msghdr: length, version 5, RTM_GET, index 0, pad, RTF_UP, RTA_DST|RTA_GATEWAY|RTA_IFP, pid 0,
    // seq 1, errno, use, inits, 14 zero metrics; then the destination.
    const std::string header_tail = "050400000000" "01000000" "13000000" "00000000" "01000000" "00000000" "00000000"
                                    "00000000" + std::string(112, '0');
    // The length field counts header and destination: 92 + 16 = 108 = 0x6c here, and 92 + 28 = 120
    // = 0x78 for IPv6.
    EXPECT_EQ(hex(darwin_route::build_request(IP::Addr::from_string("10.1.2.3"))),
              "6c00" + header_tail + "10020000" "0a010203" "0000000000000000");
    const Bytes v6 = darwin_route::build_request(IP::Addr::from_string("2001:db8::1"));
    EXPECT_EQ(v6.size(), 120u);
    EXPECT_EQ(hex(v6), "7800" + header_tail + "1c1e0000" "00000000" "20010db8000000000000000000000001" "00000000");
    // Skips 184 hex digits, the 92 header bytes, so the comparison starts at the destination. The
    // zone 7 must land in the last four bytes, the scope id.
    EXPECT_EQ(hex(darwin_route::build_request(IP::Addr::from_string("fe80::1%7"))).substr(184),
              "1c1e0000" "00000000" "fe800000000000000000000000000001" "07000000");
    // An address with no family has no socket address form, so the builder throws instead of
    // sending an empty request.
    EXPECT_THROW(darwin_route::build_request(IP::Addr()), IP::ip_exception);
}

// A routing-socket reply: the header, then the socket addresses each padded to 4 bytes.
struct DarwinReply {
    // One bit for each entry of sockaddrs, lowest bit first, since the addresses carry no tag of
    // their own. With 0x13 the entries are destination, gateway and interface; 0x1f puts two more
    // between gateway and interface.
    std::uint32_t addrs = 0;
    std::vector<Bytes> sockaddrs;
    std::int32_t pid = 4242;
    std::int32_t seq = 1;
    std::optional<std::uint16_t> msglen;  // default: the whole message
    std::size_t cut = 0;                  // bytes dropped from the end (a short read)

    Bytes bytes() const
    {
        Bytes b;
        // Holds the place of the message length, which is known only after the addresses are
        // appended.
        put<std::uint16_t>(b, 0);
        b.push_back(5);
        b.push_back(4);
        put<std::uint32_t>(b, 0);
        put<std::uint32_t>(b, 1);
        put(b, addrs);
        put(b, pid);
        put(b, seq);
        // The fields written so far end at byte 24; zeros fill the rest of the 92-byte header.
        b.resize(92, 0);
        for (const Bytes& sa : sockaddrs) {
            b.insert(b.end(), sa.begin(), sa.end());
            // An empty entry still takes 4 zero bytes, and others are rounded up: a 17-byte sdl
            // takes 20. The header is a multiple of 4, so rounding the total size also aligns each
            // entry.
            b.resize(sa.empty() ? b.size() + 4 : (b.size() + 3) & ~std::size_t{3}, 0);
        }
        // Taken before the cut, so a cut reply still claims its full length, as a short read
        // would.
        const auto len = static_cast<std::uint16_t>(msglen ? *msglen : b.size());
        std::memcpy(b.data(), &len, 2);
        b.resize(b.size() - cut);
        return b;
    }
};

// The first byte is the structure's own length, 16, and the second its family, 2; the address
// starts at offset 4.
Bytes sin(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d)
{
    return {16, 2, 0, 0, a, b, c, d, 0, 0, 0, 0, 0, 0, 0, 0};
}

Bytes sin6(const char* text, std::uint32_t scope)
{
    // Family 30 is this platform's IPv6 number, unlike the 10 in the netlink cases. 8 bytes here,
    // 16 of address and 4 of scope make the declared 28.
    Bytes s = {28, 30, 0, 0, 0, 0, 0, 0};
    unsigned char a[16];
    IPv6::Addr::from_string(text).to_bytes(a);
    s.insert(s.end(), a, a + 16);
    put(s, scope);
    return s;
}

// sockaddr_dl: length, AF_LINK, index, type, name length, address length, selector length, name, address.
Bytes sdl(const std::string& name, Bytes mac, std::optional<std::uint8_t> len = std::nullopt)
{
    Bytes s = {0, 18, 3, 0, 6, static_cast<std::uint8_t>(name.size()), static_cast<std::uint8_t>(mac.size()), 0};
    s.insert(s.end(), name.begin(), name.end());
    s.insert(s.end(), mac.begin(), mac.end());
    // The override lets the entry claim a length that differs from the bytes it holds; the first
    // byte stays a placeholder until here.
    s[0] = len ? *len : static_cast<std::uint8_t>(s.size());
    return s;
}

TEST(DarwinRoute, OwnReplyBySequenceAndPid)
{
    EXPECT_TRUE(darwin_route::is_own_reply(view(DarwinReply{}.bytes()), 4242));
    EXPECT_FALSE(darwin_route::is_own_reply(view(DarwinReply{}.bytes()), 4243));
    EXPECT_FALSE(darwin_route::is_own_reply(view(DarwinReply{.seq = 2}.bytes()), 4242));
    // The sequence field takes bytes 20 to 23, so a 23-byte message ends one byte short of it.
    const Bytes shortmsg(23, 0);
    EXPECT_FALSE(darwin_route::is_own_reply(view(shortmsg), 0));
}

TEST(DarwinRoute, ReplyWalk)
{
    const Bytes mac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    const Bytes dst = sin(8, 8, 8, 8);
    // Consistent in itself, but 4 bytes too small for an IPv6 socket address: the scope id is
    // missing.
    Bytes short_sin6(24, 0);
    short_sin6[0] = 24;
    short_sin6[1] = 30;
    struct Case {
        const char* name;
        DarwinReply reply;
        bool has_gateway;
        std::string gateway;  // IP::Addr text
        std::string iface;
    };
    // Damage to a later address must not discard an earlier one: a bad interface entry leaves the
    // gateway in place and iface empty. Cutting 9 bytes from 92 + 16 + 16 = 124 leaves 7 bytes of
    // the gateway entry, one short of the end of its address. The message length 124 in another
    // case hides an interface entry that is present in the buffer. A link-level gateway counts as
    // a gateway but has no IP address, hence true with UNSPEC.
    const std::vector<Case> cases = {
        {"IPv4 gateway and interface", {0x13, {dst, sin(192, 168, 1, 1), sdl("en0", mac)}}, true, "192.168.1.1", "en0"},
        {"link-level gateway", {0x13, {dst, sdl("en0", mac), sdl("en0", mac)}}, true, "UNSPEC", "en0"},
        {"zero gateway", {0x13, {dst, sin(0, 0, 0, 0), sdl("en1", {})}}, true, "0.0.0.0", "en1"},
        {"scoped IPv6 gateway", {0x13, {sin6("2001:db8::1", 0), sin6("fe80::1", 901), sdl("en0", mac)}}, true, "fe80::1%901", "en0"},
        {"addresses that are not walked for", {0x1f, {dst, sin(10, 0, 0, 1), {}, {5, 2, 0, 0, 0}, sdl("utun3", {})}}, true,
         "10.0.0.1", "utun3"},
        {"no addresses", {0, {}}, false, "UNSPEC", ""},
        {"no gateway: the interface is not looked at", {0x11, {dst, sdl("en0", mac)}}, false, "UNSPEC", ""},
        {"gateway cut by a short read", {0x13, {dst, sin(10, 0, 0, 1)}, 4242, 1, std::nullopt, 9}, false, "UNSPEC", ""},
        {"interface cut by a short read", {0x13, {dst, sin(10, 0, 0, 1), sdl("en0", mac)}, 4242, 1, std::nullopt, 4}, true,
         "10.0.0.1", ""},
        {"message length shorter than the read", {0x13, {dst, sin(10, 0, 0, 1), sdl("en0", mac)}, 4242, 1, 92 + 16 + 16},
         true, "10.0.0.1", ""},
        {"message length below the header", {0x13, {dst, sin(10, 0, 0, 1)}, 4242, 1, 12}, false, "UNSPEC", ""},
        {"short sockaddr_in", {0x13, {dst, {6, 2, 0, 0, 10, 0}}}, false, "UNSPEC", ""},
        {"short sockaddr_in6", {0x13, {dst, short_sin6}}, false, "UNSPEC", ""},
        {"address length past the message", {0x13, {dst, {200, 2, 0, 0, 10, 0, 0, 1}}}, false, "UNSPEC", ""},
        {"interface name of 16 bytes", {0x13, {dst, sin(10, 0, 0, 1), sdl("abcdefghijklmnop", {})}}, true, "10.0.0.1", ""},
        {"interface name past its sockaddr_dl", {0x13, {dst, sin(10, 0, 0, 1), sdl("en0", {}, 10)}}, true, "10.0.0.1", ""},
        {"interface of another family", {0x13, {dst, sin(10, 0, 0, 1), sin(10, 0, 0, 2)}}, true, "10.0.0.1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The reply bytes are gone before the comparisons below, so the answer must own whatever
        // it took from them.
        const RouteAnswer a = darwin_route::parse_reply(view(c.reply.bytes()));
        EXPECT_EQ(a.has_gateway, c.has_gateway);
        EXPECT_EQ(a.gateway.to_string(), c.gateway);
        EXPECT_EQ(a.iface, c.iface);
    }
    // Every shorter read of a full reply walks without reading past it.
    const Bytes full = DarwinReply{0x13, {dst, sin6("fe80::1", 901), sdl("en0", mac)}}.bytes();
    // Nothing is compared; each length, including 0 and the full size, must return without
    // throwing while the length field goes on claiming the whole message.
    for (std::size_t n = 0; n <= full.size(); ++n)
        darwin_route::parse_reply(ConstBuffer(full.data(), n, true));
}

TEST(DarwinRoute, LinkHardwareAddress)
{
    const Bytes mac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(darwin_route::link_hwaddr(view(sdl("en0", mac))), (std::array<std::uint8_t, 6>{2, 0x11, 0x22, 0x33, 0x44, 0x55}));
    EXPECT_FALSE(darwin_route::link_hwaddr(view(sdl("en0", {1, 2, 3, 4, 5}))));
    EXPECT_FALSE(darwin_route::link_hwaddr(view(sdl("lo0", {}))));
    Bytes cut = sdl("en0", mac);
    // The entry now holds 16 bytes but still claims 17, so the last address byte is missing from
    // the buffer.
    cut.pop_back();
    EXPECT_FALSE(darwin_route::link_hwaddr(view(cut)));
    EXPECT_FALSE(darwin_route::link_hwaddr(view(sdl("en0", mac, 16))));  // its own length ends inside the address
    Bytes other = sdl("en0", mac);
    // Byte 1 is the family; with 2 the rest must not be read as a link address.
    other[1] = 2;
    EXPECT_FALSE(darwin_route::link_hwaddr(view(other)));
    EXPECT_FALSE(darwin_route::link_hwaddr(ConstBuffer()));
}

TEST(NetlinkRoute, RequestsAsIpRouteGet)
{
    // nlmsghdr (length, RTM_GETROUTE, NLM_F_REQUEST, seq 1, port 0), rtmsg (family, dst_len), RTA_DST.
    EXPECT_EQ(hex(netlink_route::build_request(IP::Addr::from_string("10.1.2.3"))),
              "24000000" "1a00" "0100" "01000000" "00000000" "02200000" "0000000000000000" "08000100" "0a010203");
    // The zone travels as a separate attribute of type 4, the output interface, so the length is
    // 16 + 12 + 20 + 8 = 56 = 0x38. Without a zone it is 16 + 12 + 8 = 36 = 0x24.
    EXPECT_EQ(hex(netlink_route::build_request(IP::Addr::from_string("fe80::1%9"))),
              "38000000" "1a00" "0100" "01000000" "00000000" "0a800000" "0000000000000000"
              "14000100" "fe800000000000000000000000000001" "08000400" "09000000");
}

// An rtnetlink message: header, body, padded to 4 bytes.
Bytes nlmsg(std::uint16_t type, std::uint32_t seq, std::uint32_t pid, const Bytes& body)
{
    Bytes m;
    put(m, static_cast<std::uint32_t>(16 + body.size()));
    put(m, type);
    put<std::uint16_t>(m, 0);
    put(m, seq);
    put(m, pid);
    m.insert(m.end(), body.begin(), body.end());
    m.resize((m.size() + 3) & ~std::size_t{3}, 0);
    return m;
}

Bytes attr(std::uint16_t type, const Bytes& payload)
{
    Bytes a;
    // The length covers the 4-byte attribute header and the payload but not the padding, so a
    // reader has to round it up to find the next attribute.
    put(a, static_cast<std::uint16_t>(4 + payload.size()));
    put(a, type);
    a.insert(a.end(), payload.begin(), payload.end());
    a.resize((a.size() + 3) & ~std::size_t{3}, 0);
    return a;
}

Bytes route_body(std::uint8_t family, std::vector<Bytes> attrs)
{
    // The 12-byte route header. Only the family varies; the second byte stays 32 for IPv6 routes
    // as well.
    Bytes b = {family, 32, 0, 0, 254, 0, 0, 1, 0, 0, 0, 0};
    for (const Bytes& a : attrs)
        b.insert(b.end(), a.begin(), a.end());
    return b;
}

Bytes u32(std::uint32_t v)
{
    Bytes b;
    put(b, v);
    return b;
}

Bytes v6(const char* text)
{
    unsigned char a[16];
    IPv6::Addr::from_string(text).to_bytes(a);
    return Bytes(a, a + 16);
}

TEST(NetlinkRoute, Replies)
{
    constexpr std::uint32_t port = 777;
    constexpr std::uint16_t newroute = 24, error = 2, rta_dst = 1, rta_oif = 4, rta_gateway = 5;
    const Bytes v4_route = nlmsg(newroute, 1, port, route_body(2, {attr(rta_dst, {8, 8, 8, 8}), attr(rta_oif, u32(3)),
                                                                  attr(rta_gateway, {192, 0, 2, 1})}));
    struct Case {
        const char* name;
        Bytes datagram;
        netlink_route::Reply::Kind kind;
        std::string gateway;
        std::uint32_t oif;
    };
    Bytes cut = v4_route;
    // Leaves 46 of 52 bytes. The last attribute starts at 44, so only its length field survives.
    cut.resize(cut.size() - 6);
    Bytes bad_attr = nlmsg(newroute, 1, port, route_body(2, {attr(rta_oif, u32(3))}));
    // Offset 28 is the low length byte of the first attribute, after the 16-byte message header
    // and the 12-byte route header.
    bad_attr[16 + 12] = 40;  // the attribute claims more than the message holds
    Bytes tiny_attr = nlmsg(newroute, 1, port, route_body(2, {attr(rta_oif, u32(3))}));
    tiny_attr[16 + 12] = 2;
    Bytes bad_len = v4_route;
    bad_len[0] = 8;
    // A datagram may hold several messages: the first has sequence 2 and must be stepped over to
    // reach the matching one.
    Bytes two;
    for (const Bytes& m : {nlmsg(newroute, 2, port, route_body(2, {})), v4_route})
        two.insert(two.end(), m.begin(), m.end());

    // The kind separates "nothing here for us" (none: other sequence, other port, empty) from
    // "ours but unusable" (failed: an error message or broken lengths). In the link-local case the
    // gateway attribute precedes the interface, so the scope can be settled only after both are
    // read. A gateway of the wrong size is ignored while the route itself still counts.
    const std::vector<Case> cases = {
        {"IPv4 gateway", v4_route, netlink_route::Reply::route, "192.0.2.1", 3},
        {"on-link: no gateway", nlmsg(newroute, 1, port, route_body(2, {attr(rta_oif, u32(2))})), netlink_route::Reply::route,
         "UNSPEC", 2},
        {"link-local gateway takes the interface as scope",
         nlmsg(newroute, 1, port, route_body(10, {attr(rta_gateway, v6("fe80::1")), attr(rta_oif, u32(902))})),
         netlink_route::Reply::route, "fe80::1%902", 902},
        {"global IPv6 gateway", nlmsg(newroute, 1, port, route_body(10, {attr(rta_gateway, v6("fd00::1")), attr(rta_oif, u32(5))})),
         netlink_route::Reply::route, "fd00::1", 5},
        {"gateway of the wrong size", nlmsg(newroute, 1, port, route_body(2, {attr(rta_gateway, v6("fd00::1"))})),
         netlink_route::Reply::route, "UNSPEC", 0},
        {"another sequence", nlmsg(newroute, 2, port, route_body(2, {})), netlink_route::Reply::none, "UNSPEC", 0},
        {"another port", nlmsg(newroute, 1, port + 1, route_body(2, {})), netlink_route::Reply::none, "UNSPEC", 0},
        {"ours after another", two, netlink_route::Reply::route, "192.0.2.1", 3},
        {"error", nlmsg(error, 1, port, u32(static_cast<std::uint32_t>(-101))), netlink_route::Reply::failed, "UNSPEC", 0},
        {"cut short", cut, netlink_route::Reply::failed, "UNSPEC", 0},
        {"attribute past the message", bad_attr, netlink_route::Reply::failed, "UNSPEC", 0},
        {"attribute shorter than its header", tiny_attr, netlink_route::Reply::failed, "UNSPEC", 0},
        {"message length below the header", bad_len, netlink_route::Reply::failed, "UNSPEC", 0},
        {"empty", {}, netlink_route::Reply::none, "UNSPEC", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = netlink_route::parse_reply(view(c.datagram), port);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.gateway.to_string(), c.gateway);
        EXPECT_EQ(r.oif, c.oif);
    }
    // Stops before the full size, which does parse as a route. A prefix may yield none or failed,
    // so only route is ruled out.
    for (std::size_t n = 0; n < v4_route.size(); ++n)
        EXPECT_NE(netlink_route::parse_reply(ConstBuffer(v4_route.data(), n, true), port).kind, netlink_route::Reply::route)
            << n;
}

}  // namespace
}  // namespace corvane
