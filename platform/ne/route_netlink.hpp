#pragma once
// The kernel's routing read over rtnetlink: dumps of a family's rules, of one routing table at a time
// (filtered in the kernel, NETLINK_GET_STRICT_CHK with RTA_TABLE, so a look costs the tables it names
// and not every route of the host), of a device's link and addresses, and the kernel's own answer to
// where a packet to an address goes (RTM_GETROUTE without a dump, as `ip route get` asks), thousands at
// once. Every message is parsed with the bounds-checked reader: an attribute whose length does not fit,
// or an address of the wrong size, is a malformed message, said as such, never read past.
//
// Used on "ne.settings" (the host's looks and mends) and at start (stale routing); one socket per
// RouteNetlink, blocking with a deadline, so a kernel that does not answer fails the read instead of
// hanging it.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ne/route.hpp"
#include "platform/net/netlink_window.hpp"

namespace platform::ne {

// A route message: the route in the form the host keys it, and where it lies. The route's device is
// "" where it is `tunnelIndex`'s (0: none is the tunnel's).
struct RouteMessage {
    int family = 0;
    unsigned table = 0;
    unsigned char kind = 0;     // RTN_*
    std::uint32_t oif = 0;      // the output device by index, 0 none
    Route route;
};

struct LinkMessage {
    unsigned index = 0;
    unsigned flags = 0;
    unsigned mtu = 0;
};

struct AddressMessage {
    int family = 0;
    unsigned index = 0;
    std::string address;  // as inet_ntop writes it
    int prefix = 0;
    unsigned scope = 0;
};

// Each parses the body of one message (past its netlink header); "" when it is whole, else what is
// wrong with it. A message of a family other than IPv4 and IPv6 parses as family 0.
std::string parseRouteMessage(const net::NetlinkWindow& body, unsigned tunnelIndex, RouteMessage& out);
std::string parseRuleMessage(const net::NetlinkWindow& body, Rule& out);
std::string parseLinkMessage(const net::NetlinkWindow& body, LinkMessage& out);
std::string parseAddressMessage(const net::NetlinkWindow& body, AddressMessage& out);

// Where the kernel sends a packet to one address: `error` (an errno) where it refuses it, else the
// route it found.
struct PathAnswer {
    int error = 0;
    RouteMessage route;
};

class RouteNetlink {
public:
    // A socket of the current network namespace, which holds `receiveBuffer` bytes of the kernel's
    // answers (tests make it small); null with `error` set when the kernel gives none.
    static constexpr int kReceiveBuffer = 8 << 20;
    static std::unique_ptr<RouteNetlink> open(std::string& error, int receiveBuffer = kReceiveBuffer);
    ~RouteNetlink();
    RouteNetlink(const RouteNetlink&) = delete;
    RouteNetlink& operator=(const RouteNetlink&) = delete;

    // Each returns "" when the whole answer was read, else why not (a malformed message, an error of
    // the kernel, no answer in time); what was handed on before a failure is incomplete.
    // The routes of `table` of `family`, in the kernel's order; a table that does not exist has none.
    // Table 0: every table (for stale routing, which reads its ranges of tables).
    std::string routes(int family, unsigned table, unsigned tunnelIndex, const std::function<void(RouteMessage&)>& visit);
    // The family's rules, in the order the kernel lists them, which is the order of its lookups.
    std::string rules(int family, std::vector<Rule>& out);
    // The link of `index`.
    std::string link(unsigned index, LinkMessage& out);
    // Every link (index by name is the caller's).
    std::string links(const std::function<void(unsigned index, const std::string& name)>& visit);
    // The family's addresses of the device of `index` (0: of every device).
    std::string addresses(int family, unsigned index, std::vector<AddressMessage>& out);
    // Where a packet to each of `destinations` (IPv4 or IPv6 addresses as bytes of 4 or 16) goes, as
    // the kernel's own lookup answers: one answer each, in order. They are asked in batches; a batch
    // whose answers overran the socket is asked again in halves.
    struct Destination {
        int family = 0;
        std::uint8_t bytes[16]{};
        // What else a rule may select the packet by, as `ip route get` asks it; unset, the packet is
        // the asker's own (root's) with none of these: its source (an address of the host's), user,
        // mark, tos, protocol and ports.
        std::optional<std::array<std::uint8_t, 16>> source;
        std::optional<std::uint32_t> uid;
        std::uint32_t mark = 0;
        std::uint8_t tos = 0;
        std::uint8_t protocol = 0;  // the kernel looks up TCP, UDP and ICMP (ICMPv6) alone
        std::uint16_t sourcePort = 0;
        std::uint16_t destinationPort = 0;
    };
    std::string wherePacketsGo(const std::vector<Destination>& destinations, unsigned tunnelIndex, std::vector<PathAnswer>& out);
    // A packet to `address` (of `family`, 4 or 16 bytes of it read) as `rule` selects it beside its
    // destination: its first user, its mark, its tos, its protocol and its first ports (none of them
    // without a rule). Its source is the caller's to give.
    static Destination packetOf(int family, const std::array<std::uint8_t, 16>& address, const Rule* rule);

private:
    explicit RouteNetlink(int fd, std::uint32_t port) : fd_(fd), port_(port) {}
    // Sends the requests of `requests` (whole netlink messages, numbered from `firstSequence` on, one
    // each) and hands on each answering message with the number of the request it answers, until
    // each request has its last answer (a dump's end, an error, or a single answer). Where the answers
    // overran the socket, what it still holds of them is read away, for the next request to be heard.
    std::string exchange(const std::vector<std::uint8_t>& requests, std::uint32_t firstSequence, std::size_t count, bool dump,
                         const std::function<std::string(std::uint32_t sequence, const nlmsghdr&, const net::NetlinkWindow&)>& visit);
    // One request (a dump when `dump`), its answers handed on; an error answer is the failure.
    std::string ask(const std::vector<std::uint8_t>& request, bool dump,
                    const std::function<std::string(const nlmsghdr&, const net::NetlinkWindow&)>& visit);

    int fd_;
    std::uint32_t port_;
    std::uint32_t sequence_ = 1;
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(64 * 1024);
};

}  // namespace platform::ne
