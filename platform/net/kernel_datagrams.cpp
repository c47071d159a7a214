#include "platform/net/kernel_datagrams.hpp"

#include <linux/netlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace platform::net {

namespace {

// The outcome of a read that failed with `error`.
Datagram failedRead(int error)
{
    if (error == EAGAIN || error == EWOULDBLOCK)
        return {.outcome = DatagramOutcome::wouldBlock};
    if (error == ENOBUFS)
        return {.outcome = DatagramOutcome::overrun};
    return {.outcome = DatagramOutcome::failed, .error = error};
}

}  // namespace

Datagram readDatagram(int fd, std::span<std::uint8_t> buffer, bool wait)
{
    for (;;) {
        sockaddr_nl from{};
        socklen_t fromSize = sizeof from;
        // MSG_TRUNC: the datagram's whole length, also where the buffer cut it.
        const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), (wait ? 0 : MSG_DONTWAIT) | MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(&from), &fromSize);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return failedRead(errno);
        const auto size = static_cast<std::size_t>(n);
        const auto bytes = buffer.first(std::min(size, buffer.size()));
        if (fromSize < sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0)
            return {.outcome = DatagramOutcome::foreign, .size = size};
        return {.outcome = size > buffer.size() ? DatagramOutcome::truncated : DatagramOutcome::data, .bytes = bytes, .size = size};
    }
}

Datagram readWholeDatagram(int fd, std::vector<std::uint8_t>& buffer, bool wait)
{
    for (;;) {
        // The length alone: the datagram stays queued for the read that follows.
        const ssize_t n = ::recv(fd, nullptr, 0, (wait ? 0 : MSG_DONTWAIT) | MSG_PEEK | MSG_TRUNC);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return failedRead(errno);
        if (static_cast<std::size_t>(n) > buffer.size())
            buffer.resize(static_cast<std::size_t>(n));
        return readDatagram(fd, buffer, false);
    }
}

void discardDatagrams(int fd)
{
    // No bytes are wanted: each datagram is read cut to nothing.
    (void)readKernelDatagrams(fd, {}, {}, [](const Datagram&) { return true; });
}

}  // namespace platform::net
