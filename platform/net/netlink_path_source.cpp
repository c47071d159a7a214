/*
 * Tells a callback whether a usable default route exists, and calls it again when the set of such
 * routes changes. A watch listens on a nonblocking event socket; events only prompt a fresh dump,
 * read over a separate short-lived socket and compared with the last result. The event socket is
 * bound before the first dump, so a change during that dump still leaves an event to read. Each
 * wait is armed only after the evaluation before it has finished.
 */
#include "platform/net/netlink_path_source.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/dispatch/delivery_gate.hpp"
#include "platform/dispatch/io_context.hpp"
#include "platform/foundation/error.hpp"
#include "platform/log/logger.hpp"
#include "platform/net/kernel_datagrams.hpp"
#include "platform/net/netlink_request.hpp"
#include "platform/net/netlink_window.hpp"
#include "platform/net/route_event_filter.hpp"

namespace platform::net {

namespace {

const log::Logger& logger()
{
    return log::Logger::get("corvane.platform", "net.path");
}

// The default route one RTM_NEWROUTE message describes, if it is a usable one.
std::optional<DefaultRoute> defaultRouteOf(const NetlinkWindow& message)
{
    rtmsg rt{};
    if (!message.read(0, rt))
        return std::nullopt;
    if (rt.rtm_dst_len != 0 || rt.rtm_type != RTN_UNICAST || (rt.rtm_flags & (RTNH_F_LINKDOWN | RTNH_F_DEAD)))
        return std::nullopt;
    DefaultRoute route;
    route.family = rt.rtm_family;
    // The header's table field is one byte, so a table such as 1000 fits only in RTA_TABLE, which
    // replaces this value when present.
    route.table = rt.rtm_table;
    const bool whole = forEachNetlinkAttribute(message, netlinkAlign(sizeof(rtmsg)), [&](unsigned short type, const NetlinkWindow& value) {
        std::uint32_t number = 0;
        switch (type) {
        case RTA_TABLE:
            if (value.read(0, number))
                route.table = number;
            break;
        case RTA_OIF:
            if (value.read(0, number))
                route.interfaceIndex = number;
            break;
        case RTA_GATEWAY:
            // Raw address bytes, 4 for IPv4 and 16 for IPv6; they serve to tell routes apart, not
            // to be printed.
            route.gateway.assign(reinterpret_cast<const char*>(value.bytes()), value.size());
            break;
        default:
            break;
        }
        return true;
    });
    if (!whole)
        return std::nullopt;
    // Checked only after the attributes, since RTA_TABLE may have changed the table.
    if (route.table == RT_TABLE_LOCAL)
        return std::nullopt;
    return route;
}

// A socket that sends one dump request and reads the replies.
std::optional<std::vector<DefaultRoute>> dumpDefaultRoutes()
{
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // The limit holds for each read, not the whole dump. A read that times out ends the run as
    // drained, which is refused below.
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    // Atomic because a dump can run on the thread that calls watch() as well as on the io loop.
    // The number lets parseRouteDump pass over messages that do not answer this request.
    static std::atomic<std::uint32_t> sequences{1};
    const std::uint32_t sequence = sequences++;
    rtmsg everyFamily{};
    // No family named: one dump covers IPv4 and IPv6 routes.
    everyFamily.rtm_family = AF_UNSPEC;
    if (sendToKernel(fd, netlinkRequest(RTM_GETROUTE, NLM_F_DUMP, everyFamily, {}, sequence)) != 0)
        return std::nullopt;

    std::vector<DefaultRoute> routes;
    std::vector<std::uint8_t> buffer(64 * 1024);
    bool done = false;
    bool broken = false;
    const auto read = readKernelDatagrams(fd, buffer, {.wait = true}, [&](const Datagram& datagram) {
        // A cut reply, or replies the socket could not keep, leave the dump incomplete.
        auto part = datagram.outcome == DatagramOutcome::data
                        ? parseRouteDump(datagram.bytes.data(), datagram.bytes.size(), sequence, done)
                        : std::nullopt;
        if (!part) {
            broken = true;
            return false;
        }
        routes.insert(routes.end(), part->begin(), part->end());
        return !done;
    });
    // The visitor stops the run both at the dump's end and on a broken part, so `stopped` alone
    // does not prove success. Any other end means NLMSG_DONE was not seen, and a partial list
    // would look like lost routes.
    if (read.end != ReadsEnd::stopped || broken)
        return std::nullopt;
    // Each part is sorted only within itself. Sorting the whole keeps a mere change of the
    // kernel's order from looking like a change of routes.
    std::sort(routes.begin(), routes.end());
    return routes;
}

// Pending handlers hold a shared pointer to the watch, so it lives on until cancel() or a failed
// wait breaks the chain. `reported_` and `last_` are touched only on the io loop and need no lock.
class NetlinkWatch : public PathWatch, public std::enable_shared_from_this<NetlinkWatch> {
public:
    NetlinkWatch(int fd, std::function<void(PathStatus)> changed)
        : events_(dispatch::ioContext(), fd), changed_(std::move(changed))
    {
    }

    // Apart from the constructor because shared_from_this() works only once a shared_ptr owns the
    // object.
    void begin()
    {
        asio::post(dispatch::ioContext(), [self = shared_from_this()] {
            self->evaluate();
            self->wait();
        });
    }

    void cancel() override
    {
        // The gate is closed at once, so wait() does not arm again. The descriptor is closed on
        // the io loop, where the handlers use it, and that ends a wait still pending with an
        // error.
        gate_.close();
        asio::post(dispatch::ioContext(), [self = shared_from_this()] {
            std::error_code ignored;
            self->events_.close(ignored);
        });
    }

private:
    // On the io loop.
    void wait()
    {
        if (gate_.isClosed())
            return;
        events_.async_wait(asio::posix::descriptor_base::wait_read, [self = shared_from_this()](std::error_code ec) {
            if (ec)
                return;
            // The queue is emptied before the dump: an event that comes during the dump stays
            // queued and wakes the next wait.
            if (self->drainEvents())
                self->evaluate();
            self->wait();
        });
    }

    // The events only say that something changed; the dump says what is. Only a link's event, or a
    // default route's, can change what the dump would find: a host that churns thousands of other
    // routes costs no dump of them all per event. Events the socket could not keep, or cut, may have.
    bool drainEvents()
    {
        std::uint8_t buffer[8192];
        bool change = false;
        (void)readKernelDatagrams(events_.native_handle(), buffer, {}, [&](const Datagram& datagram) {
            if (datagram.outcome != DatagramOutcome::data) {
                change = true;
                return true;
            }
            const bool whole = forEachNetlinkMessage(NetlinkWindow(datagram.bytes.data(), datagram.bytes.size()),
                                                     [&](const nlmsghdr& header, const NetlinkWindow& message) {
                rtmsg route{};
                const bool isRoute = header.nlmsg_type == RTM_NEWROUTE || header.nlmsg_type == RTM_DELROUTE;
                change = change || !isRoute || !message.read(0, route) || route.rtm_dst_len == 0;
                return !change;
            });
            change = change || !whole;
            // Reading goes on even after a change was found, so that one dump answers the whole
            // burst.
            return true;
        });
        return change;
    }

    void evaluate()
    {
        auto routes = dumpDefaultRoutes();
        if (!routes) {
            logger().error("reading the routes failed; the path counts as unsatisfied");
            routes.emplace();
        }
        // `last_` starts empty, so without `reported_` a host with no default route would never
        // get its first report.
        if (reported_ && *routes == last_)
            return;
        reported_ = true;
        last_ = std::move(*routes);
        // The callback follows the set, not the status: going from one default route to two
        // reports satisfied a second time.
        const auto status = last_.empty() ? PathStatus::unsatisfied : PathStatus::satisfied;
        gate_.run([&] { changed_(status); });
    }

    asio::posix::stream_descriptor events_;
    const std::function<void(PathStatus)> changed_;
    dispatch::DeliveryGate gate_;
    bool reported_ = false;
    std::vector<DefaultRoute> last_;
};

}  // namespace

std::optional<std::vector<DefaultRoute>> parseRouteDump(const std::uint8_t* bytes, std::size_t size, std::uint32_t sequence,
                                                        bool& done)
{
    const NetlinkWindow all(bytes, size);
    std::vector<DefaultRoute> routes;
    bool failed = false;
    const bool whole = forEachNetlinkMessage(all, [&](const nlmsghdr& header, const NetlinkWindow& message) {
        if (header.nlmsg_seq != sequence)
            return true;
        if (header.nlmsg_type == NLMSG_DONE) {
            // Stopping here still counts as a whole walk, so the routes gathered before the end
            // marker are returned.
            done = true;
            return false;
        }
        if (header.nlmsg_type == NLMSG_ERROR) {
            // The flag is needed because a walk the visitor stops also returns true.
            failed = true;
            return false;
        }
        if (header.nlmsg_type == RTM_NEWROUTE)
            if (auto route = defaultRouteOf(message))
                routes.push_back(std::move(*route));
        return true;
    });
    if (!whole || failed)
        return std::nullopt;
    std::sort(routes.begin(), routes.end());
    return routes;
}

std::shared_ptr<PathWatch> NetlinkPathSource::watch(std::function<void(PathStatus)> changed)
{
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    sockaddr_nl groups{};
    groups.nl_family = AF_NETLINK;
    groups.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    // Room for a burst of thousands of route events between two reads; as root beyond the default.
    const int receiveBuffer = 4 << 20;
    // The forced size needs CAP_NET_ADMIN; the plain option is held to the system's limit.
    if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBuffer, sizeof receiveBuffer) != 0)
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    // Only a default route's event is read (drainEvents): the kernel drops the others, however many.
    if (fd >= 0)
        filterRouteEvents(fd, {{}, true}, "path monitor");
    // The filter is set before bind() joins the groups, so no event queues unfiltered. On failure
    // `changed` runs on the caller's thread before watch() returns; otherwise it runs on the io
    // loop.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&groups), sizeof groups) != 0) {
        logger().error("cannot watch the routes: %{public}@", foundation::Error::posix(errno));
        if (fd >= 0)
            ::close(fd);
        // Without events the path is still reported once.
        changed(dumpDefaultRoutes().value_or(std::vector<DefaultRoute>{}).empty() ? PathStatus::unsatisfied
                                                                                 : PathStatus::satisfied);
        struct Nothing : PathWatch {
            void cancel() override {}
        };
        return std::make_shared<Nothing>();
    }
    // The watch's stream descriptor owns `fd` from here on and closes it.
    auto watch = std::make_shared<NetlinkWatch>(fd, std::move(changed));
    watch->begin();
    return watch;
}

}  // namespace platform::net
