/*
 * Holds the checks that tie a packet's claimed family to its version nibble, and the
 * all-or-nothing answer over a counted write.
 */
#include "platform/ne/packet_tunnel_flow.hpp"

#include "platform/ne/constants.hpp"

namespace platform::ne {

bool PacketTunnelFlow::writePackets(std::span<const foundation::Data> packets, std::span<const std::int32_t> protocols)
{
    // The counts are compared first, so a mismatch writes nothing.
    return packets.size() == protocols.size() && writePacketsCounting(packets, protocols).packets == packets.size();
}

std::int32_t protocolOfPacket(const std::uint8_t* bytes, std::size_t size)
{
    if (size == 0)
        return 0;
    // A first byte of 0x45 gives 4.
    switch (bytes[0] >> 4) {
    case 4:
        return kProtocolIPv4;
    case 6:
        return kProtocolIPv6;
    default:
        return 0;
    }
}

bool isWritable(const foundation::Data& packet, std::int32_t protocol)
{
    // Naming both families rules out 0, which would otherwise match an empty or unknown packet.
    return (protocol == kProtocolIPv4 || protocol == kProtocolIPv6) &&
           protocolOfPacket(packet.bytes(), packet.size()) == protocol;
}

}  // namespace platform::ne
