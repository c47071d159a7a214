#pragma once
// Packet-too-big replies. When the tunnel cannot carry a packet that the local system handed to the tun
// device (it exceeds the path and must not be fragmented), the client answers the local stack itself:
// an ICMPv4 fragmentation-needed message (RFC 792, RFC 1191) or an ICMPv6 packet-too-big message
// (RFC 4443 section 3.2). The reply is built in the buffer's headroom in front of the offending packet,
// whose first bytes become the quoted part without being copied; the caller writes the buffer back to
// the tun device.

#include <cstdint>

#include "core/corvane/foundation/buffer.hpp"

namespace corvane {

class Ptb {
public:
    // Replaces an IPv4 packet by a 56-byte ICMPv4 reply (type 3, code 4, next-hop MTU `mtu`) quoting its
    // first 28 bytes. Answers false, the buffer unchanged, when the headroom is below 28 bytes, the
    // capacity below 56, or the packet shorter than the 28 bytes it must quote; the caller then drops
    // the packet. The caller has checked the IP version.
    static bool generate_icmp4_ptb(BufferAllocated& buf, std::uint16_t mtu);

    // Replaces an IPv6 packet by an ICMPv6 packet-too-big reply (MTU `mtu`) quoting q bytes of it:
    // q = min(length, max(mtu - 48, 48)), or the whole packet for an MTU below 48. Answers false, the
    // buffer unchanged, when the headroom is below 48 bytes, the capacity below q + 48, or the packet
    // shorter than its 40-byte header, or when the reply would not fit the payload-length field; the
    // caller then drops the packet.
    static bool generate_icmp6_ptb(BufferAllocated& buf, std::uint16_t mtu);
};

}  // namespace corvane
