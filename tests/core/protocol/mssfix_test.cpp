// The TCP MSS clamp: which segments it rewrites, the option walk, and the incremental checksum update
// against a checksum computed from scratch.

#include <gtest/gtest.h>

#include <random>

#include "core/corvane/protocol/mssfix.hpp"
#include "tests/core/protocol/ip_packet_fixture.hpp"

namespace corvane {
namespace {

using namespace test;

constexpr std::uint8_t SYN = 0x02, ACK = 0x10;

BufferAllocated to_buffer(const Packet& p)
{
    // Puts the packet 64 bytes into its allocation with 64 spare bytes behind it, so offsets must
    // be counted from the start of the data, not of the buffer.
    BufferAllocated buf(p.size() + 128);
    buf.init_headroom(64);
    buf.write(p.data(), p.size());
    return buf;
}

Packet v4_syn(const Packet& options, std::uint8_t flags = SYN, V4 v = {})
{
    // The checksum is filled in last, over the finished segment. It has to be right beforehand,
    // because an incremental update carries any earlier error along.
    return with_tcp_checksum(ipv4(v, tcp_segment(flags, options)));
}

Packet v6_syn(const Packet& options, V6 v = {})
{
    return with_tcp_checksum(ipv6(v, tcp_segment(SYN, options)));
}

Packet concat(std::initializer_list<Packet> parts)
{
    Packet all;
    for (const Packet& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(MSSFix, ClampsOnlyWellFormedSyns)
{
    // A later fragment has no TCP header, so the bytes where the options would be are payload and
    // must stay as they are.
    V4 fragment;
    fragment.flags_fragment = 0x0010;  // offset 16 * 8
    V4 more_fragments;
    more_fragments.flags_fragment = 0x2000;  // MF with offset 0: still a whole TCP header
    V6 hop_by_hop;
    hop_by_hop.next_header = 0;
    Packet wrong_length = v4_syn(mss_option(1460));
    // The length field now claims one byte more than the buffer holds.
    put16(wrong_length, 2, get16(wrong_length, 2) + 1);
    Packet bad_ihl = v4_syn(mss_option(1460));
    // Still version 4, but with a header length of 4 words, 16 bytes.
    bad_ihl[0] = 0x44;
    const Packet timestamps = {8, 10, 0, 0, 0, 1, 0, 0, 0, 0};

    struct Case {
        const char* what;
        Packet packet;
        std::uint16_t mss;
        int expected;  // the MSS afterwards at mss_at, or -1: packet untouched
        std::size_t mss_at;
    };
    // The MSS value lies behind the IP header, 20 bytes of TCP header and the option's kind and
    // length: 20 + 20 + 2 = 42, or 40 + 20 + 2 = 62 for IPv6. In the long option list 2 + 3 + 2 +
    // 10 = 17 bytes come first, giving 59. The IPv6 limit is 20 lower because its header is 20
    // bytes longer: 1400 becomes 1380.
    const Case cases[] = {
        {"IPv4 SYN above the limit", v4_syn(mss_option(1460)), 1400, 1400, 42},
        {"IPv4 SYN+ACK", v4_syn(mss_option(1460), SYN | ACK), 1400, 1400, 42},
        {"MSS at the limit", v4_syn(mss_option(1400)), 1400, -1, 0},
        {"MSS below the limit", v4_syn(mss_option(536)), 1400, -1, 0},
        {"not a SYN", v4_syn(mss_option(1460), ACK), 1400, -1, 0},
        {"fragment offset not 0", v4_syn(mss_option(1460), SYN, fragment), 1400, -1, 0},
        {"more-fragments flag only", v4_syn(mss_option(1460), SYN, more_fragments), 1400, 1400, 42},
        {"total length differs", wrong_length, 1400, -1, 0},
        {"IP header length below 20", bad_ihl, 1400, -1, 0},
        {"SYN without options", v4_syn({}), 1400, -1, 0},
        {"after NOP, window scale, SACK-permitted and timestamps",
         v4_syn(concat({{1, 1}, {3, 3, 7}, {4, 2}, timestamps, mss_option(1460)})), 1300, 1300, 59},
        {"behind an option of length 0", v4_syn(concat({{3, 0, 7}, mss_option(1460)})), 1300, -1, 0},
        {"behind an option longer than the rest", v4_syn(concat({{3, 9, 7}, mss_option(1460)})), 1300, -1, 0},
        {"end of options first", v4_syn(concat({{0, 1}, mss_option(1460)})), 1300, -1, 0},
        {"MSS option of the wrong length", v4_syn({2, 5, 5, 0xB4, 0}), 1300, -1, 0},
        {"IPv6 SYN: clamped 20 lower", v6_syn(mss_option(1440)), 1400, 1380, 62},
        {"IPv6 SYN below the limit", v6_syn(mss_option(1380)), 1400, -1, 0},
        {"IPv6 extension header", v6_syn(mss_option(1440), hop_by_hop), 1400, -1, 0},
        {"not IP", Packet{0x50, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}, 1400, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BufferAllocated buf = to_buffer(c.packet);
        MSSFix::mssfix(buf, c.mss);
        const Packet after(buf.c_data(), buf.c_data() + buf.size());
        if (c.expected < 0) {
            EXPECT_EQ(after, c.packet);
            continue;
        }
        EXPECT_EQ(get16(after, c.mss_at), c.expected);
        // Everything else is as it was, and the updated checksum is the one computed from scratch.
        Packet restored = after;
        // Putting the old MSS and checksum back lets one comparison of the whole packet show that
        // no other byte changed.
        put16(restored, c.mss_at, get16(c.packet, c.mss_at));
        // The checksum is 16 bytes into the TCP header: offset 36 for IPv4, 56 for IPv6.
        const std::size_t checksum_at = ((after[0] >> 4) == 6 ? 40 : 20) + 16;
        put16(restored, checksum_at, get16(c.packet, checksum_at));
        EXPECT_EQ(restored, c.packet);
        EXPECT_EQ(get16(after, checksum_at), tcp_checksum(after));
    }

    // There is no version byte to read here, so the clamp must check the size first.
    BufferAllocated empty;
    MSSFix::mssfix(empty, 1400);
    EXPECT_TRUE(empty.empty());
}

TEST(MSSFix, IncrementalChecksumEqualsRecomputed)
{
    // With a fixed seed, the case number in a failure message leads to the same packet on the next
    // run.
    std::mt19937 rng(1624);
    for (int i = 0; i < 20000; ++i) {
        // 0 to 3 NOPs in front put the MSS value at even and odd offsets.
        Packet options(rng() % 4, 1);
        const Packet mss = mss_option(static_cast<std::uint16_t>(rng()));
        // With n NOPs the value starts at 42 + n. For n = 1 or 3 it straddles two checksum words,
        // and the update has to allow for the shifted bytes.
        options.insert(options.end(), mss.begin(), mss.end());
        // Value and limit both span the full 16 bits, so some packets are clamped and others left
        // alone; the checksum must hold either way.
        const std::uint16_t limit = static_cast<std::uint16_t>(rng());
        V4 v;
        for (unsigned char& b : v.src)
            b = static_cast<unsigned char>(rng());
        Packet p = ipv4(v, tcp_segment(SYN, options));
        // Byte 32 is the TCP data offset, counted in 4-byte words in its upper half: 0x60 gives 96
        // / 16 * 4 = 24, so the data starts at 44.
        for (std::size_t at = 20 + std::size_t{p[32]} / 16 * 4; at < p.size(); ++at)  // random data
            p[at] = static_cast<unsigned char>(rng());
        // Computed after the random fill, since the data is part of the sum.
        p = with_tcp_checksum(p);
        BufferAllocated buf = to_buffer(p);
        MSSFix::mssfix(buf, limit);
        const Packet after(buf.c_data(), buf.c_data() + buf.size());
        ASSERT_EQ(get16(after, 36), tcp_checksum(after)) << "case " << i;
    }
}

}  // namespace
}  // namespace corvane
