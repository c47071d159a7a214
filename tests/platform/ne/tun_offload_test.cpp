// Cutting the large TCP segments a TUN device with offload hands over into the packets they stand for,
// and joining consecutive packets of one stream into one such segment: headers, sequence numbers, flags
// and checksums (checked here with a plain RFC 1071 sum), and the round trip of a joined run.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "platform/ne/tun_offload.hpp"

namespace platform::ne::offload {
namespace {

using Bytes = std::vector<std::uint8_t>;

// RFC 1071, one 16-bit word at a time.
std::uint16_t rfc1071(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0)
{
    for (std::size_t i = 0; i + 1 < n; i += 2)
        sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
    if (n % 2)
        sum += static_cast<std::uint32_t>(p[n - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

std::uint32_t be32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 | p[2] << 8 | p[3];
}

// Whether the IP header (IPv4) and the TCP checksum of `p` hold.
void expect_checksums(const Bytes& p)
{
    const bool v6 = (p[0] >> 4) == 6;
    const std::size_t ip = v6 ? 40 : static_cast<std::size_t>(p[0] & 15) * 4;
    if (!v6) {
        EXPECT_EQ(rfc1071(p.data(), ip), 0xffff) << "IPv4 header checksum";
    }
    const std::size_t tcp_len = p.size() - ip;
    std::uint32_t pseudo = 6 + static_cast<std::uint32_t>(tcp_len);
    pseudo += v6 ? rfc1071(p.data() + 8, 32) : rfc1071(p.data() + 12, 8);
    EXPECT_EQ(rfc1071(p.data() + ip, tcp_len, pseudo), 0xffff) << "TCP checksum";
}

struct Segment {
    bool v6 = false;
    std::uint16_t id = 0x1000;
    std::uint32_t seq = 0xfffff000;  // wraps within a few segments
    std::uint32_t ack = 77;
    std::uint8_t flags = 0x10;       // ACK
    std::uint16_t window = 500;
    std::size_t payload = 1000;
    std::uint8_t fill = 0;
    std::uint16_t sport = 40000;
};

// A TCP packet over IPv4 (20-byte header, DF) or IPv6, with a timestamp option and valid checksums.
Bytes tcp_packet(const Segment& s)
{
    const std::size_t ip = s.v6 ? 40 : 20;
    const std::size_t tcp = 32;
    Bytes p(ip + tcp + s.payload, 0);
    if (s.v6) {
        p[0] = 0x60;
        p[4] = static_cast<std::uint8_t>((tcp + s.payload) >> 8);
        p[5] = static_cast<std::uint8_t>(tcp + s.payload);
        p[6] = 6;
        p[7] = 64;
        p[8] = 0xfd;
        p[23] = 2;
        p[24] = 0xfd;
        p[39] = 1;
    } else {
        p[0] = 0x45;
        p[2] = static_cast<std::uint8_t>(p.size() >> 8);
        p[3] = static_cast<std::uint8_t>(p.size());
        p[4] = static_cast<std::uint8_t>(s.id >> 8);
        p[5] = static_cast<std::uint8_t>(s.id);
        p[6] = 0x40;
        p[8] = 64;
        p[9] = 6;
        const std::uint8_t src[] = {10, 8, 0, 2}, dst[] = {10, 8, 0, 1};
        std::copy(src, src + 4, p.begin() + 12);
        std::copy(dst, dst + 4, p.begin() + 16);
        const std::uint16_t c = static_cast<std::uint16_t>(~rfc1071(p.data(), 20));
        p[10] = static_cast<std::uint8_t>(c >> 8);
        p[11] = static_cast<std::uint8_t>(c);
    }
    std::uint8_t* t = p.data() + ip;
    t[0] = static_cast<std::uint8_t>(s.sport >> 8);
    t[1] = static_cast<std::uint8_t>(s.sport);
    t[2] = 0x14;
    t[3] = 0x51;
    for (int i = 0; i < 4; ++i) {
        t[4 + i] = static_cast<std::uint8_t>(s.seq >> (24 - 8 * i));
        t[8 + i] = static_cast<std::uint8_t>(s.ack >> (24 - 8 * i));
    }
    t[12] = static_cast<std::uint8_t>((tcp / 4) << 4);
    t[13] = s.flags;
    t[14] = static_cast<std::uint8_t>(s.window >> 8);
    t[15] = static_cast<std::uint8_t>(s.window);
    const std::uint8_t ts[] = {1, 1, 8, 10, 0, 0, 0, 9, 0, 0, 0, 7};
    std::copy(ts, ts + sizeof ts, t + 20);
    for (std::size_t i = 0; i < s.payload; ++i)
        t[tcp + i] = static_cast<std::uint8_t>(s.fill + i * 13);
    std::uint32_t pseudo = 6 + static_cast<std::uint32_t>(tcp + s.payload);
    pseudo += s.v6 ? rfc1071(p.data() + 8, 32) : rfc1071(p.data() + 12, 8);
    const std::uint16_t c = static_cast<std::uint16_t>(~rfc1071(t, tcp + s.payload, pseudo));
    t[16] = static_cast<std::uint8_t>(c >> 8);
    t[17] = static_cast<std::uint8_t>(c);
    return p;
}

// The consecutive segments of one stream: `count` of `size` bytes each, the last pushing.
std::vector<Bytes> stream(bool v6, std::size_t count, std::size_t size)
{
    std::vector<Bytes> out;
    Segment s;
    s.v6 = v6;
    s.payload = size;
    for (std::size_t k = 0; k < count; ++k) {
        s.flags = k + 1 == count ? 0x18 : 0x10;
        s.fill = static_cast<std::uint8_t>(k * 31);
        out.push_back(tcp_packet(s));
        s.seq += static_cast<std::uint32_t>(size);
        ++s.id;
    }
    return out;
}

std::vector<Bytes> split(const VnetHeader& h, const Bytes& packet)
{
    Bytes read(kVnetHeaderSize);
    writeHeader(h, read.data());
    read.insert(read.end(), packet.begin(), packet.end());
    std::vector<Bytes> out;
    const bool ok = splitRead(read.data(), read.size(), [&](const std::uint8_t* p, std::size_t n) {
        out.emplace_back(p, p + n);
    });
    EXPECT_TRUE(ok);
    return out;
}

// A run of one stream joins into one large segment that the device's side cuts back into the very
// packets that were joined: both families, a shorter last segment, the sequence wrapping.
TEST(TunOffload, AJoinedRunCutsBackIntoTheSamePackets)
{
    for (const bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        std::vector<Bytes> run = stream(v6, 5, 1000);
        Segment tail;
        tail.v6 = v6;
        tail.payload = 300;
        tail.seq = 0xfffff000 + 5000;
        tail.id = 0x1005;
        tail.flags = 0x18;
        run.back() = [&] {  // the fifth no longer pushes: the tail does
            Segment s;
            s.v6 = v6;
            s.seq = 0xfffff000 + 4000;
            s.id = 0x1004;
            s.fill = 4 * 31;
            return tcp_packet(s);
        }();
        run.push_back(tcp_packet(tail));
        std::vector<std::span<const std::uint8_t>> spans(run.begin(), run.end());
        Bytes frame;
        VnetHeader h;
        ASSERT_EQ(joinRun(spans, 0, frame, h), run.size());
        EXPECT_EQ(h.gsoType, v6 ? kGsoTcpV6 : kGsoTcpV4);
        EXPECT_EQ(h.segmentSize, 1000);
        EXPECT_EQ(h.headerLength, (v6 ? 40 : 20) + 32);
        EXPECT_EQ(h.flags, kNeedsChecksum);
        EXPECT_EQ(frame.size(), (v6 ? 40u : 20u) + 32u + 5300u);
        EXPECT_EQ(split(h, frame), run);
    }
}

TEST(TunOffload, ALargeSegmentIsCutWithItsOwnHeadersAndChecksums)
{
    Segment s;
    s.payload = 2500;
    s.flags = 0x19;  // ACK, PSH, FIN: only the last packet keeps push and fin
    const Bytes big = tcp_packet(s);
    VnetHeader h;
    h.flags = kNeedsChecksum;
    h.gsoType = kGsoTcpV4;
    h.segmentSize = 1000;
    h.headerLength = 52;
    h.checksumStart = 20;
    h.checksumOffset = 16;
    const std::vector<Bytes> out = split(h, big);
    ASSERT_EQ(out.size(), 3u);
    const std::size_t sizes[] = {1000, 1000, 500};
    for (std::size_t k = 0; k < out.size(); ++k) {
        SCOPED_TRACE(k);
        const Bytes& p = out[k];
        ASSERT_EQ(p.size(), 52 + sizes[k]);
        EXPECT_EQ(p[2] << 8 | p[3], static_cast<int>(p.size()));
        EXPECT_EQ(p[4] << 8 | p[5], 0x1000 + static_cast<int>(k));
        EXPECT_EQ(be32(p.data() + 24), s.seq + static_cast<std::uint32_t>(1000 * k));
        EXPECT_EQ(p[33], k == 2 ? 0x19 : 0x10);
        EXPECT_TRUE(std::equal(p.begin() + 52, p.end(), big.begin() + 52 + static_cast<std::ptrdiff_t>(1000 * k)));
        expect_checksums(p);
    }
}

TEST(TunOffload, APacketWithAPartialChecksumIsCompleted)
{
    Segment s;
    s.payload = 77;  // odd: the last byte is summed alone
    Bytes p = tcp_packet(s);
    const Bytes sent = p;
    // The pseudo-header's sum where the checksum goes.
    std::uint32_t pseudo = 6 + static_cast<std::uint32_t>(p.size() - 20);
    const std::uint16_t partial = rfc1071(p.data() + 12, 8, pseudo);
    p[36] = static_cast<std::uint8_t>(partial >> 8);
    p[37] = static_cast<std::uint8_t>(partial);
    VnetHeader h;
    h.flags = kNeedsChecksum;
    h.checksumStart = 20;
    h.checksumOffset = 16;
    EXPECT_EQ(split(h, p), std::vector<Bytes>{sent});
}

TEST(TunOffload, MalformedReadsAreRefused)
{
    const Bytes tcp = tcp_packet(Segment{});
    Bytes udp = tcp;
    udp[9] = 17;
    Bytes short_ip = tcp;
    short_ip[2] = 0;
    short_ip[3] = 10;  // total length below the headers
    struct Case {
        const char* name;
        std::uint8_t gso;
        std::uint16_t segment;
        std::uint16_t checksum_start;
        Bytes packet;
    };
    const Case cases[] = {
        {"UDP in a TCP segment", kGsoTcpV4, 500, 20, udp},
        {"no segment size", kGsoTcpV4, 0, 20, tcp},
        {"more packets than a large segment holds", kGsoTcpV4, 4, 20, tcp_packet([] {
             Segment s;
             s.payload = 4000;
             return s;
         }())},
        {"headers longer than the packet", kGsoTcpV4, 500, 20, short_ip},
        {"unknown kind of segment", 3, 500, 20, tcp},
        {"checksum beyond the packet", kGsoNone, 0, 2000, tcp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VnetHeader h;
        h.flags = kNeedsChecksum;
        h.gsoType = c.gso;
        h.segmentSize = c.segment;
        h.checksumStart = c.checksum_start;
        h.checksumOffset = 16;
        Bytes read(kVnetHeaderSize);
        writeHeader(h, read.data());
        read.insert(read.end(), c.packet.begin(), c.packet.end());
        int emitted = 0;
        EXPECT_FALSE(splitRead(read.data(), read.size(), [&](const std::uint8_t*, std::size_t) { ++emitted; }));
        EXPECT_EQ(emitted, 0);
    }
    std::uint8_t tiny[4] = {};
    EXPECT_FALSE(splitRead(tiny, sizeof tiny, [](const std::uint8_t*, std::size_t) {}));
}

// Only what the stack would have sent as one large segment joins: the same stream, contiguous, plain
// acknowledged segments of one size (the last may be shorter or push).
TEST(TunOffload, OnlyContinuingSegmentsOfOneStreamJoin)
{
    const std::vector<Bytes> base = stream(false, 3, 1000);
    struct Case {
        const char* name;
        std::size_t changed;  // which packet of the three is changed
        std::function<void(Bytes&)> change;
        std::size_t joined;   // packets in the first write
    };
    const Case cases[] = {
        {"as they are", 0, [](Bytes&) {}, 3},
        {"a gap in the sequence", 1, [](Bytes& p) { p[27] ^= 1; }, 1},
        {"another port", 2, [](Bytes& p) { p[21] ^= 1; }, 2},
        {"another acknowledgement", 1, [](Bytes& p) { p[31] ^= 1; }, 1},
        {"another window", 2, [](Bytes& p) { p[35] ^= 1; }, 2},
        {"another timestamp", 1, [](Bytes& p) { p[47] ^= 1; }, 1},
        {"a push in the middle", 0, [](Bytes& p) { p[33] = 0x18; }, 1},
        {"a larger second segment", 1, [](Bytes& p) { p.resize(p.size() + 1); }, 1},
        {"a SYN", 0, [](Bytes& p) { p[33] = 0x12; }, 1},
        {"no payload", 0, [](Bytes& p) { p.resize(52); p[2] = 0; p[3] = 52; }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> run = base;
        c.change(run[c.changed]);
        if (run[c.changed].size() != base[c.changed].size() && run[c.changed].size() > 52) {
            const std::size_t n = run[c.changed].size();
            run[c.changed][2] = static_cast<std::uint8_t>(n >> 8);
            run[c.changed][3] = static_cast<std::uint8_t>(n);
        }
        std::vector<std::span<const std::uint8_t>> spans(run.begin(), run.end());
        Bytes frame;
        VnetHeader h;
        EXPECT_EQ(joinRun(spans, 0, frame, h), c.joined);
        EXPECT_EQ(frame.empty(), c.joined == 1);
        EXPECT_EQ(h.gsoType, c.joined == 1 ? kGsoNone : kGsoTcpV4);
    }
}

}  // namespace
}  // namespace platform::ne::offload
