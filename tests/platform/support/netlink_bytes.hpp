#pragma once
// Bytes of hand-made netlink messages for the platform's parsing tests: a value's bytes as the host
// stores it, and an address's as the kernel carries it. Header-only: the platform's tests share no
// library beyond the platform's own.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace platform::test {

using Bytes = std::vector<std::uint8_t>;

template <typename T>
Bytes bytesOf(const T& value)
{
    Bytes out(sizeof value);
    std::memcpy(out.data(), &value, sizeof value);
    return out;
}

inline Bytes address(int family, const char* text)
{
    Bytes out(family == AF_INET6 ? 16 : 4);
    EXPECT_EQ(::inet_pton(family, text, out.data()), 1) << text;
    return out;
}

}  // namespace platform::test
