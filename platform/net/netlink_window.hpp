#pragma once
// A bounds-checked view of netlink bytes received from the kernel: every typed read and every part
// taken is checked against the end, so a short or lying length field reads nothing instead of past the
// buffer.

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

}  // namespace platform::net
