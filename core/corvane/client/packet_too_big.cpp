/*
 * Decides whether an outbound packet fits the tunnel, reading its IP version, DF bit and length,
 * and has Ptb overwrite an oversized one with its ICMP reply.
 */
#include "core/corvane/client/packet_too_big.hpp"

#include <algorithm>

#include "core/corvane/protocol/ptb.hpp"

namespace corvane::ClientProto {

OutboundVerdict answer_if_too_big(BufferAllocated& pkt, std::uint32_t mssfix)
{
    if (pkt.empty() || mssfix == 0)
        return OutboundVerdict::Send;
    const unsigned version = pkt[0] >> 4;
    constexpr unsigned char df_bit = 0x40;  // in byte 6 of the IPv4 header (RFC 791 flags)
    const bool may_fragment = version == 4 && pkt.size() >= 20 && (pkt[6] & df_bit) == 0;
    // Summed in 64 bits, since an mssfix near the 32-bit maximum would wrap to a tiny limit; 1360
    // gives 1400.
    const std::uint64_t limit = std::uint64_t{mssfix} + 40;
    if (may_fragment || pkt.size() <= limit)
        return OutboundVerdict::Send;

    const auto mtu = static_cast<std::uint16_t>(std::min<std::uint64_t>(limit, 65535));
    bool replied = false;
    if (version == 4)
        replied = Ptb::generate_icmp4_ptb(pkt, mtu);
    else if (version == 6)
        replied = Ptb::generate_icmp6_ptb(pkt, mtu);
    return replied ? OutboundVerdict::Reply : OutboundVerdict::Drop;
}

}  // namespace corvane::ClientProto
