#pragma once
// The test server's answer to tunnel traffic in `icmp` mode: an ICMPv4 or ICMPv6 echo request, or a
// UDP datagram to port 7 (the echo service), sent to one of the server's tunnel addresses comes back
// as the echo reply (or the same datagram) with addresses and ports swapped and every checksum made
// anew, so that a client's TUN device, and the kernel behind it, takes it as a real answer. Anything
// else is not answered.

#include <array>
#include <string>

#include "core/corvane/foundation/buffer.hpp"

namespace corvane::peer {

class EchoResponder {
public:
    // The server's tunnel addresses; throws std::invalid_argument for one that does not parse.
    EchoResponder(const std::string& ip4, const std::string& ip6);

    // Turns the decrypted tunnel packet in `pkt` into its answer in place (trailing bytes past the IP
    // length are cut); false, and `pkt` unchanged, when it is nothing to answer. Every length is checked
    // before it is used; fragments and IPv6 extension headers are not answered.
    bool answer(Buffer& pkt) const;

private:
    bool answer4(Buffer& pkt) const;
    bool answer6(Buffer& pkt) const;

    std::array<unsigned char, 4> ip4_{};
    std::array<unsigned char, 16> ip6_{};
};

}  // namespace corvane::peer
