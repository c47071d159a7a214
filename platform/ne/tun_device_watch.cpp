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
#include "platform/ne/route_netlink.hpp"
#include "platform/ne/rules_ahead.hpp"
#include "platform/net/kernel_datagrams.hpp"
#include "platform/net/netlink_window.hpp"
#include "platform/net/route_event_filter.hpp"

namespace platform::ne {

namespace {

using net::NetlinkWindow;

const log::Logger& logger()
{
    return log::Logger::get("corvane.platform", "ne.settings");
}

// Room for the events of a large change (thousands of routes) between two reads of the io loop.
constexpr int kReceiveBuffer = 4 << 20;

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

// Whether a route of the local table can take nothing the tunnel carries, so that its coming or going
// costs no look: the kernel's own routes of the tunnel's own addresses (`own`), which the host's own
// changes bring, and the routes within IPv6's link-local or multicast addresses, whose packets go by the
// device their sender names. Any other route may take some of what the tunnel carries, whoever put it
// there and whatever its type or protocol (anyone may say "proto kernel"): its coming and its going are
// judged by a look, which knows the host's addresses.
bool passesOver(const Route& route, const std::vector<IpPrefix>& own)
{
    static const IpPrefix linkLocal = *IpPrefix::parse("fe80::/10");
    static const IpPrefix multicast = *IpPrefix::parse("ff00::/8");
    const auto d = IpPrefix::parse(route.destination);
    if (!d)
        return false;
    const bool linkScoped = d->family == AF_INET6 && ((d->length >= linkLocal.length && linkLocal.contains(d->bytes)) ||
                                                      (d->length >= multicast.length && multicast.contains(d->bytes)));
    return linkScoped || kernelsOwnLocalRoute(route, own);
}

}  // namespace

void ExpectedRouting::expect(const IpState* state, std::set<unsigned> aheadTables)
{
    std::set<RouteKey> routes;
    std::set<std::pair<int, std::string>> addresses;
    std::vector<IpPrefix> own;
    std::set<std::tuple<int, unsigned, unsigned>> rules;
    if (state)
        for (const int family : {AF_INET, AF_INET6}) {
            const IpFamilyState& f = family == AF_INET6 ? state->inet6 : state->inet;
            for (const auto& a : f.addresses) {
                addresses.emplace(family, a.address);
                if (auto p = IpPrefix::parse(a.address)) {
                    p->length = a.prefix;
                    own.push_back(std::move(*p));
                }
            }
            for (const auto& [table, list] : {std::pair{target_.table, &f.routes}, std::pair{target_.guardTable, &f.guard}})
                for (const auto& r : *list)
                    routes.emplace(family, table, r);
            if (f.rule)
                rules.emplace(family, target_.table, target_.rulePriority);
            if (f.guardRule)
                rules.emplace(family, target_.guardTable, target_.guardRulePriority);
        }
    {
        std::lock_guard lock(mutex_);
        routes_ = std::move(routes);
        addresses_ = std::move(addresses);
        ownAddresses_ = std::move(own);
        rules_ = std::move(rules);
        aheadTables_ = std::move(aheadTables);
    }
    // After holdsChange() takes the events of a table newly read: one the socket keeps from now on is
    // never passed over.
    std::lock_guard lock(readMutex_);
    auto tables = readTables();
    if (tables == readTables_)
        return;
    readTables_ = std::move(tables);
    if (read_)
        read_(readTables_);
}

std::set<unsigned> ExpectedRouting::readTables() const
{
    std::lock_guard lock(mutex_);
    std::set<unsigned> tables = aheadTables_;
    tables.insert({target_.table, target_.guardTable, RT_TABLE_LOCAL});
    return tables;
}

void ExpectedRouting::onReadTables(std::function<void(const std::set<unsigned>&)> read)
{
    std::lock_guard lock(readMutex_);
    read_ = std::move(read);
    readTables_ = readTables();
    if (read_)
        read_(readTables_);
}

bool ExpectedRouting::holdsChange(const std::uint8_t* bytes, std::size_t size) const
{
    const auto ours = [&](unsigned table) { return table == target_.table || table == target_.guardTable; };
    std::lock_guard lock(mutex_);
    // Whether one message (without its header) of `type` tells of a change; nullopt where it is
    // malformed, which ends the reading.
    const auto isChange = [&](std::uint16_t type, const NetlinkWindow& message) -> std::optional<bool> {
        switch (type) {
        case RTM_DELLINK:
        case RTM_NEWLINK: {
            ifinfomsg link{};
            if (!message.read(0, link) || static_cast<unsigned>(link.ifi_index) != index_)
                return false;
            return type == RTM_DELLINK || !(link.ifi_flags & IFF_UP);
        }
        case RTM_DELADDR: {
            AddressMessage address;
            if (!parseAddressMessage(message, address).empty())
                return std::nullopt;
            return address.index == index_ && addresses_.contains({address.family, address.address});
        }
        case RTM_NEWROUTE:
        case RTM_DELROUTE: {
            // The table first: the routes of every other table (a host may churn thousands) cost no more.
            rtmsg route{};
            if (!message.read(0, route))
                return std::nullopt;
            const unsigned table = attributeU32(message, net::netlinkAlign(sizeof(rtmsg)), RTA_TABLE).value_or(route.rtm_table);
            if (!ours(table) && table != RT_TABLE_LOCAL && !aheadTables_.contains(table))
                return false;
            // Any route of a table ahead may change what a rule takes: no more of it is read (a table
            // ahead may churn thousands).
            if (!ours(table) && table != RT_TABLE_LOCAL)
                return route.rtm_family == AF_INET || route.rtm_family == AF_INET6;
            RouteMessage m;
            if (!parseRouteMessage(message, index_, m).empty())
                return std::nullopt;
            if (m.family == 0)
                return false;
            if (!ours(table))
                return !passesOver(m.route, ownAddresses_);
            const bool expected = routes_.contains({m.family, table, m.route});
            return type == RTM_NEWROUTE ? !expected : expected;
        }
        case RTM_NEWRULE:
        case RTM_DELRULE: {
            Rule rule;
            if (!parseRuleMessage(message, rule).empty())
                return std::nullopt;
            if (rule.family == 0)
                return false;
            // The tunnel's rule matches every packet and looks its table up; any other rule of its tables,
            // or of a priority up to its guard's, may take what it carries.
            const bool own = rule.isLookup() && ours(rule.table);
            if (!own)
                return rule.priority <= target_.guardRulePriority;
            const bool expected = rule.looksUpAll(rule.table) && rules_.contains({rule.family, rule.table, rule.priority});
            return type == RTM_NEWRULE ? !expected : expected;
        }
        default:
            return false;
        }
    };
    bool change = false;
    net::forEachNetlinkMessage(NetlinkWindow(bytes, size), [&](const nlmsghdr& header, const NetlinkWindow& body) {
        const auto said = isChange(header.nlmsg_type, body);
        change = said.value_or(false);
        return said.has_value() && !change;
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
            std::lock_guard lock(self->socketMutex_);
            self->closed_ = true;
            std::error_code ignored;
            self->events_.close(ignored);
        });
    }

    void lookBegins() override
    {
        {
            std::lock_guard lock(socketMutex_);
            if (closed_ || !paused_)
                return;
            // The io loop reads nothing meanwhile: what the socket holds came before the look, which
            // reads the kernel afresh.
            net::discardDatagrams(events_.native_handle());
            paused_ = false;
        }
        asio::post(dispatch::ioContext(), [self = shared_from_this()] { self->wait(); });
    }

    // From the thread that changes the tables read: the socket keeps the route events of `tables` and
    // drops the others before they are queued.
    void read(const std::set<unsigned>& tables)
    {
        std::lock_guard lock(socketMutex_);
        if (!closed_)
            net::filterRouteEvents(events_.native_handle(), {tables}, "tunnel's device watch");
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
            if (!change)
                return self->wait();
            // The look that follows reads the kernel afresh: what comes until it begins (the rest of a
            // churn of thousands of routes, one event each) is not read one by one but passed over
            // when it begins (lookBegins), and what the socket has no room for meanwhile the kernel
            // drops at its sender's cost. Paused first: the look may begin before `changed` returns.
            {
                std::lock_guard lock(self->socketMutex_);
                self->paused_ = true;
            }
            self->gate_.run([&] { self->changed_(); });
        });
    }

    bool drain()
    {
        bool change = false;
        std::size_t largest = 0;
        (void)net::readKernelDatagrams(events_.native_handle(), buffer_, {}, [&](const net::Datagram& datagram) {
            if (datagram.outcome == net::DatagramOutcome::data)
                change = change || expected_->holdsChange(datagram.bytes.data(), datagram.bytes.size());
            else
                // What a cut datagram told, or events the socket could not keep, may be a change.
                change = true;
            if (datagram.outcome == net::DatagramOutcome::truncated)
                largest = std::max(largest, datagram.size);
            return true;
        });
        // The buffer grows for the next: the rest of this drain counts as a change already.
        if (largest > buffer_.size())
            buffer_.resize(largest);
        return change;
    }

    asio::posix::stream_descriptor events_;
    const std::shared_ptr<const ExpectedRouting> expected_;
    const std::function<void()> changed_;
    dispatch::DeliveryGate gate_;
    // The socket is filtered, and emptied as a look begins, from another thread: never once it is
    // closed (its number may be another's). Paused: a change was told and no look has begun since; the
    // io loop does not read it.
    std::mutex socketMutex_;
    bool closed_ = false;
    bool paused_ = false;
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(32 * 1024);
};

}  // namespace

std::shared_ptr<TunDeviceWatch> TunDeviceWatch::open(std::shared_ptr<ExpectedRouting> expected, std::function<void()> changed)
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
    // As root the socket takes more than the system's default.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) != 0)
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    auto watch = std::make_shared<NetlinkDeviceWatch>(fd, expected, std::move(changed));
    expected->onReadTables([weak = std::weak_ptr<NetlinkDeviceWatch>(watch)](const std::set<unsigned>& tables) {
        if (const auto self = weak.lock())
            self->read(tables);
    });
    watch->begin();
    return watch;
}

}  // namespace platform::ne
