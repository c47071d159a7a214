#include "platform/net/route_event_filter.hpp"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/log/logger.hpp"
#include "platform/net/bpf_builder.hpp"

namespace platform::net {

namespace route_event_filter {

const log::Logger& logger()
{
    return log::Logger::get("corvane.platform", "net.netlink");
}

// Offsets in a route message as the filter sees it: from its netlink header on.
constexpr std::uint32_t kTypeOffset = offsetof(nlmsghdr, nlmsg_type);
constexpr std::uint32_t kRouteOffset = NLMSG_HDRLEN;
constexpr std::uint32_t kDestinationLengthOffset = kRouteOffset + offsetof(rtmsg, rtm_dst_len);
constexpr std::uint32_t kTableOffset = kRouteOffset + offsetof(rtmsg, rtm_table);
constexpr std::uint32_t kAttributesOffset = kRouteOffset + NLMSG_ALIGN(sizeof(rtmsg));
constexpr std::uint32_t kKeep = 0xffffffff;
// Tables told apart, one comparison each: the jumps to the end, from the first instructions on (some
// thirty before the comparisons), stay within a conditional jump's reach (which the build checks too).
constexpr std::size_t kMostTables = 128;
static_assert(kMostTables + 64 <= 255);

// A load (BPF_W, BPF_H) reads the bytes as a big-endian number, while netlink's numbers are the host's:
// a host number compares with what a load of it gives.
std::uint32_t loaded32(std::uint32_t host)
{
    return htonl(host);
}

std::uint32_t loaded16(std::uint16_t host)
{
    return htons(host);
}

// The program that keeps what `events` asks for and every other message.
BpfBuilder programOf(const RouteEvents& events)
{
    constexpr bool littleEndian = std::endian::native == std::endian::little;
    const bool byTable = !events.tables.empty() && events.tables.size() <= kMostTables;
    constexpr auto next = BpfBuilder::kNext;
    BpfBuilder a;
    const auto keep = a.label(), drop = a.label(), route = a.label();

    // Too short to be a route message: for the reader to judge.
    a.op(BPF_LD | BPF_W | BPF_LEN);
    a.jump(BPF_JGE | BPF_K, kAttributesOffset, next, keep);
    // A datagram of several messages is kept whole (the kernel sends each event alone): the first
    // message's length, aligned, against the datagram's. The length is read byte by byte, as the host
    // stores it.
    if constexpr (littleEndian) {
        for (std::uint32_t i = 3;; --i) {
            a.op(BPF_LD | BPF_B | BPF_ABS, i);
            if (i < 3)
                a.op(BPF_ALU | BPF_OR | BPF_X);
            if (i == 0)
                break;
            a.op(BPF_ALU | BPF_LSH | BPF_K, 8);
            a.op(BPF_MISC | BPF_TAX);
        }
    } else {
        a.op(BPF_LD | BPF_W | BPF_ABS, 0);
    }
    a.op(BPF_ALU | BPF_ADD | BPF_K, NLMSG_ALIGNTO - 1);
    a.op(BPF_ALU | BPF_AND | BPF_K, ~std::uint32_t(NLMSG_ALIGNTO - 1));
    a.op(BPF_MISC | BPF_TAX);
    a.op(BPF_LD | BPF_W | BPF_LEN);
    a.jump(BPF_JGT | BPF_X, 0, keep, next);
    // Only a route's event is judged.
    a.op(BPF_LD | BPF_H | BPF_ABS, kTypeOffset);
    a.jump(BPF_JEQ | BPF_K, loaded16(RTM_NEWROUTE), route, next);
    a.jump(BPF_JEQ | BPF_K, loaded16(RTM_DELROUTE), route, keep);
    a.place(route);
    if (events.defaultOnly) {
        a.op(BPF_LD | BPF_B | BPF_ABS, kDestinationLengthOffset);
        a.jump(BPF_JEQ | BPF_K, 0, next, drop);
    }
    if (byTable) {
        const auto header = a.label(), compare = a.label();
        // The kernel's lookup of attribute X from offset A on: A becomes its offset, or 0.
        a.op(BPF_LD | BPF_IMM, kAttributesOffset);
        a.op(BPF_LDX | BPF_IMM, RTA_TABLE);
        a.op(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_NLATTR));
        a.jump(BPF_JEQ | BPF_K, 0, header, next);
        a.op(BPF_MISC | BPF_TAX);
        a.op(BPF_LD | BPF_W | BPF_IND, NLA_HDRLEN);
        a.always(compare);
        // Without the attribute only a table below 256 can be told; one above reads as RT_TABLE_COMPAT.
        a.place(header);
        a.op(BPF_LD | BPF_B | BPF_ABS, kTableOffset);
        a.jump(BPF_JEQ | BPF_K, RT_TABLE_COMPAT, keep, next);
        // As a load of the same number as 32 bits would give it.
        if constexpr (littleEndian)
            a.op(BPF_ALU | BPF_LSH | BPF_K, 24);
        a.place(compare);
        for (const unsigned table : events.tables)
            a.jump(BPF_JEQ | BPF_K, loaded32(table), keep, next);
    } else {
        a.op(BPF_RET | BPF_K, kKeep);
    }
    a.place(drop);
    a.op(BPF_RET | BPF_K, 0);
    a.place(keep);
    a.op(BPF_RET | BPF_K, kKeep);
    return a;
}

}  // namespace route_event_filter

std::string filterRouteEvents(int fd, const RouteEvents& events, const char* what)
{
    using namespace route_event_filter;
    std::string why;
    const auto program = programOf(events).build(why);
    if (program) {
        const int failure = attachSocketFilter(fd, *program);
        if (failure == 0)
            return {};
        why = std::strerror(failure);
    }
    // A narrower filter left in place would drop what the socket now needs.
    (void)::setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, nullptr, 0);
    static std::mutex mutex;
    static std::set<std::string> said;
    std::lock_guard lock(mutex);
    if (said.insert(what).second)
        logger().error("the kernel takes no filter for the route events of the %{public}s (%{public}s): it reads and passes "
                       "over each of them",
                       std::string(what), why);
    return why;
}

}  // namespace platform::net
