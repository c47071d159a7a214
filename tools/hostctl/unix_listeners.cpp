#include "tools/hostctl/unix_listeners.hpp"

#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/net/kernel_datagrams.hpp"
#include "platform/net/netlink_request.hpp"

namespace hostctl {

namespace {

namespace net = platform::net;

// The state a listening Unix socket reports (TCP_LISTEN, which Unix sockets borrow).
constexpr std::uint8_t kListening = 10;
// The dump's sequence number: answers that carry another are not ours.
constexpr std::uint32_t kSequence = 1;
// A dump of every listener of a namespace takes a few datagrams; the whole look is bounded in time.
constexpr auto kLookLimit = std::chrono::seconds(1);
// One datagram of the dump: the kernel fills at most this much (its answers are a page or two).
constexpr std::size_t kDatagramBytes = 64 * 1024;

// A descriptor closed when it goes.
struct Descriptor {
    int fd;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

}  // namespace

std::string parseUnixDiagMessage(const net::NetlinkWindow& body, UnixDiagListener& out)
{
    unix_diag_msg head{};
    if (!body.read(0, head))
        return "a socket message shorter than its header";
    out = UnixDiagListener{};
    out.socketInode = head.udiag_ino;
    out.type = head.udiag_type;
    out.state = head.udiag_state;
    std::string problem;
    const bool whole =
        net::forEachNetlinkAttribute(body, net::netlinkAlign(sizeof head), [&](unsigned short type, const net::NetlinkWindow& value) {
            if (type != UNIX_DIAG_VFS)
                return true;
            unix_diag_vfs vfs{};
            if (value.size() != sizeof vfs || !value.read(0, vfs)) {
                problem = "a file attribute of " + std::to_string(value.size()) + " bytes";
                return false;
            }
            out.bound = true;
            out.fileDevice = vfs.udiag_vfs_dev;
            out.fileInode = vfs.udiag_vfs_ino;
            return true;
        });
    if (!problem.empty())
        return problem;
    return whole ? std::string() : "an attribute whose length does not fit the message";
}

std::optional<unsigned long> listenerBoundAt(const std::filesystem::path& path)
{
    struct stat st {};
    // The kernel names a file by a 32-bit inode: a wider one cannot be matched.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_ino > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    // The kernel's own encoding of a device, which its answers use.
    const std::uint32_t device = (static_cast<std::uint32_t>(major(st.st_dev)) << 20) | (minor(st.st_dev) & 0xfffff);
    const auto inode = static_cast<std::uint32_t>(st.st_ino);

    const Descriptor diag{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
    if (diag.fd < 0)
        return std::nullopt;
    const timeval wait{1, 0};
    ::setsockopt(diag.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    unix_diag_req listeners{};
    listeners.sdiag_family = AF_UNIX;
    listeners.udiag_states = 1u << kListening;
    listeners.udiag_show = UDIAG_SHOW_VFS;
    namespace net = platform::net;
    if (net::sendToKernel(diag.fd, net::netlinkRequest(SOCK_DIAG_BY_FAMILY, NLM_F_DUMP, listeners, {}, kSequence)) != 0)
        return std::nullopt;

    std::vector<std::uint8_t> buffer(kDatagramBytes);
    std::optional<unsigned long> found;
    bool done = false;
    bool failed = false;
    const auto end = std::chrono::steady_clock::now() + kLookLimit;
    // Ends without the dump's end where no answer came in time, or one was cut short or lost.
    (void)net::readKernelDatagrams(diag.fd, buffer, {.wait = true}, [&](const net::Datagram& datagram) {
        failed = datagram.outcome != net::DatagramOutcome::data;
        const bool read = !failed && net::forEachNetlinkMessage(
            net::NetlinkWindow(datagram.bytes.data(), datagram.bytes.size()), [&](const nlmsghdr& header, const net::NetlinkWindow& body) {
                if (header.nlmsg_seq != kSequence)
                    return true;
                if (header.nlmsg_type == NLMSG_DONE) {
                    done = true;
                    return false;
                }
                if (header.nlmsg_type == NLMSG_ERROR) {
                    failed = true;
                    return false;
                }
                UnixDiagListener listener;
                if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || !parseUnixDiagMessage(body, listener).empty()) {
                    failed = true;
                    return false;
                }
                if (listener.state == kListening && listener.type == SOCK_STREAM && listener.bound &&
                    listener.fileDevice == device && listener.fileInode == inode)
                    found = listener.socketInode;
                return true;
            });
        failed = failed || !read;
        return !failed && !done && std::chrono::steady_clock::now() < end;
    });
    if (failed)
        return std::nullopt;
    return done ? found : std::nullopt;
}

}  // namespace hostctl
