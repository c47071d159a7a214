// The `icmp` echo mode answers echo requests and UDP echo datagrams to the server's tunnel addresses
// and nothing else; tshark decodes the answers with checksum validation on.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/core/protocol/ip_packet_fixture.hpp"
#include "tests/peer/echo_responder.hpp"
#include "tests/support/peer_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane {
namespace {

using test::Packet;

const unsigned char SERVER4[4] = {10, 8, 0, 1};
const unsigned char CLIENT4[4] = {10, 8, 0, 2};
const unsigned char SERVER6[16] = {0xfd, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const unsigned char CLIENT6[16] = {0xfd, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

// Bytes 0-3 are type, code and a zero checksum; then come identifier 0x1234, sequence 1 and five
// data bytes, 13 in all. The layout is the same in both families, so callers pass 8 or 0 for
// ICMPv4 and 128 or 129 for ICMPv6. The odd length makes a checksum pad its last byte.
Packet icmp_echo(unsigned char type)
{
    Packet p = {type, 0, 0, 0, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g', '!'};
    return p;
}

// The source port is 0xc350 (50000), which must come back as the reply's destination port. The
// length field counts the 8-byte UDP header and the 4 data bytes, so it is 12.
Packet udp(std::uint16_t dst_port)
{
    Packet p = {0xc3, 0x50, 0, 0, 0, 0, 0, 0, 'e', 'c', 'h', 'o'};
    test::put16(p, 2, dst_port);
    test::put16(p, 4, static_cast<std::uint32_t>(p.size()));
    return p;
}

// Wraps `payload` in an IPv4 header from the client. The offsets below take that header to be 20
// bytes, without options, which puts the ICMP checksum field at 20 + 2 = 22.
Packet v4(const Packet& payload, std::uint8_t protocol, const unsigned char* dst = SERVER4)
{
    test::V4 v;
    std::copy(CLIENT4, CLIENT4 + 4, v.src);
    std::copy(dst, dst + 4, v.dst);
    v.protocol = protocol;
    Packet p = test::ipv4(v, payload);
    if (protocol == 1) {  // the request's own ICMP checksum, so that only the reply's is in question
        // Must be computed while the checksum field is still zero, as icmp_echo left it, because
        // the sum runs over that field too.
        const std::uint16_t c = IPChecksum::checksum(p.data() + 20, payload.size());
        test::put16(p, 22, c);
    }
    return p;
}

// The IPv6 counterpart of v4: `next` is 58 for ICMPv6 and 17 for UDP, and the payload starts at
// offset 40.
Packet v6(const Packet& payload, std::uint8_t next, const unsigned char* dst = SERVER6)
{
    test::V6 v;
    std::copy(CLIENT6, CLIENT6 + 16, v.src);
    std::copy(dst, dst + 16, v.dst);
    v.next_header = next;
    return test::ipv6(v, payload);
}

// Answers `p` through the responder: the reply, or an empty packet when it was not answered (in which
// case the input must be unchanged).
Packet answered(const Packet& p)
{
    // A new responder for each packet, so that no case can depend on an earlier one.
    peer::EchoResponder r("10.8.0.1", "fd00:8::1");
    BufferAllocated buf(p.size() + 64);
    // Of the 64 spare bytes, 32 go in front of the packet and 32 stay behind it.
    buf.init_headroom(32);
    buf.write(p.data(), p.size());
    // The answer is written into the same buffer as the request, so on success `buf` holds the
    // reply; on refusal it must still hold `p`, byte for byte.
    if (!r.answer(buf)) {
        EXPECT_EQ(Packet(buf.c_data(), buf.c_data() + buf.size()), p);
        return {};
    }
    return Packet(buf.c_data(), buf.c_data() + buf.size());
}

TEST(EchoResponder, AnswersOnlyEchoTrafficToItsOwnAddresses)
{
    const unsigned char other4[4] = {10, 8, 0, 9};
    const unsigned char other6[16] = {0xfd, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
    Packet fragment = v4(icmp_echo(8), 1);
    test::put16(fragment, 6, 0x2000);  // more fragments follow
    Packet short_total = v4(icmp_echo(8), 1);
    // 24 bytes cover the 20-byte IP header and only 4 of the 8 bytes of the ICMP header.
    test::put16(short_total, 2, 24);  // IP length ends inside the ICMP header
    Packet long_total = v4(icmp_echo(8), 1);
    // The packet really has 20 + 13 = 33 bytes.
    test::put16(long_total, 2, 200);  // IP length past the packet
    const Packet whole = v4(icmp_echo(8), 1);
    // One byte short of the smallest IPv4 header.
    const Packet truncated(whole.begin(), whole.begin() + 19);
    Packet short_v6 = v6(icmp_echo(128), 58);
    // The payload is 13 bytes. In IPv6 this field, at offset 4, does not count the 40-byte header.
    test::put16(short_v6, 4, 100);  // payload length past the packet

    // Most refused cases differ from an answered one in a single property, so a failure points at
    // the check concerned: "tcp4", for instance, carries the same port 7 payload as "udp4 port 7"
    // and changes only the protocol number. In "version 5" the high half of the first byte, 0x50,
    // is the IP version.
    struct Case {
        const char* name;
        Packet in;
        bool answered;
    } cases[] = {
        {"icmp4 echo", v4(icmp_echo(8), 1), true},
        {"icmp6 echo", v6(icmp_echo(128), 58), true},
        {"udp4 port 7", v4(udp(7), 17), true},
        {"udp6 port 7", v6(udp(7), 17), true},
        {"icmp4 echo reply", v4(icmp_echo(0), 1), false},
        {"icmp6 echo reply", v6(icmp_echo(129), 58), false},
        {"icmp4 to another address", v4(icmp_echo(8), 1, other4), false},
        {"icmp6 to another address", v6(icmp_echo(128), 58, other6), false},
        {"udp4 port 53", v4(udp(53), 17), false},
        {"tcp4", v4(udp(7), 6), false},
        {"fragment", fragment, false},
        {"ip length inside the header", short_total, false},
        {"ip length past the packet", long_total, false},
        {"ipv6 payload past the packet", short_v6, false},
        {"truncated ipv4 header", truncated, false},
        {"empty", {}, false},
        {"version 5", {0x50, 0, 0, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Packet reply = answered(c.in);
        EXPECT_EQ(!reply.empty(), c.answered);
    }

    // Addresses swap; the request's identifier, sequence and data come back.
    const Packet r4 = answered(v4(icmp_echo(8), 1));
    // Fatal on a mismatch, because the iterator ranges below reach up to offset 24 and would run
    // outside a shorter reply.
    ASSERT_EQ(r4.size(), 33u);
    // An IPv4 header has its source at bytes 12-15 and its destination at 16-19.
    EXPECT_EQ(Packet(r4.begin() + 12, r4.begin() + 16), Packet(SERVER4, SERVER4 + 4));
    EXPECT_EQ(Packet(r4.begin() + 16, r4.begin() + 20), Packet(CLIENT4, CLIENT4 + 4));
    const Packet request = icmp_echo(8);
    // The comparison starts after type, code and checksum (bytes 20-23 of the packet), since the
    // type and checksum of a reply differ from the request's.
    EXPECT_EQ(Packet(r4.begin() + 24, r4.end()), Packet(request.begin() + 4, request.end()));
    const Packet u6 = answered(v6(udp(7), 17));
    ASSERT_FALSE(u6.empty());
    // The ports follow the 40-byte IPv6 header, source first, and are swapped: 7 is now the source
    // and 0xc350 the destination.
    EXPECT_EQ(test::get16(u6, 40), 7);
    EXPECT_EQ(test::get16(u6, 42), 0xc350);
}

TEST(EchoResponder, TsharkValidatesTheAnswers)
{
    // The order here fixes the order of the rows in `expected`.
    const std::vector<Packet> replies = {answered(v4(icmp_echo(8), 1)), answered(v6(icmp_echo(128), 58)),
                                         answered(v4(udp(7), 17)), answered(v6(udp(7), 17))};
    test::TempDir dir;
    const auto pcap = dir.path() / "echo.pcap";
    test::write_pcap(pcap, replies);
    // Each packet prints one row of seven columns, in the order of the -e options, with a column
    // left empty where the packet lacks the field. "1,0,1,,,," is thus a good IP checksum, ICMP
    // type 0 (echo reply) and a good ICMP checksum. IPv6 has no header checksum, so its rows start
    // with an empty column.
    const std::string out = test::run_tool(
        {"tshark", "-n", "-r", pcap.string(), "-o", "ip.check_checksum:TRUE", "-o", "udp.check_checksum:TRUE", "-T",
         "fields", "-E", "occurrence=f", "-E", "separator=,", "-e", "ip.checksum.status", "-e", "icmp.type", "-e",
         "icmp.checksum.status", "-e", "icmpv6.type", "-e", "icmpv6.checksum.status", "-e", "udp.srcport", "-e",
         "udp.checksum.status"});
    // Checksum status 1 is tshark's "Good".
    const std::vector<std::string> expected = {"1,0,1,,,,", ",,,129,1,,", "1,,,,,7,1", ",,,,,7,1"};
    std::vector<std::string> lines;
    std::string line;
    // A row is stored when its newline arrives, so the final newline adds no empty row.
    for (char ch : out) {
        if (ch == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += ch;
        }
    }
    EXPECT_EQ(lines, expected) << out;
}

}  // namespace
}  // namespace corvane
