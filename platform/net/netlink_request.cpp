/*
 * Sends ready-made netlink requests to the kernel in a single send and reports the result as an
 * errno value.
 */
#include "platform/net/netlink_request.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace platform::net
{

int sendToKernel(int fd, std::span<const std::uint8_t> requests)
{
    // Zeroing leaves nl_pid at 0, the kernel's port.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
        const ssize_t sent = ::sendto(fd, requests.data(), requests.size(), 0,
                                      reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
        if (sent >= 0)
            return static_cast<std::size_t>(sent) == requests.size() ? 0 : EIO;
        if (errno != EINTR)
            return errno;
    }
}

}  // namespace platform::net
