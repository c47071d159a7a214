#include "platform/ne/tun_device_watch.hpp"

#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cerrno>

#include "platform/dispatch/delivery_gate.hpp"
#include "platform/dispatch/io_context.hpp"
#include "platform/foundation/error.hpp"
#include "platform/log/logger.hpp"
#include "platform/net/netlink_window.hpp"

namespace platform::ne {

namespace {

using net::NetlinkWindow;

const log::Logger& logger()
{
    return log::Logger::get("corvane.platform", "ne.settings");
}

// Room for the events of a large change (thousands of routes) between two reads of the io loop.
constexpr int kReceiveBuffer = 1 << 20;

// The value of attribute `type` as a u32, among the attributes that start at `offset` of `message`.
std::optional<std::uint32_t> attributeU32(const NetlinkWindow& message, std::size_t offset, unsigned short type)
{
    std::optional<std::uint32_t> found;
    const bool whole = net::forEachNetlinkAttribute(message, offset, [&](unsigned short t, const NetlinkWindow& value) {
        std::uint32_t number = 0;
        if (t == type && value.read(0, number))
            found = number;
        return !found;
    });
    return whole ? found : std::nullopt;
}

// Whether one message (without its header) of `type` tells of a loss.
bool isLoss(std::uint16_t type, const NetlinkWindow& message, unsigned index, const std::vector<unsigned>& tables)
{
    const auto ours = [&](unsigned table) { return std::find(tables.begin(), tables.end(), table) != tables.end(); };
    switch (type) {
    case RTM_DELLINK:
    case RTM_NEWLINK: {
        ifinfomsg link{};
        if (!message.read(0, link) || static_cast<unsigned>(link.ifi_index) != index)
            return false;
        return type == RTM_DELLINK || !(link.ifi_flags & IFF_UP);
    }
    case RTM_DELADDR: {
        ifaddrmsg address{};
        return message.read(0, address) && address.ifa_index == index;
    }
    case RTM_DELROUTE: {
        rtmsg route{};
        if (!message.read(0, route))
            return false;
        return ours(attributeU32(message, net::netlinkAlign(sizeof(rtmsg)), RTA_TABLE).value_or(route.rtm_table));
    }
    case RTM_DELRULE: {
        fib_rule_hdr rule{};
        if (!message.read(0, rule))
            return false;
        return ours(attributeU32(message, net::netlinkAlign(sizeof(fib_rule_hdr)), FRA_TABLE).value_or(rule.table));
    }
    default:
        return false;
    }
}

class NetlinkDeviceWatch final : public TunDeviceWatch, public std::enable_shared_from_this<NetlinkDeviceWatch> {
public:
    NetlinkDeviceWatch(int fd, unsigned index, std::vector<unsigned> tables, std::function<void()> lost)
        : events_(dispatch::ioContext(), fd), index_(index), tables_(std::move(tables)), lost_(std::move(lost))
    {
    }

    void begin()
    {
        asio::post(dispatch::ioContext(), [self = shared_from_this()] { self->wait(); });
    }

    void cancel() override
    {
        gate_.close();
        asio::post(dispatch::ioContext(), [self = shared_from_this()] {
            std::error_code ignored;
            self->events_.close(ignored);
        });
    }

private:
    // On the io loop: the wait is armed again in the same handler that emptied the socket, so no event
    // can come between unseen (the loop's one thread sees the next readiness only after).
    void wait()
    {
        if (gate_.isClosed())
            return;
        events_.async_wait(asio::posix::descriptor_base::wait_read, [self = shared_from_this()](std::error_code ec) {
            if (ec)
                return;
            const bool loss = self->drain();
            self->wait();
            if (loss)
                self->gate_.run([&] { self->lost_(); });
        });
    }

    bool drain()
    {
        bool loss = false;
        for (;;) {
            const ssize_t n = ::recv(events_.native_handle(), buffer_.data(), buffer_.size(), MSG_DONTWAIT);
            if (n > 0) {
                loss = loss || holdsLoss(buffer_.data(), static_cast<std::size_t>(n), index_, tables_);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            // Events the socket could not keep may have told of a loss.
            if (n < 0 && errno == ENOBUFS) {
                loss = true;
                continue;
            }
            return loss;
        }
    }

    asio::posix::stream_descriptor events_;
    const unsigned index_;
    const std::vector<unsigned> tables_;
    const std::function<void()> lost_;
    dispatch::DeliveryGate gate_;
    std::array<std::uint8_t, 32 * 1024> buffer_{};
};

}  // namespace

bool holdsLoss(const std::uint8_t* bytes, std::size_t size, unsigned index, const std::vector<unsigned>& tables)
{
    bool loss = false;
    net::forEachNetlinkMessage(NetlinkWindow(bytes, size), [&](const nlmsghdr& header, const NetlinkWindow& body) {
        loss = isLoss(header.nlmsg_type, body, index, tables);
        return !loss;
    });
    return loss;
}

std::shared_ptr<TunDeviceWatch> TunDeviceWatch::open(unsigned index, std::vector<unsigned> tables, std::function<void()> lost)
{
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    sockaddr_nl groups{};
    groups.nl_family = AF_NETLINK;
    groups.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE |
                       RTMGRP_IPV4_RULE;
    // IPv6 rules have a group beyond the bind's mask.
    const int ipv6Rules = RTNLGRP_IPV6_RULE;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&groups), sizeof groups) != 0 ||
        ::setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &ipv6Rules, sizeof ipv6Rules) != 0) {
        logger().error("cannot watch the tunnel's device: %{public}@", foundation::Error::posix(errno));
        if (fd >= 0)
            ::close(fd);
        return nullptr;
    }
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    auto watch = std::make_shared<NetlinkDeviceWatch>(fd, index, std::move(tables), std::move(lost));
    watch->begin();
    return watch;
}

}  // namespace platform::ne
