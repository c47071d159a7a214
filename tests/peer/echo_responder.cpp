#include "tests/peer/echo_responder.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "core/corvane/protocol/ip_checksum.hpp"

namespace corvane::peer {

namespace {

constexpr std::uint8_t PROTO_ICMP = 1;
constexpr std::uint8_t PROTO_UDP = 17;
constexpr std::uint8_t PROTO_ICMP6 = 58;
constexpr std::uint16_t ECHO_PORT = 7;

std::uint16_t get16(const unsigned char* p)
{
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

void put16(unsigned char* p, std::uint16_t v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

// The UDP checksum over a pseudo-header (addresses, then the protocol and length words as each IP
// version lays them out; the sum does not depend on their order) and the datagram, whose checksum field
// must hold zero. A computed 0 is sent as FFFF, since 0 means "none" over IPv4 (RFC 768).
std::uint16_t udp_checksum(const unsigned char* src, const unsigned char* dst, std::size_t addr_len,
                           const unsigned char* udp, std::size_t len)
{
    std::uint32_t sum = IPChecksum::add(0, src, addr_len);
    sum = IPChecksum::add(sum, dst, addr_len);
    sum += PROTO_UDP;
    sum += static_cast<std::uint32_t>(len);
    const std::uint16_t c = IPChecksum::finish(IPChecksum::add(sum, udp, len));
    return c == 0 ? 0xffff : c;
}

// Swaps the ports of a UDP datagram to the echo port; false when it is not one.
bool swap_echo_ports(unsigned char* udp)
{
    if (get16(udp + 2) != ECHO_PORT)
        return false;
    const std::uint16_t src = get16(udp);
    put16(udp, ECHO_PORT);
    put16(udp + 2, src);
    put16(udp + 6, 0);
    return true;
}

}  // namespace

EchoResponder::EchoResponder(const std::string& ip4, const std::string& ip6)
{
    if (inet_pton(AF_INET, ip4.c_str(), ip4_.data()) != 1 || inet_pton(AF_INET6, ip6.c_str(), ip6_.data()) != 1)
        throw std::invalid_argument("echo responder: bad tunnel address " + ip4 + " / " + ip6);
}

bool EchoResponder::answer(Buffer& pkt) const
{
    if (pkt.empty())
        return false;
    switch (pkt.c_data()[0] >> 4) {
    case 4:
        return answer4(pkt);
    case 6:
        return answer6(pkt);
    default:
        return false;
    }
}

bool EchoResponder::answer4(Buffer& pkt) const
{
    if (pkt.size() < 20)
        return false;
    unsigned char* ip = pkt.data();
    const std::size_t ihl = static_cast<std::size_t>(ip[0] & 0x0f) * 4;
    const std::size_t total = get16(ip + 2);
    if (ihl < 20 || total < ihl || total > pkt.size())
        return false;
    if ((get16(ip + 6) & 0x3fff) != 0)  // a fragment, or more fragments follow
        return false;
    if (std::memcmp(ip + 16, ip4_.data(), 4) != 0)
        return false;
    unsigned char* l4 = ip + ihl;
    const std::size_t l4_len = total - ihl;
    if (l4_len < 8)
        return false;

    if (ip[9] == PROTO_ICMP) {
        if (l4[0] != 8 || l4[1] != 0)  // echo request
            return false;
        l4[0] = 0;  // echo reply
        put16(l4 + 2, 0);
        put16(l4 + 2, IPChecksum::checksum(l4, l4_len));
    } else if (ip[9] == PROTO_UDP) {
        if (get16(l4 + 4) != l4_len || !swap_echo_ports(l4))
            return false;
    } else {
        return false;
    }

    std::swap_ranges(ip + 12, ip + 16, ip + 16);
    ip[8] = 64;  // TTL
    if (ip[9] == PROTO_UDP)
        put16(l4 + 6, udp_checksum(ip + 12, ip + 16, 4, l4, l4_len));
    put16(ip + 10, 0);
    put16(ip + 10, IPChecksum::checksum(ip, ihl));
    pkt.set_size(total);
    return true;
}

bool EchoResponder::answer6(Buffer& pkt) const
{
    if (pkt.size() < 40)
        return false;
    unsigned char* ip = pkt.data();
    const std::size_t l4_len = get16(ip + 4);
    if (l4_len < 8 || 40 + l4_len > pkt.size())
        return false;
    if (std::memcmp(ip + 24, ip6_.data(), 16) != 0)
        return false;
    unsigned char* l4 = ip + 40;

    if (ip[6] == PROTO_ICMP6) {
        if (l4[0] != 128 || l4[1] != 0)  // echo request
            return false;
        l4[0] = 129;  // echo reply
    } else if (ip[6] == PROTO_UDP) {
        if (get16(l4 + 4) != l4_len || !swap_echo_ports(l4))
            return false;
    } else {
        return false;
    }

    std::swap_ranges(ip + 8, ip + 24, ip + 24);
    ip[7] = 64;  // hop limit
    if (ip[6] == PROTO_ICMP6) {
        put16(l4 + 2, 0);
        put16(l4 + 2, IPChecksum::icmp6_checksum(ip, 40 + l4_len));
    } else {
        put16(l4 + 6, udp_checksum(ip + 8, ip + 24, 16, l4, l4_len));
    }
    pkt.set_size(40 + l4_len);
    return true;
}

}  // namespace corvane::peer
