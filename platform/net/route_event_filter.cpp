#include "platform/net/route_event_filter.hpp"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <bit>
#include <cassert>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/log/logger.hpp"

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
// thirty before the comparisons), stay within a conditional jump's reach.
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

// Classic BPF with jumps to labels, resolved at the end (a conditional jump reaches 255 instructions
// on, and only forward).
class Assembler {
public:
    using Label = std::size_t;

    Label label()
    {
        targets_.push_back(kUnplaced);
        return targets_.size() - 1;
    }
    void place(Label l) { targets_[l] = code_.size(); }
    void op(std::uint16_t code, std::uint32_t k = 0) { code_.push_back(BPF_STMT(code, k)); }
    // Jumps to `yes` where the comparison holds, else to `no`.
    void jump(std::uint16_t code, std::uint32_t k, Label yes, Label no)
    {
        fixes_.push_back({code_.size(), yes, no});
        code_.push_back(BPF_JUMP(BPF_JMP | code, k, 0, 0));
    }
    void always(Label to)
    {
        fixes_.push_back({code_.size(), to, to});
        code_.push_back(BPF_STMT(BPF_JMP | BPF_JA, 0));
    }

    std::vector<sock_filter> take()
    {
        for (const auto& [at, yes, no] : fixes_) {
            const auto distance = [&, at = at](Label l) {
                assert(targets_[l] != kUnplaced && targets_[l] > at);
                return targets_[l] - at - 1;
            };
            sock_filter& f = code_[at];
            if (BPF_OP(f.code) == BPF_JA) {
                f.k = static_cast<std::uint32_t>(distance(yes));
                continue;
            }
            assert(distance(yes) <= 255 && distance(no) <= 255);
            f.jt = static_cast<std::uint8_t>(distance(yes));
            f.jf = static_cast<std::uint8_t>(distance(no));
        }
        return std::move(code_);
    }

private:
    static constexpr std::size_t kUnplaced = ~std::size_t(0);
    struct Fix {
        std::size_t at;
        Label yes, no;
    };
    std::vector<sock_filter> code_;
    std::vector<std::size_t> targets_;
    std::vector<Fix> fixes_;
};

// The program that keeps what `events` asks for and every other message.
std::vector<sock_filter> programOf(const RouteEvents& events)
{
    constexpr bool littleEndian = std::endian::native == std::endian::little;
    const bool byTable = !events.tables.empty() && events.tables.size() <= kMostTables;
    Assembler a;
    const auto keep = a.label(), drop = a.label(), whole = a.label(), single = a.label(), notNew = a.label(),
               route = a.label();

    // Too short to be a route message: for the reader to judge.
    a.op(BPF_LD | BPF_W | BPF_LEN);
    a.jump(BPF_JGE | BPF_K, kAttributesOffset, whole, keep);
    a.place(whole);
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
    a.jump(BPF_JGT | BPF_X, 0, keep, single);
    a.place(single);
    // Only a route's event is judged.
    a.op(BPF_LD | BPF_H | BPF_ABS, kTypeOffset);
    a.jump(BPF_JEQ | BPF_K, loaded16(RTM_NEWROUTE), route, notNew);
    a.place(notNew);
    a.jump(BPF_JEQ | BPF_K, loaded16(RTM_DELROUTE), route, keep);
    a.place(route);
    if (events.defaultOnly) {
        const auto isDefault = a.label();
        a.op(BPF_LD | BPF_B | BPF_ABS, kDestinationLengthOffset);
        a.jump(BPF_JEQ | BPF_K, 0, isDefault, drop);
        a.place(isDefault);
    }
    if (byTable) {
        const auto attribute = a.label(), header = a.label(), compare = a.label(), small = a.label();
        // The kernel's lookup of attribute X from offset A on: A becomes its offset, or 0.
        a.op(BPF_LD | BPF_IMM, kAttributesOffset);
        a.op(BPF_LDX | BPF_IMM, RTA_TABLE);
        a.op(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_NLATTR));
        a.jump(BPF_JEQ | BPF_K, 0, header, attribute);
        a.place(attribute);
        a.op(BPF_MISC | BPF_TAX);
        a.op(BPF_LD | BPF_W | BPF_IND, NLA_HDRLEN);
        a.always(compare);
        // Without the attribute only a table below 256 can be told; one above reads as RT_TABLE_COMPAT.
        a.place(header);
        a.op(BPF_LD | BPF_B | BPF_ABS, kTableOffset);
        a.jump(BPF_JEQ | BPF_K, RT_TABLE_COMPAT, keep, small);
        a.place(small);
        // As a load of the same number as 32 bits would give it.
        if constexpr (littleEndian)
            a.op(BPF_ALU | BPF_LSH | BPF_K, 24);
        a.place(compare);
        for (const unsigned table : events.tables) {
            const auto next = a.label();
            a.jump(BPF_JEQ | BPF_K, loaded32(table), keep, next);
            a.place(next);
        }
    } else {
        a.op(BPF_RET | BPF_K, kKeep);
    }
    a.place(drop);
    a.op(BPF_RET | BPF_K, 0);
    a.place(keep);
    a.op(BPF_RET | BPF_K, kKeep);
    return a.take();
}

}  // namespace route_event_filter

std::string filterRouteEvents(int fd, const RouteEvents& events, const char* what)
{
    using namespace route_event_filter;
    auto program = programOf(events);
    const sock_fprog attached{static_cast<unsigned short>(program.size()), program.data()};
    if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &attached, sizeof attached) == 0)
        return {};
    const int failure = errno;
    // A narrower filter left in place would drop what the socket now needs.
    (void)::setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, nullptr, 0);
    const std::string why = std::strerror(failure);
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
