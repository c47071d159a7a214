#pragma once
// Asking the kernel over netlink: a request is its netlink header, the family's own header and
// attributes, each padded as the kernel reads them; it goes to the kernel (port 0), never to another
// process that may have bound a port.

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "platform/net/netlink_window.hpp"

namespace platform::net
{

// Attributes of a request: type and value (an rtattr each).
using NetlinkAttributes = std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>>;

namespace detail
{

inline void appendPadded(std::vector<std::uint8_t>& out, const void* bytes, std::size_t size)
{
    const std::size_t at = out.size();
    out.resize(netlinkAlign(at + size));  // the padding zeroed
    if (size != 0)
        std::memcpy(out.data() + at, bytes, size);
}

}  // namespace detail

// One request of `type`, NLM_F_REQUEST and `flags`, with the family's header `head` and `attributes`.
template <typename Head>
std::vector<std::uint8_t> netlinkRequest(std::uint16_t type, std::uint16_t flags, const Head& head,
                                         const NetlinkAttributes& attributes = {}, std::uint32_t sequence = 0)
{
    std::vector<std::uint8_t> out(sizeof(nlmsghdr));
    detail::appendPadded(out, &head, sizeof head);
    for (const auto& [t, value] : attributes) {
        const rtattr a{static_cast<unsigned short>(sizeof(rtattr) + value.size()), t};
        const std::size_t at = out.size();
        out.resize(at + sizeof a);
        std::memcpy(out.data() + at, &a, sizeof a);
        detail::appendPadded(out, value.data(), value.size());
    }
    const nlmsghdr h{static_cast<std::uint32_t>(out.size()), type,
                     static_cast<std::uint16_t>(NLM_F_REQUEST | flags), sequence, 0};
    std::memcpy(out.data(), &h, sizeof h);
    return out;
}

// Sends `requests` (one or more, back to back) to the kernel whole, EINTR retried: 0, or the errno
// of the failed send (EIO where the kernel took only part).
int sendToKernel(int fd, std::span<const std::uint8_t> requests);

}  // namespace platform::net
