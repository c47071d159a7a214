#pragma once
// A minimal IPv4 packet for tests that move packets through a tunnel: a 20-byte header from 10.8.0.2 to
// 10.8.0.1, protocol UDP, with a valid header checksum, followed by `total - 20` bytes of `fill`.
// Header-only.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/corvane/protocol/ip_checksum.hpp"

namespace corvane::test {

// `flags` is the high byte of the flags/fragment word (0x40: don't fragment); `total` is at least 20.
inline std::vector<std::uint8_t> ipv4_packet(std::size_t total, std::uint8_t fill, std::uint8_t flags = 0)
{
    std::vector<std::uint8_t> p = {0x45, 0,  static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total),
                                   0,    1,  flags, 0, 64, 17, 0, 0, 10, 8, 0, 2, 10, 8, 0, 1};
    const std::uint16_t sum = IPChecksum::checksum(p.data(), p.size());
    p[10] = static_cast<std::uint8_t>(sum >> 8);
    p[11] = static_cast<std::uint8_t>(sum);
    p.resize(total, fill);
    return p;
}

}  // namespace corvane::test
