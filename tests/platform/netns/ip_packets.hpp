#pragma once
// IP packets for the TUN tests, built and answered the way the peer at the far end of a tunnel would.

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace platform::test {

using Bytes = std::vector<std::uint8_t>;

inline std::uint32_t sum16(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0)
{
    for (std::size_t i = 0; i + 1 < n; i += 2)
        sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1)
        sum += static_cast<std::uint32_t>(p[n - 1] << 8);
    return sum;
}

inline std::uint16_t fold(std::uint32_t sum)
{
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

inline void put16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

// The transport checksum over the pseudo header of either family.
inline std::uint16_t transportChecksum(const Bytes& packet, std::size_t offset, std::uint8_t protocol)
{
    const std::size_t length = packet.size() - offset;
    std::uint32_t sum = 0;
    if ((packet[0] >> 4) == 4)
        sum = sum16(&packet[12], 8);
    else
        sum = sum16(&packet[8], 32);
    sum += protocol + static_cast<std::uint32_t>(length >> 16) + static_cast<std::uint32_t>(length & 0xffff);
    return fold(sum16(&packet[offset], length, sum));
}

inline Bytes ipv4(const char* src, const char* dst, std::uint8_t protocol, const Bytes& payload)
{
    Bytes p(20 + payload.size(), 0);
    p[0] = 0x45;
    put16(&p[2], static_cast<std::uint16_t>(p.size()));
    p[8] = 64;
    p[9] = protocol;
    ::inet_pton(AF_INET, src, &p[12]);
    ::inet_pton(AF_INET, dst, &p[16]);
    std::memcpy(&p[20], payload.data(), payload.size());
    put16(&p[10], fold(sum16(p.data(), 20)));
    return p;
}

inline Bytes ipv6(const char* src, const char* dst, std::uint8_t nextHeader, const Bytes& payload)
{
    Bytes p(40 + payload.size(), 0);
    p[0] = 0x60;
    put16(&p[4], static_cast<std::uint16_t>(payload.size()));
    p[6] = nextHeader;
    p[7] = 64;
    ::inet_pton(AF_INET6, src, &p[8]);
    ::inet_pton(AF_INET6, dst, &p[24]);
    std::memcpy(&p[40], payload.data(), payload.size());
    return p;
}

// A UDP datagram from `src`:40000 to `dst`:`port` carrying `text`.
inline Bytes udp(const char* src, const char* dst, std::uint16_t port, const std::string& text)
{
    Bytes payload(8 + text.size(), 0);
    put16(&payload[0], 40000);
    put16(&payload[2], port);
    put16(&payload[4], static_cast<std::uint16_t>(payload.size()));
    std::memcpy(&payload[8], text.data(), text.size());
    const bool six = std::strchr(src, ':') != nullptr;
    Bytes p = six ? ipv6(src, dst, 17, payload) : ipv4(src, dst, 17, payload);
    const std::size_t offset = six ? 40 : 20;
    put16(&p[offset + 6], transportChecksum(p, offset, 17));
    return p;
}

inline void put32(std::uint8_t* p, std::uint32_t v)
{
    put16(p, static_cast<std::uint16_t>(v >> 16));
    put16(p + 2, static_cast<std::uint16_t>(v));
}

inline std::uint32_t get32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// One TCP segment of a peer's stream, as the peer's stack sends it.
struct TcpSegment {
    const char* src;
    const char* dst;
    std::uint16_t sport;
    std::uint16_t dport;
    std::uint32_t seq;
    std::uint32_t ack;
    std::uint8_t flags;
    Bytes payload;
    std::uint16_t id = 0;  // IPv4 identification (sent with "don't fragment")
    Bytes options;         // a multiple of 4 bytes
};

inline constexpr std::uint8_t kTcpSyn = 0x02;
inline constexpr std::uint8_t kTcpPsh = 0x08;
inline constexpr std::uint8_t kTcpAck = 0x10;

// The segment over IPv4 or IPv6 (as its addresses say), with valid checksums.
inline Bytes tcp(const TcpSegment& s)
{
    const std::size_t header = 20 + s.options.size();
    Bytes t(header + s.payload.size(), 0);
    put16(&t[0], s.sport);
    put16(&t[2], s.dport);
    put32(&t[4], s.seq);
    put32(&t[8], s.ack);
    t[12] = static_cast<std::uint8_t>(header / 4 << 4);
    t[13] = s.flags;
    put16(&t[14], 65535);
    std::copy(s.options.begin(), s.options.end(), t.begin() + 20);
    std::copy(s.payload.begin(), s.payload.end(), t.begin() + static_cast<std::ptrdiff_t>(header));
    const bool six = std::strchr(s.src, ':') != nullptr;
    Bytes p = six ? ipv6(s.src, s.dst, 6, t) : ipv4(s.src, s.dst, 6, t);
    if (!six) {
        put16(&p[4], s.id);
        p[6] = 0x40;
        put16(&p[10], 0);
        put16(&p[10], fold(sum16(p.data(), 20)));
    }
    const std::size_t offset = six ? 40 : 20;
    put16(&p[offset + 16], transportChecksum(p, offset, 6));
    return p;
}

// The TCP header of `p` when it is TCP over IPv4 or IPv6 (no extension headers), else null.
inline const std::uint8_t* tcpHeaderOf(const Bytes& p)
{
    if (p.size() >= 40 && (p[0] >> 4) == 4 && p[9] == 6)
        return &p[static_cast<std::size_t>(p[0] & 0x0f) * 4];
    if (p.size() >= 60 && (p[0] >> 4) == 6 && p[6] == 6)
        return &p[40];
    return nullptr;
}

// The echo reply to an ICMP or ICMPv6 echo request, or nothing for any other packet.
inline std::optional<Bytes> echoReply(const std::uint8_t* bytes, std::size_t size)
{
    Bytes p(bytes, bytes + size);
    if (size >= 28 && (p[0] >> 4) == 4 && p[9] == 1) {
        const std::size_t offset = static_cast<std::size_t>(p[0] & 0x0f) * 4;
        if (offset + 8 > size || p[offset] != 8)
            return std::nullopt;
        std::swap_ranges(&p[12], &p[16], &p[16]);
        p[offset] = 0;
        put16(&p[offset + 2], 0);
        put16(&p[offset + 2], fold(sum16(&p[offset], size - offset)));
        put16(&p[10], 0);
        put16(&p[10], fold(sum16(p.data(), offset)));
        return p;
    }
    if (size >= 48 && (p[0] >> 4) == 6 && p[6] == 58 && p[40] == 128) {
        std::swap_ranges(&p[8], &p[24], &p[24]);
        p[40] = 129;
        put16(&p[42], 0);
        put16(&p[42], transportChecksum(p, 40, 58));
        return p;
    }
    return std::nullopt;
}

}  // namespace platform::test
