#include "platform/ne/local_route_watch.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>

#include "platform/net/kernel_datagrams.hpp"
#include "platform/net/netlink_request.hpp"
#include "platform/net/netlink_window.hpp"
#include "platform/net/route_event_filter.hpp"

namespace platform::ne {

namespace {

using Clock = std::chrono::steady_clock;
using net::NetlinkWindow;

// Waits until `fd` is readable; false when `deadline` passed first or the wait failed.
bool readable(int fd, Clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd entry{fd, POLLIN, 0};
        const int n = ::poll(&entry, 1, static_cast<int>(std::clamp<long long>(left, 0, INT_MAX)));
        if (n < 0 && errno == EINTR)
            continue;
        return n > 0;
    }
}

// A non-blocking rtnetlink socket subscribed to `groups` (of routes' events, the local table's alone); -1
// when it cannot be had.
int openRouteSocket(unsigned groups)
{
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0)
        return -1;
    // The local route of an address is the local table's: the kernel drops the events of the others.
    if (groups)
        net::filterRouteEvents(fd, {{RT_TABLE_LOCAL}}, "local route watch");
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = groups;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

enum class Answer { local, elsewhere, malformed };

// What the reply to route lookup `sequence` says, if `bytes` hold it.
std::optional<Answer> answerOf(const NetlinkWindow& all, std::uint32_t sequence)
{
    std::optional<Answer> answer;
    const bool whole = net::forEachNetlinkMessage(all, [&](const nlmsghdr& header, const NetlinkWindow& body) {
        if (header.nlmsg_seq != sequence)
            return true;
        rtmsg route{};
        // An error (no route at all) is an answer too: the address is not reachable yet.
        if (header.nlmsg_type != RTM_NEWROUTE)
            answer = Answer::elsewhere;
        else if (!body.read(0, route))
            answer = Answer::malformed;
        else
            answer = route.rtm_type == RTN_LOCAL ? Answer::local : Answer::elsewhere;
        return false;
    });
    return whole ? answer : Answer::malformed;
}

}  // namespace

LocalRouteWatch::LocalRouteWatch() : events_(openRouteSocket(RTMGRP_IPV6_ROUTE)), queries_(openRouteSocket(0)) {}

LocalRouteWatch::~LocalRouteWatch()
{
    for (const int fd : {events_, queries_})
        if (fd >= 0)
            ::close(fd);
}

bool LocalRouteWatch::waitUntilLocal(const std::vector<Ipv6Bytes>& addresses, Clock::time_point deadline)
{
    if (events_ < 0 || queries_ < 0)
        return false;
    for (;;) {
        // Events only say that some route changed; the lookups after them say whether it was ours.
        // Emptied before the lookups, so that a route inserted after them still wakes the wait.
        net::discardDatagrams(events_);
        bool failed = false;
        const bool all = std::all_of(addresses.begin(), addresses.end(),
                                     [&](const Ipv6Bytes& a) { return isLocal(a, deadline, failed); });
        if (all)
            return true;
        if (failed || !readable(events_, deadline))
            return false;
    }
}

bool LocalRouteWatch::isLocal(const Ipv6Bytes& address, Clock::time_point deadline, bool& failed)
{
    // `ip -6 route get ADDRESS`: the route a packet to the address takes.
    const std::uint32_t sequence = ++sequence_;
    rtmsg head{};
    head.rtm_family = AF_INET6;
    head.rtm_dst_len = 128;
    const auto request =
        net::netlinkRequest(RTM_GETROUTE, 0, head, {{RTA_DST, std::vector<std::uint8_t>(address.begin(), address.end())}}, sequence);
    if (net::sendToKernel(queries_, request) != 0) {
        failed = true;
        return false;
    }
    std::uint8_t buffer[8192];
    std::optional<Answer> answer;
    for (;;) {
        const auto read = net::readKernelDatagrams(queries_, buffer, {}, [&](const net::Datagram& datagram) {
            // A cut answer, or answers the socket could not keep, tell nothing to go by.
            if (datagram.outcome != net::DatagramOutcome::data)
                answer = Answer::malformed;
            else
                // None: the answer to an earlier lookup that ran out of time.
                answer = answerOf(NetlinkWindow(datagram.bytes.data(), datagram.bytes.size()), sequence);
            return !answer;
        });
        if (read.end == net::ReadsEnd::drained && readable(queries_, deadline))
            continue;
        failed = answer.value_or(Answer::malformed) == Answer::malformed;
        return answer == Answer::local;
    }
}

}  // namespace platform::ne
