#pragma once
// The size check of a packet that the tun client read and the session is about to send to the server.
// A packet that the tunnel's MSS bound says will not fit, and that may not be fragmented on the way, is
// answered locally: it is turned in place into the ICMP reply that tells the local stack the usable MTU
// (ICMPv4 fragmentation needed, ICMPv6 packet too big), which the session writes back to the tun client.
// Only an IPv4 packet of at least 20 bytes with its DF bit clear may be fragmented.

#include <cstdint>

#include "core/corvane/foundation/buffer.hpp"

namespace corvane::ClientProto {

enum class OutboundVerdict {
    Send,   // the packet goes to the server unchanged
    Reply,  // the buffer now holds the ICMP reply for the tun client
    Drop,   // too big, but no reply can be made for it (neither IPv4 nor IPv6, or cut short): dropped
};

// The verdict for `pkt` under the bound `mssfix` (0: no bound, always Send). A packet is too big when it
// may not be fragmented and is longer than mssfix + 40 (minimal IPv4 and TCP headers); the reply carries
// the MTU min(mssfix + 40, 65535).
OutboundVerdict answer_if_too_big(BufferAllocated& pkt, std::uint32_t mssfix);

}  // namespace corvane::ClientProto
