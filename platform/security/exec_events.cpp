#include "platform/security/exec_events.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/dispatch/io_context.hpp"
#include "platform/net/bpf_builder.hpp"
#include "platform/net/kernel_datagrams.hpp"
#include "platform/net/netlink_request.hpp"
#include "platform/net/netlink_window.hpp"
#include "platform/xpc/unique_fd.hpp"

namespace platform::security {

namespace {

using xpc::detail::UniqueFd;

// How much the kernel may queue for this socket before it reports an overrun: with only exec events let
// through, a few thousand of them, far more than the I/O loop leaves unread between two of its reads.
constexpr int kReceiveBuffer = 4 << 20;
// How long the kernel's answer to a subscription is waited for. The kernel answers within the send
// itself; one that ignores a subscriber (of a pid or user namespace other than its first) never does.
constexpr std::chrono::seconds kSubscriptionAnswer{1};

// Where a connector message's parts lie in a datagram, past its netlink header.
constexpr std::size_t kConnectorAt = sizeof(nlmsghdr);
constexpr std::size_t kEventAt = kConnectorAt + sizeof(cn_msg);

std::string errorName(int error)
{
    const char* const name = ::strerrorname_np(error);
    return name ? name : std::to_string(error);
}

// Sends `op` (PROC_CN_MCAST_*) to the kernel's process events; 0 or the errno of the send.
int subscribe(int fd, proc_cn_mcast_op op, std::uint32_t seq)
{
    nlmsghdr header{};
    header.nlmsg_len = kEventAt + sizeof(std::uint32_t);
    header.nlmsg_type = NLMSG_DONE;
    cn_msg connector{};
    connector.id = {CN_IDX_PROC, CN_VAL_PROC};
    connector.seq = seq;
    connector.ack = seq;
    connector.len = sizeof(std::uint32_t);
    const std::uint32_t what = op;
    std::uint8_t message[kEventAt + sizeof(std::uint32_t)];
    std::memcpy(message, &header, sizeof header);
    std::memcpy(message + kConnectorAt, &connector, sizeof connector);
    std::memcpy(message + kEventAt, &what, sizeof what);
    return net::sendToKernel(fd, message);
}

// Keeps only the process events worth waking for: exec events and the kernel's answers to
// subscriptions (PROC_EVENT_NONE). Classic BPF loads words in network byte order, hence htonl. Empty,
// or why the socket has no such filter.
std::string filterToExecs(int fd)
{
    constexpr auto next = net::BpfBuilder::kNext;
    net::BpfBuilder b;
    const auto keep = b.label(), drop = b.label();
    b.op(BPF_LD | BPF_W | BPF_ABS, kConnectorAt + offsetof(cn_msg, id.idx));
    b.jump(BPF_JEQ | BPF_K, htonl(CN_IDX_PROC), next, drop);
    b.op(BPF_LD | BPF_W | BPF_ABS, kConnectorAt + offsetof(cn_msg, id.val));
    b.jump(BPF_JEQ | BPF_K, htonl(CN_VAL_PROC), next, drop);
    b.op(BPF_LD | BPF_W | BPF_ABS, kEventAt + offsetof(proc_event, what));
    b.jump(BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_EXEC), keep, next);
    b.jump(BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_NONE), keep, drop);
    b.place(keep);
    b.op(BPF_RET | BPF_K, 0xffffffff);
    b.place(drop);
    b.op(BPF_RET | BPF_K, 0);
    std::string unbuilt;
    const auto program = b.build(unbuilt);
    if (!program)
        return "its socket filter could not be built (" + unbuilt + ")";
    if (const int refused = net::attachSocketFilter(fd, *program))
        return "its socket filter was refused (" + errorName(refused) + ")";
    return {};
}

// A connector socket in this thread's network namespace, bound to the process events' group and
// filtered; -1 and `why` on failure.
UniqueFd openSocket(std::string& why)
{
    UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_CONNECTOR));
    if (fd.get() < 0) {
        why = "no connector socket (" + errorName(errno) + ")";
        return {};
    }
    // Root may queue past the system's default bound; anyone else gets what the default allows.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) != 0)
        (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    if (auto unfiltered = filterToExecs(fd.get()); !unfiltered.empty()) {
        why = std::move(unfiltered);
        return {};
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = CN_IDX_PROC;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        why = "the connector refused to bind (" + errorName(errno) + ")";
        return {};
    }
    return fd;
}

// A connector socket of the kernel's first network namespace, entered by a thread of its own for the
// socket alone (a network namespace is a thread's own); -1 and `why` where it cannot be. The namespace is
// kthreadd's (pid 2 of the first pid namespace, the only one the kernel tells its events in): the
// kernel's own threads live in its first namespaces, whatever its init (pid 1) was started in.
UniqueFd openSocketInFirstNamespace(std::string& why)
{
    UniqueFd first(::open("/proc/2/ns/net", O_RDONLY | O_CLOEXEC));
    struct stat there {}, here {};
    if (first.get() < 0 || ::fstat(first.get(), &there) != 0 || ::stat("/proc/self/ns/net", &here) != 0) {
        why = "this process runs in a network namespace of its own, and the kernel's first cannot be opened (" +
              errorName(errno) + ")";
        return {};
    }
    if (there.st_dev == here.st_dev && there.st_ino == here.st_ino) {
        why = "the kernel refused the subscription (ECONNREFUSED)";
        return {};
    }
    UniqueFd fd;
    std::string failed;
    // The thread is the caller's while it runs (joined here), and nothing it does may throw past it:
    // the caller may be the I/O loop, and a thread's uncaught exception ends the process.
    int entered = 0;
    bool noMemory = false;
    try {
        std::thread([&]() noexcept {
            if (::setns(first.get(), CLONE_NEWNET) != 0) {
                entered = errno;
                return;
            }
            try {
                fd = openSocket(failed);
            } catch (...) {
                fd = UniqueFd();
                noMemory = true;
            }
        }).join();
    } catch (const std::system_error& e) {
        why = std::string("no thread to enter the kernel's first network namespace with (") + e.what() + ")";
        return {};
    }
    if (entered != 0) {
        why = "this process runs in a network namespace of its own, and may not enter the kernel's first (" +
              errorName(entered) + ")";
        return {};
    }
    if (fd.get() < 0)
        why = noMemory ? "no memory to open the connector socket" : failed;
    return fd;
}

// The socket, and its watch on the I/O loop: shared by the source and the watch's pending wait, so that
// the descriptor closes only once the I/O loop let go of it.
class Socket : public std::enable_shared_from_this<Socket> {
public:
    explicit Socket(UniqueFd fd) : fd_(std::move(fd)) {}
    ~Socket()
    {
        // Still watched only when the I/O loop ended first: the watch holds the descriptor by release.
        if (watched_)
            watched_->release();
    }

    int fd() const { return fd_.get(); }

    // On the I/O loop. A second start hands the reports to its `ready` instead.
    void start(std::function<void()> ready)
    {
        if (stopped_)
            return;
        ready_ = std::move(ready);
        if (watched_)
            return;
        watched_.emplace(dispatch::ioContext(), fd_.get());
        arm();
    }
    void stop()
    {
        stopped_ = true;
        if (watched_) {
            watched_->release();
            watched_.reset();
        }
    }

private:
    void arm()
    {
        watched_->async_wait(asio::posix::stream_descriptor::wait_read, [self = shared_from_this()](std::error_code ec) {
            if (ec || self->stopped_)
                return;
            self->ready_();
            self->arm();
        });
    }

    UniqueFd fd_;
    std::optional<asio::posix::stream_descriptor> watched_;  // the I/O loop's
    std::function<void()> ready_;                            // the I/O loop's
    bool stopped_ = false;                                   // the I/O loop's
};

class ProcessEvents final : public ExecSource {
public:
    explicit ProcessEvents(UniqueFd fd) : socket_(std::make_shared<Socket>(std::move(fd))) {}
    ~ProcessEvents() override
    {
        // The kernel counts its listeners until told, whether or not their sockets close.
        if (subscribed_)
            (void)subscribe(socket_->fd(), PROC_CN_MCAST_IGNORE, 0);
        try {
            asio::post(dispatch::ioContext(), [socket = socket_] { socket->stop(); });
        } catch (...) {
            // No memory to post the stop: the socket stays open, unwatched, until the process ends.
        }
    }

    // Subscribes; empty, or why the kernel's events cannot be had. `refused` when the kernel refused
    // the message itself, as it does in a network namespace other than its first.
    std::string listen(bool& refused)
    {
        static std::atomic<std::uint32_t> sequence{0};
        // Odd, so that the answer's number is never the 0 that events carry.
        const std::uint32_t seq = (++sequence << 1) | 1;
        if (const int error = subscribe(socket_->fd(), PROC_CN_MCAST_LISTEN, seq)) {
            refused = error == ECONNREFUSED;
            return "the subscription could not be sent (" + errorName(error) + ")";
        }
        subscribed_ = true;
        // The answer names the subscription it answers by its acknowledgement number, one past the
        // subscription's (its sequence number is the kernel's own count); other subscribers' answers
        // reach this socket too, and events carry 0.
        const auto deadline = std::chrono::steady_clock::now() + kSubscriptionAnswer;
        std::optional<std::uint32_t> answer;
        while (!answer) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ready{socket_->fd(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) == 0)
                return "the kernel did not answer the subscription (a pid or user namespace of this process's own?)";
            read(
                [&](const detail::ProcessEvent& event) {
                    if (event.what == proc_event::PROC_EVENT_NONE && event.ack == seq + 1)
                        answer = event.error;
                },
                kReportsPerWake);
        }
        if (*answer != 0)
            return "the kernel refused the subscription (" + errorName(static_cast<int>(*answer)) + ")";
        return {};
    }

    bool drain(const std::function<void(pid_t)>& exec, std::size_t most) override
    {
        return read(
            [&](const detail::ProcessEvent& event) {
                if (event.what == proc_event::PROC_EVENT_EXEC)
                    exec(event.execTgid);
            },
            most);
    }

    void watch(std::function<void()> ready) override
    {
        asio::post(dispatch::ioContext(), [socket = socket_, ready = std::move(ready)]() mutable { socket->start(std::move(ready)); });
    }

private:
    // Reads what waits, `most` datagrams at most, handing each event of the kernel's on; false when
    // reports were lost. A drain that reads all stops only once the queue is empty: the kernel queued an
    // exec's report before the new program could send anything, so every report that matters to a
    // judgement is in the queue when its drain begins, bounded by the receive buffer, and execs come
    // far slower than they are read. Reports left queued by a bounded drain are no loss: they wait.
    bool read(const std::function<void(const detail::ProcessEvent&)>& visit, std::size_t most)
    {
        alignas(nlmsghdr) std::uint8_t buffer[4096];
        bool whole = true;
        const auto reads = net::readKernelDatagrams(socket_->fd(), buffer, {.most = most}, [&](const net::Datagram& datagram) {
            // An overrun: the kernel dropped reports it could not queue; what waits after it still
            // counts. A cut datagram: what it reported past the cut is lost.
            if (datagram.outcome != net::DatagramOutcome::data)
                whole = false;
            else
                detail::forEachProcessEvent(datagram.bytes.data(), datagram.bytes.size(), visit);
            return true;
        });
        // Any other failure leaves nothing to go on.
        return whole && reads.end != net::ReadsEnd::failed;
    }

    const std::shared_ptr<Socket> socket_;
    bool subscribed_ = false;
};

}  // namespace

std::shared_ptr<ExecSource> openProcessEvents(std::string& why)
{
    auto fd = openSocket(why);
    if (fd.get() < 0)
        return nullptr;
    auto events = std::make_shared<ProcessEvents>(std::move(fd));
    bool refused = false;
    auto problem = events->listen(refused);
    if (refused) {
        // The kernel's process events are told in its first network namespace only.
        fd = openSocketInFirstNamespace(why);
        if (fd.get() < 0)
            return nullptr;
        events = std::make_shared<ProcessEvents>(std::move(fd));
        problem = events->listen(refused);
    }
    if (!problem.empty()) {
        why = problem;
        return nullptr;
    }
    return events;
}

namespace detail {

void forEachProcessEvent(const std::uint8_t* bytes, std::size_t size, const std::function<void(const ProcessEvent&)>& visit)
{
    using net::NetlinkWindow;
    net::forEachNetlinkMessage(NetlinkWindow(bytes, size), [&](const nlmsghdr&, const NetlinkWindow& body) {
        cn_msg connector{};
        if (!body.read(0, connector))
            return false;
        const auto data = body.part(sizeof(cn_msg), connector.len);
        if (data.size() != connector.len)
            return false;
        if (connector.id.idx != CN_IDX_PROC || connector.id.val != CN_VAL_PROC)
            return true;
        ProcessEvent event;
        event.seq = connector.seq;
        event.ack = connector.ack;
        if (!data.read(offsetof(proc_event, what), event.what))
            return false;
        if (event.what == proc_event::PROC_EVENT_EXEC) {
            __kernel_pid_t tgid = 0;
            if (!data.read(offsetof(proc_event, event_data.exec.process_tgid), tgid) || tgid <= 0)
                return false;
            event.execTgid = tgid;
        } else if (event.what == proc_event::PROC_EVENT_NONE) {
            if (!data.read(offsetof(proc_event, event_data.ack.err), event.error))
                return false;
        }
        visit(event);
        return true;
    });
}

}  // namespace detail

}  // namespace platform::security
