#pragma once
// IPv4 and IPv6 packets for the ICMP-reply and MSS-clamp tests, with valid checksums, and a pcap file
// writer so that tshark can decode what the client produced.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "core/corvane/protocol/ip_checksum.hpp"

namespace corvane::test {

using Packet = std::vector<unsigned char>;

inline void put16(Packet& p, std::size_t at, std::uint32_t v)
{
    p.at(at) = static_cast<unsigned char>(v >> 8);
    p.at(at + 1) = static_cast<unsigned char>(v);
}

inline std::uint16_t get16(const Packet& p, std::size_t at)
{
    return static_cast<std::uint16_t>(p.at(at) << 8 | p.at(at + 1));
}

struct V4 {
    unsigned char src[4] = {10, 8, 0, 2};
    unsigned char dst[4] = {192, 0, 2, 7};
    std::uint8_t protocol = 6;
    std::uint16_t flags_fragment = 0x4000;  // don't fragment
    Packet options;                          // IP options, a multiple of 4 bytes
};

// An IPv4 packet around `payload` with a valid header checksum.
inline Packet ipv4(const V4& v, const Packet& payload)
{
    const std::size_t header = 20 + v.options.size();
    Packet p(header);
    p[0] = static_cast<unsigned char>(0x40 | header / 4);
    put16(p, 2, static_cast<std::uint32_t>(header + payload.size()));
    put16(p, 4, 0x1234);
    put16(p, 6, v.flags_fragment);
    p[8] = 63;
    p[9] = v.protocol;
    std::copy(v.src, v.src + 4, p.begin() + 12);
    std::copy(v.dst, v.dst + 4, p.begin() + 16);
    std::copy(v.options.begin(), v.options.end(), p.begin() + 20);
    put16(p, 10, IPChecksum::checksum(p.data(), header));
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

struct V6 {
    unsigned char src[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    unsigned char dst[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
    std::uint8_t next_header = 6;
};

inline Packet ipv6(const V6& v, const Packet& payload)
{
    Packet p(40);
    p[0] = 0x60;
    put16(p, 4, static_cast<std::uint32_t>(payload.size()));
    p[6] = v.next_header;
    p[7] = 63;
    std::copy(v.src, v.src + 16, p.begin() + 8);
    std::copy(v.dst, v.dst + 16, p.begin() + 24);
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// A TCP segment with the given flags and options (padded to 4 bytes) and 10 bytes of data; its checksum
// is left 0 until tcp_checksum fills it in.
inline Packet tcp_segment(std::uint8_t flags, const Packet& options)
{
    Packet t(20);
    put16(t, 0, 40000);
    put16(t, 2, 443);
    put16(t, 4, 0x0102), put16(t, 6, 0x0304);  // sequence number
    t[13] = flags;
    put16(t, 14, 64240);
    t.insert(t.end(), options.begin(), options.end());
    while (t.size() % 4)
        t.push_back(0);
    t[12] = static_cast<unsigned char>((t.size() / 4) << 4);
    for (int i = 0; i < 10; ++i)
        t.push_back(static_cast<unsigned char>('a' + i));
    return t;
}

// The TCP checksum of the segment in an IPv4 or IPv6 packet, computed over the whole segment and its
// pseudo-header (RFC 793, RFC 8200), with the stored checksum taken as 0.
inline std::uint16_t tcp_checksum(const Packet& p)
{
    const bool v6 = (p.at(0) >> 4) == 6;
    const std::size_t header = v6 ? 40 : std::size_t{p.at(0) & 0x0Fu} * 4;
    Packet t(p.begin() + static_cast<std::ptrdiff_t>(header), p.end());
    put16(t, 16, 0);
    Packet pseudo;
    if (v6) {
        pseudo.assign(p.begin() + 8, p.begin() + 40);
        const auto len = static_cast<std::uint32_t>(t.size());
        pseudo.insert(pseudo.end(), {static_cast<unsigned char>(len >> 24), static_cast<unsigned char>(len >> 16),
                                     static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len), 0, 0, 0,
                                     6});
    } else {
        pseudo.assign(p.begin() + 12, p.begin() + 20);
        pseudo.insert(pseudo.end(), {0, 6, static_cast<unsigned char>(t.size() >> 8), static_cast<unsigned char>(t.size())});
    }
    pseudo.insert(pseudo.end(), t.begin(), t.end());
    return IPChecksum::checksum(pseudo.data(), pseudo.size());
}

// Fills in the TCP checksum of an IPv4 or IPv6 packet carrying TCP.
inline Packet with_tcp_checksum(Packet p)
{
    const std::size_t header = (p.at(0) >> 4) == 6 ? 40 : std::size_t{p.at(0) & 0x0Fu} * 4;
    put16(p, header + 16, tcp_checksum(p));
    return p;
}

// The MSS option of a segment, as the option bytes of tcp_segment.
inline Packet mss_option(std::uint16_t mss)
{
    return {2, 4, static_cast<unsigned char>(mss >> 8), static_cast<unsigned char>(mss)};
}

// Writes raw IP packets (link type 101) to a pcap file.
inline void write_pcap(const std::filesystem::path& path, const std::vector<Packet>& packets)
{
    std::ofstream out(path, std::ios::binary);
    const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    u32(0xa1b2c3d4);  // in host order, which tells the reader the byte order
    u16(2), u16(4);
    u32(0), u32(0), u32(65535), u32(101);
    std::uint32_t second = 1700000000;
    for (const Packet& p : packets) {
        u32(second++), u32(0);
        u32(static_cast<std::uint32_t>(p.size())), u32(static_cast<std::uint32_t>(p.size()));
        out.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
    }
    if (!out.flush())
        throw std::runtime_error("cannot write " + path.string());
}

}  // namespace corvane::test
