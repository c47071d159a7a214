/*
 * Sums bytes as 16-bit big-endian words, then folds and complements the sum into the checksum. A
 * message may be summed in pieces by feeding each partial sum into the next addition, with one
 * finishing step at the end; the ICMPv6 form chains addresses, length and protocol, and message
 * this way.
 */
#include "core/corvane/protocol/ip_checksum.hpp"

#include <stdexcept>

namespace corvane::IPChecksum {

std::uint32_t add(std::uint32_t sum, const unsigned char* data, std::size_t len) noexcept
{
    // 64-bit accumulation cannot overflow for any packet; it is folded to 32 bits on return.
    std::uint64_t acc = sum;
    for (; len >= 2; data += 2, len -= 2)
        acc += static_cast<std::uint32_t>(data[0] << 8 | data[1]);
    if (len)
        acc += static_cast<std::uint32_t>(data[0] << 8);
    while (acc >> 32)
        acc = (acc & 0xFFFFFFFF) + (acc >> 32);
    return static_cast<std::uint32_t>(acc);
}

std::uint16_t finish(std::uint32_t sum) noexcept
{
    // One fold can carry again, hence the loop: 0x2FFFF gives 0x10001, then 0x0002, and the
    // complement is 0xFFFD.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

std::uint16_t checksum(const unsigned char* data, std::size_t len) noexcept
{
    return finish(add(0, data, len));
}

std::uint16_t icmp6_checksum(const unsigned char* packet, std::size_t len)
{
    constexpr std::size_t header = 40;
    if (len < header)
        throw std::range_error("Argument 'len' too small");
    if (static_cast<std::uint64_t>(len) > 0xFFFFFFFF)
        throw std::range_error("Argument 'len' too large");
    // A 48-byte packet gives 8 here. The pieces summed before the message are 32 and 8 bytes, both
    // even, so the message's words stay aligned.
    const auto upper_len = static_cast<std::uint32_t>(len - header);
    const unsigned char pseudo_tail[8] = {
        static_cast<unsigned char>(upper_len >> 24), static_cast<unsigned char>(upper_len >> 16),
        static_cast<unsigned char>(upper_len >> 8), static_cast<unsigned char>(upper_len), 0, 0, 0, 58};
    std::uint32_t sum = add(0, packet + 8, 32);  // source and destination addresses
    sum = add(sum, pseudo_tail, sizeof pseudo_tail);
    return finish(add(sum, packet + header, len - header));
}

}  // namespace corvane::IPChecksum
