#pragma once
// Bounds-checked big-endian reads over bytes from a peer: every read checks the length that is left
// and moves on only when it succeeds. Internal to platform/xpc.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace platform::xpc::detail {

class ByteReader {
public:
    ByteReader(const std::uint8_t* bytes, std::size_t size) : at_(bytes), left_(size) {}

    std::size_t left() const { return left_; }
    bool empty() const { return left_ == 0; }

    bool u8(std::uint8_t& out) { return fixed(out); }
    bool u16(std::uint16_t& out) { return fixed(out); }
    bool u32(std::uint32_t& out) { return fixed(out); }
    bool u64(std::uint64_t& out) { return fixed(out); }
    // `size` bytes as a view into the input.
    bool bytes(std::size_t size, std::string_view& out)
    {
        if (size > left_)
            return false;
        out = std::string_view(reinterpret_cast<const char*>(at_), size);
        at_ += size;
        left_ -= size;
        return true;
    }

private:
    template <typename T>
    bool fixed(T& out)
    {
        if (sizeof(T) > left_)
            return false;
        T value = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i)
            value = static_cast<T>((value << 8) | at_[i]);
        out = value;
        at_ += sizeof(T);
        left_ -= sizeof(T);
        return true;
    }

    const std::uint8_t* at_;
    std::size_t left_;
};

// Big-endian appends.
template <typename T, typename Out>
void putBigEndian(Out& out, T value)
{
    for (std::size_t i = sizeof(T); i-- > 0;)
        out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i)));
}

}  // namespace platform::xpc::detail
