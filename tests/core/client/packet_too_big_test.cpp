// The size check of outbound tun packets: which packets go to the server, which are answered locally
// with an ICMP reply, which are dropped; and the replies as tshark decodes them.

#include "core/corvane/client/packet_too_big.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/core/protocol/ip_packet_fixture.hpp"
#include "tests/support/peer_process.hpp"
#include "tests/support/temp_dir.hpp"

using namespace corvane;
using namespace corvane::ClientProto;
using namespace corvane::test;

namespace {

// An IPv4 packet of `size` bytes with the given fragment flags (only its header and the first bytes of
// its payload are ever looked at, and quoted in a reply).
Packet v4_packet(std::size_t size, std::uint16_t flags_fragment)
{
    V4 v;
    v.flags_fragment = flags_fragment;
    return ipv4(v, Packet(size - 20, 7));
}

Packet v6_packet(std::size_t size)
{
    return ipv6(V6{}, Packet(size - 40, 7));
}

struct Outcome {
    OutboundVerdict verdict;
    Packet bytes;
};

Outcome check(const Packet& p, std::uint32_t mssfix, std::size_t headroom = 128)
{
    BufferAllocated buf(p.size() + headroom + 64);
    buf.init_headroom(headroom);
    buf.write(p.data(), p.size());
    const OutboundVerdict v = answer_if_too_big(buf, mssfix);
    return {v, Packet(buf.c_data(), buf.c_data() + buf.size())};
}

const char* verdict_name(OutboundVerdict v)
{
    switch (v) {
    case OutboundVerdict::Send: return "Send";
    case OutboundVerdict::Reply: return "Reply";
    case OutboundVerdict::Drop: return "Drop";
    }
    return "?";
}

}  // namespace

TEST(PacketTooBig, DecisionTable)
{
    Packet odd_version = v4_packet(1500, 0x4000);
    odd_version[0] = 0x55;
    struct Case {
        const char* name;
        Packet packet;
        std::uint32_t mssfix;
        std::size_t headroom;
        OutboundVerdict verdict;
        int icmp_type;  // of the reply: 3 (ICMPv4) or 2 (ICMPv6); -1 none
        std::uint32_t mtu;
    };
    using V = OutboundVerdict;
    const Case cases[] = {
        {"IPv4 DF clear, oversized: fragmented on the way", v4_packet(1500, 0x0000), 1360, 128, V::Send, -1, 0},
        {"IPv4 DF set, oversized", v4_packet(1500, 0x4000), 1360, 128, V::Reply, 3, 1400},
        {"IPv4 DF set, exactly mssfix + 40", v4_packet(1400, 0x4000), 1360, 128, V::Send, -1, 0},
        {"IPv4 DF set, one byte more", v4_packet(1401, 0x4000), 1360, 128, V::Reply, 3, 1400},
        {"IPv4 DF clear, more fragments flag set", v4_packet(1500, 0x2000), 1360, 128, V::Send, -1, 0},
        {"IPv6, oversized", v6_packet(1500), 1360, 128, V::Reply, 2, 1400},
        {"IPv6, fits", v6_packet(1400), 1360, 128, V::Send, -1, 0},
        {"mssfix 0: no bound", v4_packet(9000, 0x4000), 0, 128, V::Send, -1, 0},
        {"MTU capped at 65535", v4_packet(70000, 0x4000), 65500, 128, V::Reply, 3, 65535},
        {"neither IPv4 nor IPv6: dropped", odd_version, 1360, 128, V::Drop, -1, 0},
        {"no headroom for the reply: dropped", v4_packet(1500, 0x4000), 1360, 0, V::Drop, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = check(c.packet, c.mssfix, c.headroom);
        EXPECT_STREQ(verdict_name(o.verdict), verdict_name(c.verdict));
        if (c.verdict != V::Reply) {
            EXPECT_EQ(o.bytes, c.packet);  // untouched
            continue;
        }
        if (c.icmp_type == 3) {
            ASSERT_EQ(o.bytes.size(), 56u);
            EXPECT_EQ(o.bytes[9], 1);  // ICMP
            EXPECT_EQ(o.bytes[20], 3);
            EXPECT_EQ(o.bytes[21], 4);
            EXPECT_EQ(get16(o.bytes, 26), c.mtu);
        } else {
            ASSERT_GE(o.bytes.size(), 48u);
            EXPECT_EQ(o.bytes[6], 58);  // ICMPv6
            EXPECT_EQ(o.bytes[40], 2);
            EXPECT_EQ(get16(o.bytes, 46), c.mtu);
        }
    }
}

// The replies the check makes decode in tshark with valid IP and ICMP checksums.
TEST(PacketTooBig, TsharkDecodesTheReplies)
{
    const std::vector<Packet> replies = {
        check(v4_packet(1500, 0x4000), 1360).bytes,
        check(v6_packet(1500), 1240).bytes,
    };
    TempDir dir;
    const auto pcap = dir.path() / "too_big.pcap";
    write_pcap(pcap, replies);
    const std::string out = run_tool({"tshark", "-n", "-r", pcap.string(), "-o", "ip.check_checksum:TRUE", "-T",
                                      "fields", "-E", "occurrence=f", "-E", "separator=,", "-e",
                                      "ip.checksum.status", "-e", "icmp.checksum.status", "-e", "icmp.type", "-e",
                                      "icmp.code", "-e", "icmp.mtu", "-e", "icmpv6.checksum.status", "-e",
                                      "icmpv6.type", "-e", "icmpv6.mtu"});
    std::istringstream lines(out);
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);)
        got.push_back(line);
    // Checksum status 1 is tshark's "Good".
    EXPECT_EQ(got, (std::vector<std::string>{"1,1,3,4,1400,,,", ",,,,,1,2,1280"})) << out;
}
