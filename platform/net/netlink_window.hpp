#pragma once
// A bounds-checked view of netlink bytes received from the kernel: every typed read and every part
// taken is checked against the end, so a short or lying length field reads nothing instead of past the
// buffer.

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace platform::net {

class NetlinkWindow {
public:
    NetlinkWindow(const std::uint8_t* bytes, std::size_t size) : bytes_(bytes), size_(size) {}

    std::size_t size() const { return size_; }
    // False, leaving `out` as it was, when a T does not fit at `offset`.
    template <typename T>
    bool read(std::size_t offset, T& out) const
    {
        if (offset > size_ || size_ - offset < sizeof(T))
            return false;
        std::memcpy(&out, bytes_ + offset, sizeof(T));
        return true;
    }
    // The part [offset, offset + length), or an empty window when it does not fit.
    NetlinkWindow part(std::size_t offset, std::size_t length) const
    {
        if (offset > size_ || size_ - offset < length)
            return {bytes_, 0};
        return {bytes_ + offset, length};
    }
    const std::uint8_t* bytes() const { return bytes_; }

private:
    const std::uint8_t* bytes_;
    std::size_t size_;
};

// Netlink messages and attributes start on 4-byte boundaries.
constexpr std::size_t netlinkAlign(std::size_t n)
{
    return (n + 3) & ~std::size_t(3);
}

// Hands `visit(header, body)` each message of a datagram in turn, the body being the message past its
// header, until `visit` answers false. False when a message's header or length does not fit what is
// left (the messages before it were handed on).
template <typename Visit>
bool forEachNetlinkMessage(const NetlinkWindow& all, Visit&& visit)
{
    for (std::size_t offset = 0; offset < all.size();) {
        nlmsghdr header{};
        if (!all.read(offset, header) || header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > all.size() - offset)
            return false;
        if (!visit(header, all.part(offset + sizeof(nlmsghdr), header.nlmsg_len - sizeof(nlmsghdr))))
            return true;
        offset += std::min<std::size_t>(netlinkAlign(header.nlmsg_len), all.size() - offset);
    }
    return true;
}

// Hands `visit(type, value)` each attribute of `message` from `offset` on, until `visit` answers false.
// The type is without its flags (nested, network byte order), which the kernel may set on any
// attribute and which name no other attribute. False when an attribute's header or length does not
// fit what is left.
template <typename Visit>
bool forEachNetlinkAttribute(const NetlinkWindow& message, std::size_t offset, Visit&& visit)
{
    while (offset < message.size()) {
        rtattr attribute{};
        if (!message.read(offset, attribute) || attribute.rta_len < sizeof(rtattr) ||
            attribute.rta_len > message.size() - offset)
            return false;
        if (!visit(static_cast<unsigned short>(attribute.rta_type & NLA_TYPE_MASK), message.part(offset + sizeof(rtattr), attribute.rta_len - sizeof(rtattr))))
            return true;
        offset += netlinkAlign(attribute.rta_len);
    }
    return true;
}

}  // namespace platform::net
