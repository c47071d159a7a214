#include "core/corvane/protocol/ptb.hpp"

#include <algorithm>
#include <cstring>

#include "core/corvane/protocol/ip_checksum.hpp"

namespace corvane {

namespace {

constexpr std::size_t IPV4_HEADER = 20;
constexpr std::size_t IPV6_HEADER = 40;
constexpr std::size_t ICMP_HEADER = 8;
constexpr std::size_t ICMP4_QUOTE = IPV4_HEADER + 8;  // the offender's header and 8 bytes after it

void put16(unsigned char* p, std::uint32_t v) noexcept
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

}  // namespace

bool Ptb::generate_icmp4_ptb(BufferAllocated& buf, std::uint16_t mtu)
{
    constexpr std::size_t prefix = IPV4_HEADER + ICMP_HEADER;
    constexpr std::size_t reply_len = prefix + ICMP4_QUOTE;
    if (buf.headroom() < prefix || buf.capacity() < reply_len || buf.size() < ICMP4_QUOTE)
        return false;

    unsigned char* ip = buf.prepend_alloc(prefix);
    const unsigned char* offender = ip + prefix;
    std::memset(ip, 0, prefix);
    ip[0] = 0x45;
    put16(ip + 2, reply_len);
    ip[8] = 64;  // time to live
    ip[9] = 1;   // ICMP
    std::memcpy(ip + 12, offender + 16, 4);  // from the offender's destination
    std::memcpy(ip + 16, offender + 12, 4);  // to its source
    unsigned char* icmp = ip + IPV4_HEADER;
    icmp[0] = 3;  // destination unreachable
    icmp[1] = 4;  // fragmentation needed
    put16(icmp + 6, mtu);

    buf.set_size(reply_len);
    put16(ip + 10, IPChecksum::checksum(ip, IPV4_HEADER));
    put16(icmp + 2, IPChecksum::checksum(icmp, reply_len - IPV4_HEADER));
    return true;
}

bool Ptb::generate_icmp6_ptb(BufferAllocated& buf, std::uint16_t mtu)
{
    constexpr std::size_t prefix = IPV6_HEADER + ICMP_HEADER;
    const std::size_t quote =
        mtu < prefix ? buf.size() : std::min(buf.size(), std::max<std::size_t>(mtu - prefix, prefix));
    if (buf.headroom() < prefix || buf.capacity() < quote + prefix || buf.size() < IPV6_HEADER ||
        quote + ICMP_HEADER > 0xFFFF)  // beyond the payload-length field
        return false;

    unsigned char* ip = buf.prepend_alloc(prefix);
    const unsigned char* offender = ip + prefix;
    std::memset(ip, 0, prefix);
    ip[0] = 0x60;
    put16(ip + 4, quote + ICMP_HEADER);
    ip[6] = 58;  // ICMPv6
    ip[7] = 64;  // hop limit
    std::memcpy(ip + 8, offender + 24, 16);  // from the offender's destination
    std::memcpy(ip + 24, offender + 8, 16);  // to its source
    unsigned char* icmp = ip + IPV6_HEADER;
    icmp[0] = 2;  // packet too big
    put16(icmp + 6, mtu);  // the low half of the 32-bit MTU field

    buf.set_size(prefix + quote);
    put16(icmp + 2, IPChecksum::icmp6_checksum(ip, prefix + quote));
    return true;
}

}  // namespace corvane
