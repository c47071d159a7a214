/*
 * Asks the kernel over an rtnetlink socket for routes, rules, devices and addresses, and for the
 * path that given packets would take. Requests are numbered and sent, answers are matched to them
 * by number, and message bodies go through parsers that turn them into the host's own objects.
 * Errors travel as strings, empty for success, from the parsers through the exchange to the
 * caller. The socket, its buffer and the running sequence number are shared by the queries, so one
 * query must end before the next begins.
 */
#include "platform/ne/route_netlink.hpp"

#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "platform/net/kernel_datagrams.hpp"
#include "platform/net/netlink_request.hpp"

namespace platform::ne {

namespace {

using net::NetlinkWindow;

// How long the kernel gets to answer a request or the next part of a dump.
constexpr int kAnswerSeconds = 5;
// How many lookups go in one send; a batch whose answers overran the socket is asked again in halves.
constexpr std::size_t kLookupBatch = 1024;
// An overrun at this size or below is reported as a failure instead of being retried, which bounds
// the halving.
constexpr std::size_t kLeastLookupBatch = 32;

// Compared by its text in wherePacketsGo, which tells an overrun, worth a smaller batch, from
// failures that asking again would not cure.
constexpr const char* kOverran = "the kernel's answers overran the socket";

// Rule attributes of later kernels than the headers this builds with know, by their numbers in the
// kernel's fib_rules.h: a DSCP, an IPv6 flow label and its mask, the masks of ports, a DSCP's mask.
constexpr unsigned short kRuleDscp = 25;
constexpr unsigned short kRuleFlowLabel = 26;
constexpr unsigned short kRuleFlowLabelMask = 27;
constexpr unsigned short kRuleSourcePortMask = 28;
constexpr unsigned short kRuleDestinationPortMask = 29;
constexpr unsigned short kRuleDscpMask = 30;

std::string errnoText(int error)
{
    return std::strerror(error);
}

// Whatever is not AF_INET6 counts as IPv4, so a family from the kernel must be checked before it
// gets here.
std::size_t addressSize(int family)
{
    return family == AF_INET6 ? 16 : 4;
}

// An address attribute of `family`: its exact size, or an error.
std::string addressOf(int family, const NetlinkWindow& value, std::string& out, const char* what)
{
    // inet_ntop takes no length and reads as many bytes as the family has, so the size must be
    // exact before the call: 4 for IPv4, 16 for IPv6.
    if (value.size() != addressSize(family))
        return std::string("an address of ") + std::to_string(value.size()) + " bytes as " + what;
    char text[INET6_ADDRSTRLEN];
    if (!::inet_ntop(family, value.bytes(), text, sizeof text))
        return std::string("an unreadable address as ") + what;
    out = text;
    return {};
}

std::string prefixOf(int family, const std::string& address, unsigned length)
{
    if (!address.empty())
        return address + "/" + std::to_string(length);
    return std::string(family == AF_INET6 ? "::" : "0.0.0.0") + "/" + std::to_string(length);
}

// Reads a fixed-size value from the start of an attribute. A longer attribute is accepted and its
// rest ignored, while a shorter one is an error named by `what`.
template <typename T>
std::string valueOf(const NetlinkWindow& value, T& out, const char* what)
{
    if (value.size() < sizeof(T) || !value.read(0, out))
        return std::string("a short ") + what;
    return {};
}

// Unicast gives "", which is how Route writes it. A kind without a name here becomes "unspec", so
// that it is not mistaken for a unicast route.
const char* kindName(unsigned char kind)
{
    switch (kind) {
    case RTN_UNICAST:
        return "";
    case RTN_LOCAL:
        return "local";
    case RTN_BROADCAST:
        return "broadcast";
    case RTN_ANYCAST:
        return "anycast";
    case RTN_MULTICAST:
        return "multicast";
    case RTN_BLACKHOLE:
        return "blackhole";
    case RTN_UNREACHABLE:
        return "unreachable";
    case RTN_PROHIBIT:
        return "prohibit";
    case RTN_THROW:
        return "throw";
    case RTN_NAT:
        return "nat";
    case RTN_XRESOLVE:
        return "xresolve";
    default:
        return "unspec";
    }
}

// A device by index, as the parsers leave it for the reader to name.
std::string deviceOf(std::uint32_t oif, unsigned tunnelIndex)
{
    // No device and the tunnel's device both give "", since Route reads "" as the tunnel's.
    // Another index, say 7, becomes "if7" until RouteNetlink::routes puts the name in its place.
    if (oif == 0 || oif == tunnelIndex)
        return {};
    return "if" + std::to_string(oif);
}

// An IPv4 route's gateway of another family (RTA_VIA): its family, then its address.
std::string viaOf(const NetlinkWindow& value, std::string& out)
{
    std::uint16_t family = 0;
    if (!value.read(0, family))
        return "a short gateway";
    if (family != AF_INET && family != AF_INET6)
        return "a gateway of family " + std::to_string(family);
    // What follows the two bytes of family must be exactly one address, so the whole attribute is
    // 6 bytes for IPv4 and 18 for IPv6.
    return addressOf(family, value.part(sizeof family, value.size() - sizeof family), out, "gateway");
}

// The next hops of RTA_MULTIPATH: each an rtnexthop, its attributes within its own length.
std::string nextHopsOf(int family, const NetlinkWindow& value, unsigned tunnelIndex, std::vector<NextHop>& out)
{
    for (std::size_t offset = 0; offset < value.size();) {
        rtnexthop hop{};
        // The length must cover at least the header, or the loop would not move on, and must stay
        // within what is left of the attribute.
        if (!value.read(offset, hop) || hop.rtnh_len < sizeof hop || hop.rtnh_len > value.size() - offset)
            return "a next hop whose length does not fit";
        const NetlinkWindow inner = value.part(offset, hop.rtnh_len);
        NextHop next;
        next.device = deviceOf(static_cast<std::uint32_t>(hop.rtnh_ifindex), tunnelIndex);
        // The kernel stores a weight less one: 0 here is a weight of 1, and 255 a weight of 256.
        next.weight = hop.rtnh_hops + 1u;
        std::string failed;
        const bool whole = net::forEachNetlinkAttribute(inner, net::netlinkAlign(sizeof hop), [&](unsigned short type, const NetlinkWindow& v) {
            if (type == RTA_GATEWAY)
                failed = addressOf(family, v, next.gateway, "a next hop's gateway");
            else if (type == RTA_VIA)
                failed = viaOf(v, next.gateway);
            return failed.empty();
        });
        // The callback's own error is looked at before `whole`, so that a bad value is reported by
        // what it is and not as a length that does not fit. The message parsers below keep the
        // same order.
        if (!failed.empty())
            return failed;
        if (!whole)
            return "a next hop's attribute whose length does not fit";
        out.push_back(std::move(next));
        // Entries start on four-byte boundaries, so a length of 18 moves on by 20. After the last
        // entry the offset may pass the end, which the loop's `<` allows for.
        offset += net::netlinkAlign(hop.rtnh_len);
    }
    return {};
}

// RTA_METRICS's nested attributes as `ip` writes them, by their number: "mtu lock 600 advmss 500".
std::string metricsOf(const NetlinkWindow& value, std::string& out)
{
    // Indexed by the kernel's RTAX_* number. Entry 1 has no name because it is the lock mask,
    // which is not a metric of its own.
    static constexpr const char* kNames[] = {nullptr,  nullptr,    "mtu",      "window",   "rtt",      "rttvar",
                                             "ssthresh", "cwnd",   "advmss",   "reordering", "hoplimit", "initcwnd",
                                             "features", "rto_min", "initrwnd", "quickack", "congctl",  "fastopen_no_cookie"};
    // One bit for each metric number. The texts are gathered first and joined after the walk,
    // because the mask may come after the metrics it locks.
    std::uint32_t locked = 0;
    std::string failed;
    std::vector<std::pair<unsigned short, std::string>> metrics;
    const bool whole = net::forEachNetlinkAttribute(value, 0, [&](unsigned short type, const NetlinkWindow& v) {
        if (type == RTAX_CC_ALGO) {
            // A congestion control's name: a few letters, digits and '_', else it is named by its size.
            std::string name(reinterpret_cast<const char*>(v.bytes()), strnlen(reinterpret_cast<const char*>(v.bytes()), v.size()));
            // The name ends up in text meant for `ip`, so one with a space, a line break or
            // another odd byte must not go in as it is.
            const bool plain = name.size() <= 16 && std::all_of(name.begin(), name.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
            });
            metrics.emplace_back(type, plain ? name : "(a name of " + std::to_string(v.size()) + " bytes)");
            return true;
        }
        std::uint32_t number = 0;
        failed = valueOf(v, number, "metric");
        if (type == RTAX_LOCK)
            locked = number;
        else
            metrics.emplace_back(type, std::to_string(number));
        return failed.empty();
    });
    if (!failed.empty())
        return failed;
    if (!whole)
        return "metrics whose lengths do not fit";
    for (const auto& [type, text] : metrics) {
        // With a lock mask of 0x4, bit 2 is set, so metric 2 of 600 becomes "mtu lock 600", while
        // metric 8 of 500 becomes "advmss 500". The test against 32 keeps the shift within the
        // mask's width, and a number past the table reads as "metric 40".
        const std::string name = type < std::size(kNames) && kNames[type] ? kNames[type] : "metric " + std::to_string(type);
        out += (out.empty() ? "" : " ") + name + (type < 32 && (locked >> type & 1) ? " lock " : " ") + text;
    }
    return {};
}

// The value's bytes go out in the order the machine holds them. Fields the kernel wants in network
// order must be turned round by the caller.
template <typename T>
std::vector<std::uint8_t> bytesOf(const T& value)
{
    std::vector<std::uint8_t> out(sizeof value);
    std::memcpy(out.data(), &value, sizeof value);
    return out;
}

// The attributes of a lookup of `d`: its destination and what else it is selected by.
net::NetlinkAttributes lookupAttributes(const RouteNetlink::Destination& d)
{
    // Only the family's share of the 16-byte array is sent, 4 bytes for IPv4, to agree with the
    // prefix length in the request's header.
    net::NetlinkAttributes out{
        {RTA_DST, std::vector<std::uint8_t>(d.bytes, d.bytes + addressSize(d.family))}};
    if (d.source)
        out.emplace_back(RTA_SRC, std::vector<std::uint8_t>(d.source->begin(), d.source->begin() + static_cast<std::ptrdiff_t>(addressSize(d.family))));
    // The uid is tested for presence and not for zero, because 0 is root and a real value to
    // select by. For the mark, protocol and ports that follow, zero means not given, and the
    // attribute is left out.
    if (d.uid)
        out.emplace_back(RTA_UID, bytesOf(*d.uid));
    if (d.mark)
        out.emplace_back(RTA_MARK, bytesOf(d.mark));
    if (d.protocol)
        out.emplace_back(RTA_IP_PROTO, bytesOf(d.protocol));
    // Ports are in network order, unlike the uid and the mark: 53 goes out as the bytes 0x00 0x35.
    if (d.sourcePort)
        out.emplace_back(RTA_SPORT, bytesOf(htons(d.sourcePort)));
    if (d.destinationPort)
        out.emplace_back(RTA_DPORT, bytesOf(htons(d.destinationPort)));
    return out;
}

// Numbers a request of `requests` at `offset`.
void number(std::vector<std::uint8_t>& requests, std::size_t offset, std::uint32_t sequence)
{
    // Written in place with memcpy, since a byte vector promises no nlmsghdr at that spot.
    // `offset` must be where a message's header starts.
    std::memcpy(requests.data() + offset + offsetof(nlmsghdr, nlmsg_seq), &sequence, sizeof sequence);
}

}  // namespace

// Turns the body of a route message into a Route that can be compared with the settings' own. The
// fixed header gives the family, prefix lengths, type and tos; the attributes give the rest; the
// steps after the walk bring different spellings of the same route to one form. `tunnelIndex`
// decides which device is written as "".
std::string parseRouteMessage(const NetlinkWindow& body, unsigned tunnelIndex, RouteMessage& out)
{
    rtmsg r{};
    if (!body.read(0, r))
        return "a route message shorter than its header";
    // Reset before the family is looked at, so nothing of an earlier message stays in `out`. A
    // message of another family is no error; the reader of the list drops it by its family.
    out = {};
    if (r.rtm_family != AF_INET && r.rtm_family != AF_INET6)
        return {};
    const int family = r.rtm_family;
    const unsigned bits = family == AF_INET6 ? 128 : 32;
    if (r.rtm_dst_len > bits || r.rtm_src_len > bits)
        return "a route prefix longer than its family's addresses";
    out.family = family;
    // The header has one byte for the table, too small for a number such as 1000. It is the
    // starting value, and RTA_TABLE, when present, replaces it with the full 32 bits.
    out.table = r.rtm_table;
    out.kind = r.rtm_type;
    Route& route = out.route;
    route.type = kindName(r.rtm_type);
    route.tos = r.rtm_tos;
    route.protocol = r.rtm_protocol;
    std::string destination, source, failed;
    // Held apart from the route until the walk is over, because the family's default is turned
    // into 0 afterwards.
    std::uint32_t metric = 0;
    const bool whole = net::forEachNetlinkAttribute(body, net::netlinkAlign(sizeof r), [&](unsigned short type, const NetlinkWindow& v) {
        switch (type) {
        case RTA_DST:
            failed = addressOf(family, v, destination, "destination");
            break;
        case RTA_SRC:
            failed = addressOf(family, v, source, "source");
            break;
        case RTA_GATEWAY:
            failed = addressOf(family, v, route.gateway, "gateway");
            break;
        case RTA_VIA:
            failed = viaOf(v, route.gateway);
            break;
        case RTA_OIF:
            failed = valueOf(v, out.oif, "output device");
            break;
        case RTA_PRIORITY:
            failed = valueOf(v, metric, "metric");
            break;
        case RTA_TABLE:
            failed = valueOf(v, out.table, "table");
            break;
        case RTA_NH_ID:
            failed = valueOf(v, route.nexthopId, "nexthop object");
            break;
        case RTA_MULTIPATH:
            failed = nextHopsOf(family, v, tunnelIndex, route.nexthops);
            break;
        case RTA_PREFSRC:
            failed = addressOf(family, v, route.preferredSource, "preferred source");
            break;
        case RTA_METRICS:
            failed = metricsOf(v, route.metrics);
            break;
        default:
            break;
        }
        return failed.empty();
    });
    if (!failed.empty())
        return "a route message with " + failed;
    if (!whole)
        return "a route message whose attribute lengths do not fit";
    // The length comes from the header and the address from an attribute, so the two can be joined
    // only once the walk is done. A source, unlike the destination, stays "" when its length is 0.
    route.destination = prefixOf(family, destination, r.rtm_dst_len);
    if (r.rtm_src_len)
        route.source = prefixOf(family, source, r.rtm_src_len);
    // Without this, a route the settings give no metric would come back from the kernel with 1024
    // and compare as another route. In IPv4, 1024 is an ordinary metric and stays.
    route.metric = family == AF_INET6 && metric == 1024 ? 0 : metric;
    // Where a route sends is a unicast route's alone (the kernel gives IPv6's refusing ones the
    // loopback device), and the device of a route that delivers to the host or sends to a group
    // (local, broadcast, anycast, multicast); a nexthop object's is the object's, whatever the kernel
    // adds of it.
    const bool delivers = r.rtm_type == RTN_LOCAL || r.rtm_type == RTN_BROADCAST || r.rtm_type == RTN_ANYCAST ||
                          r.rtm_type == RTN_MULTICAST;
    if ((r.rtm_type == RTN_UNICAST || delivers) && route.nexthopId == 0 && route.nexthops.empty())
        route.device = deviceOf(out.oif, tunnelIndex);
    // The gateway is part of the route's key, so it is dropped where the type does not send
    // through one.
    if (r.rtm_type != RTN_UNICAST)
        route.gateway.clear();
    // The id alone stands for the object's hops, so that the route compares the same whether or
    // not the message also spelled them out.
    if (route.nexthopId)
        route.nexthops.clear();
    return {};
}

// Turns the body of a rule message into a Rule. An attribute it cannot interpret is recorded and
// not dropped, because the predicates that ask what a rule selects must know that it is narrower
// than it looks.
std::string parseRuleMessage(const NetlinkWindow& body, Rule& out)
{
    fib_rule_hdr h{};
    if (!body.read(0, h))
        return "a rule message shorter than its header";
    // A rule of another family leaves `out` with family 0 and succeeds, which RouteNetlink::rules
    // uses to skip it.
    out = {};
    if (h.family != AF_INET && h.family != AF_INET6)
        return {};
    const int family = h.family;
    const unsigned bits = family == AF_INET6 ? 128 : 32;
    if (h.dst_len > bits || h.src_len > bits)
        return "a rule prefix longer than its family's addresses";
    out.family = family;
    out.table = h.table;
    out.action = h.action;
    out.tos = h.tos;
    out.invert = (h.flags & FIB_RULE_INVERT) != 0;
    std::string source, destination, failed;
    // The mark and its mask are separate attributes and may come in either order. A mark without a
    // mask compares all 32 bits, hence the starting value.
    std::uint32_t mark = 0, mask = 0xffffffffu;
    bool marked = false;
    const auto name = [&](const NetlinkWindow& v, std::string& into) {
        // A device name of at most IFNAMSIZ bytes, its end at the first zero.
        if (v.size() == 0 || v.size() > IFNAMSIZ)
            return std::string("a device name of ") + std::to_string(v.size()) + " bytes";
        // The name need not end in a zero when it fills its field, so the search for the end is
        // bounded by the attribute's size.
        into.assign(reinterpret_cast<const char*>(v.bytes()), strnlen(reinterpret_cast<const char*>(v.bytes()), v.size()));
        return std::string();
    };
    const bool whole = net::forEachNetlinkAttribute(body, net::netlinkAlign(sizeof h), [&](unsigned short type, const NetlinkWindow& v) {
        std::uint32_t u32 = 0;
        std::uint8_t u8 = 0;
        switch (type) {
        case FRA_DST:
            failed = addressOf(family, v, destination, "destination");
            break;
        case FRA_SRC:
            failed = addressOf(family, v, source, "source");
            break;
        case FRA_PRIORITY:
            failed = valueOf(v, out.priority, "priority");
            break;
        case FRA_TABLE:
            failed = valueOf(v, out.table, "table");
            break;
        case FRA_GOTO:
            failed = valueOf(v, out.gotoTarget, "goto");
            break;
        case FRA_FWMARK:
            failed = valueOf(v, mark, "mark");
            marked = true;
            break;
        case FRA_FWMASK:
            failed = valueOf(v, mask, "mark's mask");
            marked = true;
            break;
        case FRA_IIFNAME:
            failed = name(v, out.inputDevice);
            break;
        case FRA_OIFNAME:
            failed = name(v, out.outputDevice);
            break;
        case FRA_UID_RANGE: {
            fib_rule_uid_range range{};
            failed = valueOf(v, range, "user range");
            // Both ends belong to the range, so a rule for one user has the same uid twice.
            out.uids = std::pair{range.start, range.end};
            break;
        }
        case FRA_IP_PROTO:
            failed = valueOf(v, u8, "protocol");
            out.ipProtocol = u8;
            break;
        case FRA_SPORT_RANGE:
        case FRA_DPORT_RANGE: {
            fib_rule_port_range range{};
            failed = valueOf(v, range, "port range");
            (type == FRA_SPORT_RANGE ? out.sourcePorts : out.destinationPorts) = std::pair{range.start, range.end};
            break;
        }
        case kRuleDscp:
        case kRuleDscpMask:
            failed = valueOf(v, u8, "DSCP");
            // Value and mask may come in either order. Whichever is first makes the pair with a
            // full mask, and the other then changes its own half only.
            if (!out.dscp)
                out.dscp = std::pair<std::uint8_t, std::uint8_t>{0, 0x3f};
            (type == kRuleDscp ? out.dscp->first : out.dscp->second) = static_cast<std::uint8_t>(u8 & 0x3f);
            break;
        case kRuleFlowLabel:
        case kRuleFlowLabelMask:
            // In network order, as IPv6's header holds it.
            failed = valueOf(v, u32, "flow label");
            // The same pairing as for the DSCP, with a mask of 20 bits, the width of an IPv6 flow
            // label.
            if (!out.flowLabel)
                out.flowLabel = std::pair<std::uint32_t, std::uint32_t>{0, 0xfffff};
            (type == kRuleFlowLabel ? out.flowLabel->first : out.flowLabel->second) = ntohl(u32);
            break;
        case kRuleSourcePortMask:
        case kRuleDestinationPortMask: {
            std::uint16_t mask = 0;
            failed = valueOf(v, mask, "port mask");
            (type == kRuleSourcePortMask ? out.sourcePortMask : out.destinationPortMask) = mask;
            break;
        }
        case FRA_SUPPRESS_PREFIXLEN:
            failed = valueOf(v, u32, "suppressed prefix length");
            // All ones is the kernel's way of saying none, and becomes -1. Other values are capped
            // at 128, the longest prefix there is, so the cast cannot turn out negative and pass
            // for none.
            out.suppressPrefixLength = u32 == 0xffffffffu ? -1 : static_cast<int>(std::min(u32, 128u));
            break;
        case FRA_SUPPRESS_IFGROUP:
            failed = valueOf(v, u32, "suppressed device group");
            // The top bit is cleared for the same reason: a negative group would read as no
            // suppressor.
            out.suppressInterfaceGroup = u32 == 0xffffffffu ? -1 : static_cast<int>(u32 & 0x7fffffff);
            break;
        case FRA_L3MDEV:
            failed = valueOf(v, u8, "l3mdev");
            out.l3mdev = u8 != 0;
            break;
        // These say who added the rule or only pad the message. They select nothing, so they must
        // not land in `unknown`, where they would make the rule look narrower than it is.
        case FRA_PROTOCOL:
        case FRA_PAD:
        case FRA_UNSPEC:
            break;
        default:
            // A selector the host does not know (a tunnel id, a realm, what later kernels add): the
            // rule matches less than every packet.
            out.unknown.push_back(type);
        }
        return failed.empty();
    });
    if (!failed.empty())
        return "a rule message with " + failed;
    if (!whole)
        return "a rule message whose attribute lengths do not fit";
    // Set only when the kernel named a mark or a mask, so an empty `fwmark` means that the rule
    // does not look at marks.
    if (marked)
        out.fwmark = std::pair{mark, mask};
    if (h.dst_len)
        out.destination = prefixOf(family, destination, h.dst_len);
    if (h.src_len)
        out.source = prefixOf(family, source, h.src_len);
    return {};
}

std::string parseLinkMessage(const NetlinkWindow& body, LinkMessage& out)
{
    ifinfomsg link{};
    if (!body.read(0, link))
        return "a link message shorter than its header";
    // The MTU starts at 0 and stays so when the message does not carry one.
    out = {static_cast<unsigned>(link.ifi_index), link.ifi_flags, 0};
    std::string failed;
    const bool whole = net::forEachNetlinkAttribute(body, net::netlinkAlign(sizeof link), [&](unsigned short type, const NetlinkWindow& v) {
        if (type == IFLA_MTU)
            failed = valueOf(v, out.mtu, "MTU");
        return failed.empty();
    });
    if (!failed.empty())
        return "a link message with " + failed;
    return whole ? std::string() : "a link message whose attribute lengths do not fit";
}

// Reads one address of a device. As in the other parsers, a family other than IPv4 and IPv6 is
// passed over without an error, and the caller filters by family.
std::string parseAddressMessage(const NetlinkWindow& body, AddressMessage& out)
{
    ifaddrmsg a{};
    if (!body.read(0, a))
        return "an address message shorter than its header";
    out = {};
    if (a.ifa_family != AF_INET && a.ifa_family != AF_INET6)
        return {};
    // addressOf checks the address's size but not this length, so it is held to the family's bits
    // here: 32 or 128.
    if (a.ifa_prefixlen > (a.ifa_family == AF_INET6 ? 128 : 32))
        return "an address prefix longer than its family's addresses";
    out.family = a.ifa_family;
    out.index = a.ifa_index;
    out.prefix = a.ifa_prefixlen;
    out.scope = a.ifa_scope;
    std::string local, address, failed;
    const bool whole = net::forEachNetlinkAttribute(body, net::netlinkAlign(sizeof a), [&](unsigned short type, const NetlinkWindow& v) {
        if (type == IFA_LOCAL)
            failed = addressOf(out.family, v, local, "local address");
        else if (type == IFA_ADDRESS)
            failed = addressOf(out.family, v, address, "address");
        return failed.empty();
    });
    if (!failed.empty())
        return "an address message with " + failed;
    if (!whole)
        return "an address message whose attribute lengths do not fit";
    // A point-to-point IPv4 address names its peer as IFA_ADDRESS and itself as IFA_LOCAL.
    out.address = local.empty() ? address : local;
    // With neither attribute present there is nothing to report, and an empty address must not
    // reach a caller as if it were one.
    if (out.address.empty())
        return "an address message without an address";
    return {};
}

// Makes the socket ready before any query can use it. On failure it returns null with `error` set
// and leaves no descriptor open; a receive buffer smaller than asked for is not a failure.
std::unique_ptr<RouteNetlink> RouteNetlink::open(std::string& error, int receiveBuffer)
{
    // Close-on-exec keeps the descriptor out of programs that this process starts.
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        error = "no rtnetlink socket: " + errnoText(errno);
        return nullptr;
    }
    const int on = 1;
    const timeval limit{kAnswerSeconds, 0};
    sockaddr_nl self{};
    // The port is left at 0, so bind lets the kernel pick a free one, and getsockname then reads
    // it back. exchange needs it to tell its own answers from other messages.
    self.nl_family = AF_NETLINK;
    socklen_t size = sizeof self;
    // Strict checking makes the kernel filter a dump by what the request names (a table) and refuse
    // a request it does not understand rather than answer another question.
    if (::setsockopt(fd, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &on, sizeof on) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &size) != 0) {
        // errno is turned into text before the close, which may change it.
        error = "cannot set up an rtnetlink socket: " + errnoText(errno);
        ::close(fd);
        return nullptr;
    }
    // Room for the answers of a batch of lookups (each a message of its own); as root the socket takes
    // more than the system's default.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBuffer, sizeof receiveBuffer) != 0)
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    // The object takes over the descriptor, and its destructor closes it.
    return std::unique_ptr<RouteNetlink>(new RouteNetlink(fd, self.nl_pid));
}

RouteNetlink::~RouteNetlink()
{
    ::close(fd_);
}

// Sends `requests` in one go and reads until each of the `count` sequence numbers from
// `firstSequence` on has been answered. Messages that belong to them go to `visit`, kernel errors
// included; an error text from `visit` ends the reading. With `dump` a request stays open through
// many messages until its end marker; without it, the first message answers it.
std::string RouteNetlink::exchange(const std::vector<std::uint8_t>& requests, std::uint32_t firstSequence, std::size_t count,
                                   bool dump,
                                   const std::function<std::string(std::uint32_t, const nlmsghdr&, const NetlinkWindow&)>& visit)
{
    if (const int error = net::sendToKernel(fd_, requests); error != 0)
        return "cannot ask the kernel: " + errnoText(error);
    // The requests still waiting for an answer. The reading goes on until this set is empty.
    std::set<std::uint32_t> open;
    for (std::size_t i = 0; i < count; ++i)
        open.insert(firstSequence + static_cast<std::uint32_t>(i));
    if (open.empty())
        return {};
    std::string failed;
    bool cut = false;
    bool overran = false;
    const auto read = net::readWholeKernelDatagrams(fd_, buffer_, {.wait = true}, [&](const net::Datagram& datagram) {
        overran = datagram.outcome == net::DatagramOutcome::overrun;
        if (overran)
            return false;
        const bool whole = net::forEachNetlinkMessage(NetlinkWindow(datagram.bytes.data(), datagram.bytes.size()),
                                                      [&](const nlmsghdr& header, const NetlinkWindow& body) {
            // Left-over answers of a query that ended early may still be in the socket. They carry
            // older sequence numbers and are passed over here, so a failed dump does not spoil the
            // next one.
            if (header.nlmsg_pid != port_ || !open.contains(header.nlmsg_seq))
                return true;
            // The kernel sets this flag when its tables changed during a dump. What was read may
            // miss entries or hold some twice, so the whole dump fails and the caller has to ask
            // again.
            if (header.nlmsg_flags & NLM_F_DUMP_INTR) {
                failed = "the kernel's routing changed while it was read";
                return false;
            }
            if (header.nlmsg_type == NLMSG_DONE) {
                // A dump that failed in the kernel ends with its error.
                int error = 0;
                // Closed before the error is looked at: the marker ends the dump whether it
                // succeeded or not.
                open.erase(header.nlmsg_seq);
                if (body.read(0, error) && error < 0)
                    failed = errnoText(-error);
                return failed.empty();
            }
            // An error message goes to `visit` as well, since its meaning differs: ask makes it
            // the result of the query, while wherePacketsGo notes it for one destination and goes
            // on.
            failed = visit(header.nlmsg_seq, header, body);
            // An error is the last word on a dump too, as no end marker follows it.
            if (header.nlmsg_type == NLMSG_ERROR || !dump)
                open.erase(header.nlmsg_seq);
            return failed.empty();
        });
        cut = !whole;
        // Asks for another datagram only while a request is unanswered. Waiting after the last
        // answer would run into the socket's time limit.
        return failed.empty() && !cut && !open.empty();
    });
    switch (read.end) {
    // The wait ran out with requests still open. The limit holds for each receive and not for the
    // whole exchange, so a long dump that keeps coming is not cut off.
    case net::ReadsEnd::drained:
        return "the kernel gave no answer within " + std::to_string(kAnswerSeconds) + " s";
    case net::ReadsEnd::failed:
        return "cannot read the kernel's answer: " + errnoText(read.error);
    case net::ReadsEnd::most:
    case net::ReadsEnd::stopped:
        break;
    }
    // Checked before the other outcomes, because lost answers make whatever was gathered
    // incomplete.
    if (overran) {
        // Once overrun, the socket takes no answer more until it is emptied: what it holds of the lost
        // batch goes, for the next request to be heard.
        net::discardDatagrams(fd_);
        return kOverran;
    }
    if (!failed.empty())
        return failed;
    if (cut)
        return "a message from the kernel whose length does not fit";
    return {};
}

// Runs a single request and hands its answers to `visit`, with kernel errors already turned into
// text. Queries that send one message go through here; only the batched lookups call exchange
// themselves.
std::string RouteNetlink::ask(const std::vector<std::uint8_t>& request, bool dump,
                              const std::function<std::string(const nlmsghdr&, const NetlinkWindow&)>& visit)
{
    // Copied because the sequence number is written into the request, which the caller passes as
    // const.
    std::vector<std::uint8_t> numbered = request;
    const std::uint32_t sequence = sequence_++;
    number(numbered, 0, sequence);
    return exchange(numbered, sequence, 1, dump, [&](std::uint32_t, const nlmsghdr& header, const NetlinkWindow& body) {
        if (header.nlmsg_type == NLMSG_ERROR) {
            nlmsgerr error{};
            if (!body.read(0, error))
                return std::string("a short error from the kernel");
            // Error 0 is a plain acknowledgement and counts as success, without `visit` being
            // called. The kernel sends errors negated, so -2 is ENOENT.
            return error.error == 0 ? std::string() : errnoText(-error.error);
        }
        return visit(header, body);
    });
}

// Dumps the routes of one family, from one table or, with `table` 0, from all of them. `visit`
// runs while the dump is still being read, so it must not query this object. It has already seen
// some routes when a later message fails, so a caller must not take them as the full list after an
// error.
std::string RouteNetlink::routes(int family, unsigned table, unsigned tunnelIndex, const std::function<void(RouteMessage&)>& visit)
{
    rtmsg head{};
    head.rtm_family = static_cast<unsigned char>(family);
    net::NetlinkAttributes attributes;
    if (table) {
        // The header's table is one byte. A number of 256 or more goes in the attribute alone,
        // with the header saying unspecified: 1000 cut to a byte would be 232, another table.
        head.rtm_table = static_cast<unsigned char>(table < 256 ? table : static_cast<unsigned>(RT_TABLE_UNSPEC));
        attributes.emplace_back(RTA_TABLE, bytesOf(std::uint32_t(table)));
    }
    // Keeps the names for the length of this dump, so a device shared by many routes is looked up
    // once.
    std::map<std::uint32_t, std::string> names;
    const auto named = [&](std::string& device) {
        // The parser names a device by its index; people and `ip` need its name.
        if (!device.starts_with("if"))
            return;
        // Expects the digits that deviceOf wrote after "if". A string must therefore come here
        // only once: a real name such as "ifb0" has the same beginning but no index after it.
        const auto index = static_cast<std::uint32_t>(std::stoul(device.substr(2)));
        auto [at, added] = names.try_emplace(index);
        if (added) {
            char name[IF_NAMESIZE]{};
            // A device that went away since the route was listed has no name any more, and its
            // "if7" form stays.
            at->second = ::if_indextoname(index, name) ? name : device;
        }
        device = at->second;
    };
    std::string failed = ask(net::netlinkRequest(RTM_GETROUTE, NLM_F_DUMP, head, attributes), true,
                              [&](const nlmsghdr& header, const NetlinkWindow& body) {
        if (header.nlmsg_type != RTM_NEWROUTE)
            return std::string();
        RouteMessage message;
        if (auto error = parseRouteMessage(body, tunnelIndex, message); !error.empty())
            return error;
        // Checked again on this side, which also drops the messages the parser passed over for
        // their family.
        if (message.family != family || (table && message.table != table))
            return std::string();
        named(message.route.device);
        for (auto& hop : message.route.nexthops)
            named(hop.device);
        visit(message);
        return std::string();
    });
    // A table that does not exist holds no route.
    return failed == errnoText(ENOENT) ? std::string() : failed;
}

// Gathers the rules of one family in the order in which the kernel lists them. `out` is emptied
// first and holds only part of the rules when an error is returned.
std::string RouteNetlink::rules(int family, std::vector<Rule>& out)
{
    fib_rule_hdr head{};
    head.family = static_cast<unsigned char>(family);
    out.clear();
    return ask(net::netlinkRequest(RTM_GETRULE, NLM_F_DUMP, head), true, [&](const nlmsghdr& header, const NetlinkWindow& body) {
        if (header.nlmsg_type != RTM_NEWRULE)
            return std::string();
        Rule rule;
        if (auto error = parseRuleMessage(body, rule); !error.empty())
            return error;
        if (rule.family == family)
            out.push_back(std::move(rule));
        return std::string();
    });
}

// Asks for one device by its index, which is a single answer and not a dump.
std::string RouteNetlink::link(unsigned index, LinkMessage& out)
{
    ifinfomsg head{};
    head.ifi_index = static_cast<int>(index);
    // A bare acknowledgement or a message of another type would end the query without an error, so
    // success needs proof that the device was described.
    bool found = false;
    auto failed = ask(net::netlinkRequest(RTM_GETLINK, 0, head), false, [&](const nlmsghdr& header, const NetlinkWindow& body) {
        if (header.nlmsg_type != RTM_NEWLINK)
            return std::string();
        found = true;
        return parseLinkMessage(body, out);
    });
    if (failed.empty() && (!found || out.index != index))
        failed = "no answer for the device";
    return failed;
}

// Tells `visit` the index and name of each device. The name is empty when the message carries
// none, and `visit` must not query this object, as the dump is still being read.
std::string RouteNetlink::links(const std::function<void(unsigned, const std::string&)>& visit)
{
    ifinfomsg head{};
    return ask(net::netlinkRequest(RTM_GETLINK, NLM_F_DUMP, head), true, [&](const nlmsghdr& header, const NetlinkWindow& body) {
        if (header.nlmsg_type != RTM_NEWLINK)
            return std::string();
        ifinfomsg link{};
        if (!body.read(0, link))
            return std::string("a link message shorter than its header");
        std::string name, failed;
        const bool whole = net::forEachNetlinkAttribute(body, net::netlinkAlign(sizeof link), [&](unsigned short type, const NetlinkWindow& v) {
            if (type == IFLA_IFNAME)
                name.assign(reinterpret_cast<const char*>(v.bytes()), strnlen(reinterpret_cast<const char*>(v.bytes()), v.size()));
            return true;
        });
        if (!whole)
            return std::string("a link message whose attribute lengths do not fit");
        visit(static_cast<unsigned>(link.ifi_index), name);
        return failed;
    });
}

// Gathers the addresses of one family, on one device or, with `index` 0, on all. As with rules,
// `out` is only partly filled when an error comes back.
std::string RouteNetlink::addresses(int family, unsigned index, std::vector<AddressMessage>& out)
{
    ifaddrmsg head{};
    head.ifa_family = static_cast<unsigned char>(family);
    head.ifa_index = index;
    out.clear();
    return ask(net::netlinkRequest(RTM_GETADDR, NLM_F_DUMP, head), true, [&](const nlmsghdr& header, const NetlinkWindow& body) {
        if (header.nlmsg_type != RTM_NEWADDR)
            return std::string();
        AddressMessage a;
        if (auto error = parseAddressMessage(body, a); !error.empty())
            return error;
        // The device is compared here as well, so the result does not hang on how far the kernel
        // narrowed the dump.
        if (a.family == family && (index == 0 || a.index == index))
            out.push_back(std::move(a));
        return std::string();
    });
}

// Makes a packet to `address` that carries what `rule` asks for, for wherePacketsGo to look up.
// Without a rule it is a plain packet. The rule's source prefix, device names, inversion and flow
// label are not carried over, so a match with the whole rule is not assured.
RouteNetlink::Destination RouteNetlink::packetOf(int family, const std::array<std::uint8_t, 16>& address, const Rule* rule)
{
    Destination p;
    p.family = family;
    std::memcpy(p.bytes, address.data(), sizeof p.bytes);
    if (!rule)
        return p;
    // The first of a range is always inside it, so it can stand for the range; the ports below are
    // chosen the same way.
    if (rule->uids)
        p.uid = rule->uids->first;
    // Only bits under the mask count for the match, so the others are left at zero: 0x1ff with
    // mask 0xff gives 0xff.
    if (rule->fwmark)
        p.mark = rule->fwmark->first & rule->fwmark->second;
    // A DSCP, when the rule has one, replaces this value: 46 with a full mask becomes 46 << 2,
    // which is 0xb8.
    p.tos = static_cast<std::uint8_t>(rule->tos);
    // A DSCP is the tos's upper six bits.
    if (rule->dscp)
        p.tos = static_cast<std::uint8_t>((rule->dscp->first & rule->dscp->second) << 2);
    p.protocol = static_cast<std::uint8_t>(rule->ipProtocol);
    if (rule->sourcePorts)
        p.sourcePort = rule->sourcePorts->first;
    if (rule->destinationPorts)
        p.destinationPort = rule->destinationPorts->first;
    return p;
}

// Looks up the kernel's path for each destination and puts the answer at the same position in
// `out`. Requests go out in batches, each awaited in full before the next. A destination that the
// kernel refuses gets its error in its own answer, while a failure of the exchange itself ends the
// whole call.
std::string RouteNetlink::wherePacketsGo(const std::vector<Destination>& destinations, unsigned tunnelIndex,
                                         std::vector<PathAnswer>& out)
{
    out.assign(destinations.size(), {});
    // Lives outside the loop, so a size reduced by an overrun also holds for the batches that
    // follow.
    std::size_t batch = kLookupBatch;
    for (std::size_t first = 0; first < destinations.size();) {
        const std::size_t count = std::min(batch, destinations.size() - first);
        std::vector<std::uint8_t> requests;
        // Taken before the loop moves sequence_ on. The numbers of a batch run without a gap from
        // here, which is what lets an answer find its place.
        const std::uint32_t firstSequence = sequence_;
        for (std::size_t i = 0; i < count; ++i) {
            const auto& d = destinations[first + i];
            rtmsg head{};
            head.rtm_family = static_cast<unsigned char>(d.family);
            // A lookup is for one address, so the length is the family's full one: 32 or 128 bits.
            head.rtm_dst_len = static_cast<unsigned char>(8 * addressSize(d.family));
            head.rtm_src_len = static_cast<unsigned char>(d.source ? 8 * addressSize(d.family) : 0);
            head.rtm_tos = d.tos;
            // Without it, the kernel names the main table as the one that answered an IPv4 lookup,
            // whichever did (an IPv6 answer names its own, and the flag is refused there).
            if (d.family == AF_INET)
                head.rtm_flags = RTM_F_LOOKUP_TABLE;
            auto one = net::netlinkRequest(RTM_GETROUTE, 0, head, lookupAttributes(d));
            number(one, 0, sequence_++);
            requests.insert(requests.end(), one.begin(), one.end());
        }
        const auto failed = exchange(requests, firstSequence, count, false,
                                     [&](std::uint32_t sequence, const nlmsghdr& header, const NetlinkWindow& body) {
            // Answers are placed by number and not by arrival. With `first` 1024 and
            // `firstSequence` 5000, sequence 5003 belongs to out[1027].
            PathAnswer& answer = out[first + (sequence - firstSequence)];
            if (header.nlmsg_type == NLMSG_ERROR) {
                nlmsgerr error{};
                if (!body.read(0, error))
                    return std::string("a short error from the kernel");
                // "No route" is a result and not a failure of the batch, so it is noted and the
                // reading goes on. An acknowledgement without a route answers nothing and is noted
                // as EINVAL.
                answer.error = error.error < 0 ? -error.error : EINVAL;
                return std::string();
            }
            if (header.nlmsg_type != RTM_NEWROUTE)
                return std::string("an answer of type ") + std::to_string(header.nlmsg_type) + " to a lookup";
            return parseRouteMessage(body, tunnelIndex, answer.route);
        });
        // Measured by `count`, what was really sent, and not by `batch`: if the last 100 overrun,
        // 50 go next, then 32, and an overrun at 32 is returned. `first` stays put, so the same
        // destinations are asked again under new sequence numbers.
        if (failed == kOverran && count > kLeastLookupBatch) {
            // Answers were lost: the batch is asked again, half the size of the one sent.
            batch = std::max(kLeastLookupBatch, count / 2);
            continue;
        }
        if (!failed.empty())
            return failed;
        // Moves on only after the whole batch was answered, so no destination is skipped.
        first += count;
    }
    return {};
}

}  // namespace platform::ne
