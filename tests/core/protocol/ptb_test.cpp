// ICMPv4 fragmentation-needed and ICMPv6 packet-too-big replies built in front of the offending packet:
// header fields, what is quoted, checksums that verify, and the cases that get no reply.

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/corvane/protocol/ip_checksum.hpp"
#include "core/corvane/protocol/ptb.hpp"
#include "tests/core/protocol/ip_packet_fixture.hpp"
#include "tests/support/expect_what.hpp"

namespace corvane {
namespace {

using namespace test;

// Leaves free space in front of the packet, because a reply is built by prepending headers to it.
// init_headroom() has to come before write(), since it fixes where the data begins.
BufferAllocated buffer_with_headroom(const Packet& p, std::size_t headroom)
{
    BufferAllocated buf(headroom + p.size() + 64);
    buf.init_headroom(headroom);
    buf.write(p.data(), p.size());
    return buf;
}

Packet bytes(const BufferAllocated& buf)
{
    return Packet(buf.c_data(), buf.c_data() + buf.size());
}

// The 56 bytes are 20 of IPv4 header, 8 of ICMP header and 28 quoted. The quote stays at 28 when
// the offender has options: its header is then 24 bytes, so 4 payload bytes are quoted instead of
// 8.
TEST(Ptb, Icmp4ReplyQuotesTheFirst28Bytes)
{
    struct Case {
        const char* what;
        Packet options;
    };
    for (const Case& c : {Case{"plain header", {}}, Case{"with IP options", {1, 1, 1, 0}}}) {
        SCOPED_TRACE(c.what);
        V4 v;
        v.options = c.options;
        const Packet offender = ipv4(v, Packet(1400, 0xAB));
        BufferAllocated buf = buffer_with_headroom(offender, 128);
        ASSERT_TRUE(Ptb::generate_icmp4_ptb(buf, 1380));
        const Packet r = bytes(buf);
        ASSERT_EQ(r.size(), 56u);
        EXPECT_EQ(r[0], 0x45);
        EXPECT_EQ(get16(r, 2), 56);
        EXPECT_EQ(get16(r, 6), 0);  // no flags: the reply itself may be fragmented
        EXPECT_EQ(r[8], 64);
        EXPECT_EQ(r[9], 1);
        // The addresses are swapped: the reply goes to the offender's sender and carries the
        // address that sender was trying to reach.
        EXPECT_EQ(Packet(r.begin() + 12, r.begin() + 16), Packet(v.dst, v.dst + 4));
        EXPECT_EQ(Packet(r.begin() + 16, r.begin() + 20), Packet(v.src, v.src + 4));
        EXPECT_EQ(r[20], 3);
        EXPECT_EQ(r[21], 4);
        // These two bytes of the ICMP header are unused and stay zero; the next-hop MTU follows
        // them.
        EXPECT_EQ(get16(r, 24), 0);
        EXPECT_EQ(get16(r, 26), 1380);
        EXPECT_EQ(Packet(r.begin() + 28, r.end()), Packet(offender.begin(), offender.begin() + 28));
        // A stored checksum makes the whole region sum to zero.
        EXPECT_EQ(IPChecksum::checksum(r.data(), 20), 0);
        EXPECT_EQ(IPChecksum::checksum(r.data() + 20, 36), 0);
    }
}

TEST(Ptb, Icmp6ReplyQuotesUpToTheMtu)
{
    struct Case {
        std::size_t length;
        std::uint16_t mtu;
        std::size_t quoted;
    };
    const Case cases[] = {
        {1400, 1280, 1232},  // the reply fills the minimum IPv6 MTU
        {500, 1280, 500},    // shorter than MTU - 48: quoted whole
        {100, 60, 48},       // MTU between 48 and 96: 48 bytes
        {45, 60, 45},
        {100, 40, 100},      // MTU below 48: the whole packet
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " bytes, MTU " + std::to_string(c.mtu));
        const V6 v;
        // The IPv6 header takes 40 bytes of the length. A row below 40 would make this unsigned
        // subtraction wrap.
        const Packet offender = ipv6(v, Packet(c.length - 40, 0xCD));
        BufferAllocated buf = buffer_with_headroom(offender, 128);
        ASSERT_TRUE(Ptb::generate_icmp6_ptb(buf, c.mtu));
        const Packet r = bytes(buf);
        ASSERT_EQ(r.size(), 48 + c.quoted);
        EXPECT_EQ(Packet(r.begin(), r.begin() + 4), (Packet{0x60, 0, 0, 0}));
        // The IPv6 payload length leaves out the 40-byte header: for the first row it is 1232 + 8
        // = 1240.
        EXPECT_EQ(get16(r, 4), c.quoted + 8);
        EXPECT_EQ(r[6], 58);
        EXPECT_EQ(r[7], 64);
        EXPECT_EQ(Packet(r.begin() + 8, r.begin() + 24), Packet(v.dst, v.dst + 16));
        EXPECT_EQ(Packet(r.begin() + 24, r.begin() + 40), Packet(v.src, v.src + 16));
        EXPECT_EQ(r[40], 2);
        EXPECT_EQ(r[41], 0);
        // The MTU field has 32 bits but the argument only 16, so the upper half is zero: 1280 is
        // written as 0, 0, 5, 0.
        EXPECT_EQ(Packet(r.begin() + 44, r.begin() + 48), (Packet{0, 0, static_cast<unsigned char>(c.mtu >> 8),
                                                                   static_cast<unsigned char>(c.mtu)}));
        EXPECT_EQ(Packet(r.begin() + 48, r.end()), Packet(offender.begin(), offender.begin() + c.quoted));
        // The range starts at the IPv6 header because the ICMPv6 checksum also covers the
        // addresses.
        EXPECT_EQ(IPChecksum::icmp6_checksum(r.data(), r.size()), 0);
    }
}

// The headroom must hold the new headers, 28 bytes for ICMPv4 and 48 for ICMPv6, and the packet
// must have at least 28 or 40 bytes. Each row sits one below its limit.
TEST(Ptb, NoReplyWithoutRoomOrWithoutEnoughToQuote)
{
    struct Case {
        const char* what;
        bool v6;
        std::size_t length, headroom;
    };
    const Case cases[] = {
        {"ICMPv4, headroom 27", false, 100, 27},
        {"ICMPv4, 27-byte packet", false, 27, 128},
        {"ICMPv6, headroom 47", true, 100, 47},
        {"ICMPv6, shorter than its header", true, 39, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Packet offender = c.v6 ? ipv6(V6{}, Packet(100, 1)) : ipv4(V4{}, Packet(100, 1));
        offender.resize(c.length);
        BufferAllocated buf = buffer_with_headroom(offender, c.headroom);
        EXPECT_FALSE(c.v6 ? Ptb::generate_icmp6_ptb(buf, 1280) : Ptb::generate_icmp4_ptb(buf, 1280));
        EXPECT_EQ(bytes(buf), offender);
        // A refusal moves neither the bytes nor the start of the data, so the caller still has the
        // original packet.
        EXPECT_EQ(buf.offset(), c.headroom);
    }
    // One byte short of an IPv6 header. The checksum function throws on this, whereas the
    // generators return false.
    const unsigned char short_packet[39] = {};
    expect_what<std::range_error>([&] { IPChecksum::icmp6_checksum(short_packet, 39); }, "Argument 'len' too small");
}

}  // namespace
}  // namespace corvane
