#pragma once
// Reading host-byte-order integers out of untrusted bytes, for the kernel's routing messages (netlink
// and the routing socket speak the host's order, not network order). Each read goes through the
// buffer's bounds-checked reader: it fails with BufferException buffer_underflow, moving nothing, when
// the window is too short.

#include <cstring>
#include <span>
#include <type_traits>

#include "core/corvane/foundation/buffer.hpp"

namespace corvane {

template <typename T>
T read_host(ConstBuffer& in)
{
    static_assert(std::is_integral_v<T>);
    unsigned char bytes[sizeof(T)];
    in.read_bytes(std::span<unsigned char>(bytes));
    T v;
    std::memcpy(&v, bytes, sizeof v);
    return v;
}

// Appends `v` in host order.
template <typename T, typename Bytes>
void put_host(Bytes& out, T v)
{
    static_assert(std::is_integral_v<T>);
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &v, sizeof v);
    out.insert(out.end(), bytes, bytes + sizeof bytes);
}

}  // namespace corvane
