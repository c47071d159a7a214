/*
 * Lowers the MSS option of TCP SYN segments inside an IP packet, in place, so the packet keeps its
 * length. mssfix() checks the IP header and returns without a change unless a TCP header follows
 * it directly and the length field matches the buffer. It then hands the TCP part and a limit to
 * clamp_tcp(), which walks the options, and adjust_checksum() corrects the TCP checksum from the
 * changed word alone.
 */
#include "core/corvane/protocol/mssfix.hpp"

namespace corvane {

namespace {

constexpr std::size_t IPV4_HEADER = 20;
constexpr std::size_t IPV6_HEADER = 40;
constexpr std::size_t TCP_HEADER = 20;
constexpr std::uint8_t PROTO_TCP = 6;
constexpr std::uint8_t TCP_SYN = 0x02;
constexpr std::uint8_t OPT_END = 0;
constexpr std::uint8_t OPT_NOP = 1;
constexpr std::uint8_t OPT_MSS = 2;
constexpr std::uint8_t OPT_MSS_LEN = 4;

std::uint16_t get16(const unsigned char* p) noexcept
{
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

void put16(unsigned char* p, std::uint16_t v) noexcept
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

}  // namespace

void MSSFix::mssfix(BufferAllocated& buf, std::uint16_t mss)
{
    if (buf.empty())
        return;
    const std::size_t len = buf.size();
    ConstBuffer ip(buf.c_data(), len, true);
    const std::uint8_t first = ip.read_u8();
    switch (first >> 4) {
    case 4: {
        if (len <= IPV4_HEADER)
            return;
        ip.advance(1);  // type of service
        const std::uint16_t total_length = ip.read_u16();
        ip.advance(2);  // identification
        // The mask drops the three flag bits. A non-zero offset means a later fragment, which does
        // not start with a TCP header.
        const std::uint16_t fragment_offset = ip.read_u16() & 0x1FFF;
        ip.advance(1);  // time to live
        const std::uint8_t protocol = ip.read_u8();
        const std::size_t header_len = std::size_t{first & 0x0Fu} * 4;
        // A header length below the minimum is a malformed packet, not one to rewrite.
        if (protocol != PROTO_TCP || total_length != len || fragment_offset != 0 || header_len < IPV4_HEADER ||
            len < header_len + TCP_HEADER)
            return;
        clamp_tcp(buf.data() + header_len, len - header_len, mss);
        return;
    }
    case 6: {
        if (len <= IPV6_HEADER)
            return;
        ip.advance(3);  // traffic class and flow label
        const std::uint16_t payload_length = ip.read_u16();
        const std::uint8_t next_header = ip.read_u8();
        // The IPv6 length field leaves out the fixed 40-byte header. A packet with extension
        // headers names another next header and passes unchanged.
        if (std::size_t{payload_length} + IPV6_HEADER != len || next_header != PROTO_TCP ||
            len < IPV6_HEADER + TCP_HEADER)
            return;
        // The IPv6 header is 20 bytes longer than the minimal IPv4 one, so an mss of 1400 becomes
        // 1380 here.
        clamp_tcp(buf.data() + IPV6_HEADER, len - IPV6_HEADER, static_cast<std::uint16_t>(mss - 20));
        return;
    }
    default:
        return;
    }
}

// Needs at least 20 bytes at `tcp`, which both calls check first, since the flags, header length
// and checksum are read at fixed offsets.
void MSSFix::clamp_tcp(unsigned char* tcp, std::size_t len, std::uint16_t limit)
{
    if (!(tcp[13] & TCP_SYN))
        return;
    const std::size_t header_len = std::size_t{static_cast<std::uint8_t>(tcp[12] >> 4)} * 4;
    if (header_len <= TCP_HEADER || header_len > len)
        return;

    // Each read below stays inside the `left` bytes of options that remain from `opt` on.
    unsigned char* opt = tcp + TCP_HEADER;
    std::size_t left = header_len - TCP_HEADER;
    while (left > 1) {
        const std::uint8_t kind = opt[0];
        if (kind == OPT_END)
            break;
        if (kind == OPT_NOP) {
            ++opt;
            --left;
            continue;
        }
        const std::size_t opt_len = opt[1];
        // A zero length would keep the loop on the same option forever, and one above `left` would
        // carry it past the header.
        if (opt_len == 0 || opt_len > left)
            break;
        if (kind == OPT_MSS && opt_len == OPT_MSS_LEN) {
            const std::uint16_t value = get16(opt + 2);
            if (value > limit) {
                put16(opt + 2, limit);
                // The checksum adds 16-bit words from the segment's start: a value at an odd offset
                // (after an odd number of one-byte options) straddles two of them and counts with its
                // bytes swapped.
                const bool odd = ((opt + 2 - tcp) & 1) != 0;
                const auto word = [odd](std::uint16_t v) {
                    return odd ? static_cast<std::uint16_t>(v << 8 | v >> 8) : v;
                };
                put16(tcp + 16, adjust_checksum(get16(tcp + 16), word(value), word(limit)));
            }
        }
        opt += opt_len;
        left -= opt_len;
    }
}

// The checksum is the complement of a one's complement sum, so it moves opposite to the data:
// replacing 1460 by 1400 raises 0x1000 to 0x103C.
std::uint16_t MSSFix::adjust_checksum(std::uint16_t checksum, std::uint16_t old_word, std::uint16_t new_word) noexcept
{
    std::int32_t acc = std::int32_t{old_word} - std::int32_t{new_word} + std::int32_t{checksum};
    // Byte-swapped words can make the new one larger. A negative result is folded as its
    // magnitude, then inverted, which negates it in one's complement: -1 gives 0xFFFE.
    if (acc < 0) {
        acc = -acc;
        acc = (acc >> 16) + (acc & 0xFFFF);
        acc += acc >> 16;
        return static_cast<std::uint16_t>(~acc);
    }
    acc = (acc >> 16) + (acc & 0xFFFF);
    acc += acc >> 16;
    return static_cast<std::uint16_t>(acc);
}

}  // namespace corvane
