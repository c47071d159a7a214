#include "platform/ne/tun_device_watch.hpp"

#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstring>
#include <optional>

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

std::string addressText(int family, const NetlinkWindow& value)
{
    std::uint8_t bytes[16]{};
    const std::size_t size = family == AF_INET6 ? 16 : 4;
    if (value.size() < size)
        return {};
    std::memcpy(bytes, value.bytes(), size);
    char out[INET6_ADDRSTRLEN];
    return ::inet_ntop(family, bytes, out, sizeof out) ? out : "";
}

const char* familyName(int family)
{
    return family == AF_INET6 ? "6" : "4";
}

// A route as ExpectedRouting keys it: its table, type, destination, where a unicast one sends (the
// device by index, "gw" where it has a gateway or several next hops) and its metric beyond the
// family's default.
std::string routeKey(int family, unsigned table, const std::string& type, const std::string& destination,
                     const std::string& through, unsigned metric)
{
    return std::string(familyName(family)) + " " + std::to_string(table) + " " + type + " " + destination + " " + through +
           " " + std::to_string(metric);
}

// The key of a route message of `table`.
std::string routeKeyOf(const NetlinkWindow& message, unsigned table, const rtmsg& route)
{
    std::string destination;
    std::uint32_t oif = 0, metric = 0;
    bool gateway = false;
    net::forEachNetlinkAttribute(message, net::netlinkAlign(sizeof(rtmsg)), [&](unsigned short type, const NetlinkWindow& value) {
        if (type == RTA_DST)
            destination = addressText(route.rtm_family, value);
        else if (type == RTA_OIF)
            value.read(0, oif);
        else if (type == RTA_PRIORITY)
            value.read(0, metric);
        else if (type == RTA_GATEWAY || type == RTA_VIA || type == RTA_MULTIPATH)
            gateway = true;
        return true;
    });
    if (destination.empty()) {
        // The default route carries no destination.
        std::uint8_t zero[16]{};
        destination = addressText(route.rtm_family, NetlinkWindow(zero, sizeof zero));
    }
    if (route.rtm_family == AF_INET6 && metric == 1024)
        metric = 0;
    const char* type = route.rtm_type == RTN_UNICAST       ? ""
                       : route.rtm_type == RTN_THROW       ? "throw"
                       : route.rtm_type == RTN_UNREACHABLE ? "unreachable"
                                                           : "other";
    const std::string through = route.rtm_type != RTN_UNICAST ? std::string() : gateway ? std::string("gw") : std::to_string(oif);
    return routeKey(route.rtm_family, table, type, destination + "/" + std::to_string(route.rtm_dst_len), through, metric);
}

}  // namespace

void ExpectedRouting::expect(const IpState* state, std::set<unsigned> aheadTables)
{
    std::set<std::string> routes, addresses, rules;
    if (state)
        for (const int family : {AF_INET, AF_INET6}) {
            const IpFamilyState& f = family == AF_INET6 ? state->inet6 : state->inet;
            for (const auto& a : f.addresses)
                addresses.insert(std::string(familyName(family)) + " " + a.address);
            for (const auto& [table, list] : {std::pair{target_.table, &f.routes}, std::pair{target_.guardTable, &f.guard}})
                for (const auto& r : *list)
                    routes.insert(routeKey(family, table, r.type, r.destination,
                                           !r.type.empty() ? std::string() : !r.gateway.empty() ? std::string("gw")
                                                                                                : std::to_string(index_),
                                           r.metric));
            if (f.rule)
                rules.insert(std::string(familyName(family)) + " " + std::to_string(target_.table) + " " +
                             std::to_string(target_.rulePriority));
            if (f.guardRule)
                rules.insert(std::string(familyName(family)) + " " + std::to_string(target_.guardTable) + " " +
                             std::to_string(target_.guardRulePriority));
        }
    std::lock_guard lock(mutex_);
    routes_ = std::move(routes);
    addresses_ = std::move(addresses);
    rules_ = std::move(rules);
    aheadTables_ = std::move(aheadTables);
}

bool ExpectedRouting::holdsChange(const std::uint8_t* bytes, std::size_t size) const
{
    const auto ours = [&](unsigned table) { return table == target_.table || table == target_.guardTable; };
    std::lock_guard lock(mutex_);
    // Whether one message (without its header) of `type` tells of a change.
    const auto isChange = [&](std::uint16_t type, const NetlinkWindow& message) {
        switch (type) {
        case RTM_DELLINK:
        case RTM_NEWLINK: {
            ifinfomsg link{};
            if (!message.read(0, link) || static_cast<unsigned>(link.ifi_index) != index_)
                return false;
            return type == RTM_DELLINK || !(link.ifi_flags & IFF_UP);
        }
        case RTM_DELADDR: {
            ifaddrmsg address{};
            if (!message.read(0, address) || address.ifa_index != index_)
                return false;
            std::string local, other;
            net::forEachNetlinkAttribute(message, net::netlinkAlign(sizeof(ifaddrmsg)),
                                         [&](unsigned short t, const NetlinkWindow& value) {
                                             if (t == IFA_LOCAL)
                                                 local = addressText(address.ifa_family, value);
                                             else if (t == IFA_ADDRESS)
                                                 other = addressText(address.ifa_family, value);
                                             return true;
                                         });
            return addresses_.contains(std::string(familyName(address.ifa_family)) + " " + (local.empty() ? other : local));
        }
        case RTM_NEWROUTE:
        case RTM_DELROUTE: {
            rtmsg route{};
            if (!message.read(0, route))
                return false;
            const unsigned table = attributeU32(message, net::netlinkAlign(sizeof(rtmsg)), RTA_TABLE).value_or(route.rtm_table);
            if (!ours(table))
                return aheadTables_.contains(table);
            const bool expected = routes_.contains(routeKeyOf(message, table, route));
            return type == RTM_NEWROUTE ? !expected : expected;
        }
        case RTM_NEWRULE:
        case RTM_DELRULE: {
            fib_rule_hdr rule{};
            if (!message.read(0, rule))
                return false;
            const std::size_t offset = net::netlinkAlign(sizeof(fib_rule_hdr));
            const unsigned table = attributeU32(message, offset, FRA_TABLE).value_or(rule.table);
            const unsigned priority = attributeU32(message, offset, FRA_PRIORITY).value_or(0);
            if (!ours(table))
                return priority < target_.rulePriority;
            // The tunnel's rule matches every packet and looks its table up.
            bool all = rule.action == FR_ACT_TO_TBL && rule.dst_len == 0 && rule.src_len == 0 && rule.tos == 0 &&
                       !(rule.flags & FIB_RULE_INVERT);
            // The kernel says every rule's suppress_prefixlength, "none" (all ones) unless one was set.
            net::forEachNetlinkAttribute(message, offset, [&](unsigned short t, const NetlinkWindow&) {
                all = all && (t == FRA_TABLE || t == FRA_PRIORITY || t == FRA_PROTOCOL || t == FRA_SUPPRESS_PREFIXLEN);
                return true;
            });
            all = all && attributeU32(message, offset, FRA_SUPPRESS_PREFIXLEN).value_or(0xffffffffu) == 0xffffffffu;
            const bool expected = all && rules_.contains(std::string(familyName(rule.family)) + " " + std::to_string(table) +
                                                         " " + std::to_string(priority));
            return type == RTM_NEWRULE ? !expected : expected;
        }
        default:
            return false;
        }
    };
    bool change = false;
    net::forEachNetlinkMessage(NetlinkWindow(bytes, size), [&](const nlmsghdr& header, const NetlinkWindow& body) {
        change = isChange(header.nlmsg_type, body);
        return !change;
    });
    return change;
}

namespace {

class NetlinkDeviceWatch final : public TunDeviceWatch, public std::enable_shared_from_this<NetlinkDeviceWatch> {
public:
    NetlinkDeviceWatch(int fd, std::shared_ptr<const ExpectedRouting> expected, std::function<void()> changed)
        : events_(dispatch::ioContext(), fd), expected_(std::move(expected)), changed_(std::move(changed))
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
            const bool change = self->drain();
            self->wait();
            if (change)
                self->gate_.run([&] { self->changed_(); });
        });
    }

    bool drain()
    {
        const int fd = events_.native_handle();
        bool change = false;
        for (;;) {
            // The datagram's whole size first: one larger than the buffer grows it rather than be cut.
            ssize_t n = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
            sockaddr_nl from{};
            socklen_t fromSize = sizeof from;
            if (n >= 0) {
                if (static_cast<std::size_t>(n) > buffer_.size())
                    buffer_.resize(static_cast<std::size_t>(n));
                n = ::recvfrom(fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromSize);
            }
            if (n >= 0) {
                // Only the kernel tells what it holds: another process may send to the socket too.
                if (fromSize >= sizeof from && from.nl_family == AF_NETLINK && from.nl_pid == 0)
                    change = change || expected_->holdsChange(buffer_.data(), static_cast<std::size_t>(n));
                continue;
            }
            if (errno == EINTR)
                continue;
            // Events the socket could not keep may have told of a change.
            if (errno == ENOBUFS) {
                change = true;
                continue;
            }
            return change;
        }
    }

    asio::posix::stream_descriptor events_;
    const std::shared_ptr<const ExpectedRouting> expected_;
    const std::function<void()> changed_;
    dispatch::DeliveryGate gate_;
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(32 * 1024);
};

}  // namespace

std::shared_ptr<TunDeviceWatch> TunDeviceWatch::open(std::shared_ptr<const ExpectedRouting> expected, std::function<void()> changed)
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
    auto watch = std::make_shared<NetlinkDeviceWatch>(fd, std::move(expected), std::move(changed));
    watch->begin();
    return watch;
}

}  // namespace platform::ne
