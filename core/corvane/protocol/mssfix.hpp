#pragma once
// The TCP MSS clamp: rewrites the maximum-segment-size option of TCP SYN segments that cross the tunnel,
// so that neither end of a TCP connection sends segments that would not fit the tunnel once
// encapsulated. Runs on every data packet in both directions while the clamp is on: it inspects only
// the fixed headers, touches only SYN segments, and updates the TCP checksum incrementally.

#include <cstddef>
#include <cstdint>

#include "core/corvane/foundation/buffer.hpp"

namespace corvane {

class MSSFix {
public:
    // Lowers an MSS option above `mss` to `mss` in an IPv4 TCP SYN (or to mss - 20 in an IPv6 one,
    // whose header is 20 bytes longer). Only unfragmented packets whose length field matches the buffer
    // are touched, and IPv6 extension headers are not followed; any packet of another shape is left as
    // it is. Never fails.
    static void mssfix(BufferAllocated& buf, std::uint16_t mss);

    // The incremental update of RFC 1624 for one 16-bit word changed from old_word to new_word: the new
    // value of `checksum` (all three as stored in the packet, read big-endian).
    static std::uint16_t adjust_checksum(std::uint16_t checksum, std::uint16_t old_word,
                                         std::uint16_t new_word) noexcept;

private:
    // The TCP segment of `len` bytes at `tcp` (len >= 20).
    static void clamp_tcp(unsigned char* tcp, std::size_t len, std::uint16_t limit);
};

}  // namespace corvane
