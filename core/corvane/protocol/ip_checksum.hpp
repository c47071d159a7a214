#pragma once
// The Internet checksum (RFC 1071): the one's-complement of the one's-complement sum of the 16-bit
// big-endian words, a trailing odd byte padded with zero. The ICMP replies the client writes to its
// own tunnel device carry it; the MSS clamp instead updates a TCP checksum incrementally (mssfix.hpp).

#include <cstddef>
#include <cstdint>

namespace corvane::IPChecksum {

// Adds the words of `len` bytes to a running 32-bit sum (before folding); `len` may be odd only for the
// last piece of a message.
std::uint32_t add(std::uint32_t sum, const unsigned char* data, std::size_t len) noexcept;
// Folds the carries back in and complements: the checksum to store, as a host-order value.
std::uint16_t finish(std::uint32_t sum) noexcept;
// add and finish over one piece.
std::uint16_t checksum(const unsigned char* data, std::size_t len) noexcept;

// The ICMPv6 checksum of a whole IPv6 packet of `len` bytes whose payload is one ICMPv6 message: the
// RFC 8200 pseudo-header (addresses, upper-layer length len - 40, next header 58) followed by the
// message, whose checksum field must hold zero. Raises std::range_error "Argument 'len' too small" below
// 40 bytes and "Argument 'len' too large" from 2^32 bytes on.
std::uint16_t icmp6_checksum(const unsigned char* packet, std::size_t len);

}  // namespace corvane::IPChecksum
