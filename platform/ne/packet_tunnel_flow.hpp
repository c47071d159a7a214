#pragma once
// The packets of a tunnel as its provider sees them: IP packets without any link header, each tagged
// with its protocol family (kProtocolIPv4 or kProtocolIPv6).
//
// - A read call arms one delivery: when packets are there, the handler runs once, on the flow's own
//   serial queue, with a batch of them (never empty) and their families. The provider calls again
//   from the handler for the next batch. The batch and its vectors belong to the flow and are valid
//   during the call; a Data copied out of it keeps its packet alive on its own.
// - A write hands packets to the system before it returns, so the bytes (typically Data::noCopy
//   around the caller's buffer) need to live only for the call. It answers false, and writes nothing
//   of that packet, when the counts of packets and families differ, a family is neither IPv4 nor
//   IPv6, or it contradicts the packet's version. writePacketsCounting says which went: a refused
//   packet is left out, the ones after it still go.
// - Reads the system could not hand over as packets (what a device read that the flow could not cut)
//   are counted; the flow logs the first.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "platform/foundation/data.hpp"

namespace platform::ne {

class PacketTunnelFlow {
public:
    using ReadHandler =
        std::function<void(const std::vector<foundation::Data>& packets, const std::vector<std::int32_t>& protocols)>;

    // What one write took: the packets that went to the system and their bytes.
    struct WriteCount {
        std::size_t packets = 0;
        std::size_t bytes = 0;
    };

    virtual ~PacketTunnelFlow() = default;

    virtual void readPacketsWithCompletionHandler(ReadHandler completionHandler) = 0;
    // True when every packet went.
    bool writePackets(std::span<const foundation::Data> packets, std::span<const std::int32_t> protocols);
    // Writes as writePackets does and says what went (nothing when the counts differ).
    virtual WriteCount writePacketsCounting(std::span<const foundation::Data> packets,
                                            std::span<const std::int32_t> protocols) = 0;
    // Reads refused since the flow opened; any thread.
    virtual std::uint64_t refusedReads() const { return 0; }
};

// The family a packet's version nibble gives (4: kProtocolIPv4, 6: kProtocolIPv6), else 0.
std::int32_t protocolOfPacket(const std::uint8_t* bytes, std::size_t size);
// Whether a flow writes `packet` as `protocol`: IPv4 or IPv6, as its version nibble says.
bool isWritable(const foundation::Data& packet, std::int32_t protocol);

}  // namespace platform::ne
