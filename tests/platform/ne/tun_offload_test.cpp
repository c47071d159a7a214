// Cutting the large TCP segments a TUN device with offload hands over into the packets they stand for,
// and joining consecutive packets of one stream into one such segment: headers, sequence numbers, flags
// and checksums (checked here with a plain RFC 1071 sum), the round trip of a joined run, and that a
// packet whose checksum fails is never joined (the stack checks no packet of a joined segment).

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <random>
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

std::uint16_t be16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
std::uint32_t be32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 | p[2] << 8 | p[3];
}
void put16(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

constexpr std::uint8_t kRoutingHeader = 43;
constexpr std::uint8_t kDestinationOptions = 60;
// The address a routing header names as the final destination (fd00::99).
const std::uint8_t kFinalDestination[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99};

// Where TCP starts in `p`, and the pseudo-header's sum over addresses and protocol (the final
// destination when a routing header names one, as RFC 8200 section 8.1 says).
struct Layout {
    std::size_t tcp = 0;
    std::uint32_t addresses = 0;
};

Layout layout(const Bytes& p)
{
    Layout l;
    if ((p[0] >> 4) == 4) {
        l.tcp = static_cast<std::size_t>(p[0] & 15) * 4;
        l.addresses = rfc1071(p.data() + 12, 8);
        return l;
    }
    const std::uint8_t* destination = p.data() + 24;
    std::uint8_t next = p[6];
    l.tcp = 40;
    while (next != 6) {
        if (next == kRoutingHeader)
            destination = p.data() + l.tcp + 8;
        next = p[l.tcp];
        l.tcp += (static_cast<std::size_t>(p[l.tcp + 1]) + 1) * 8;
    }
    l.addresses = rfc1071(p.data() + 8, 16, rfc1071(destination, 16));
    return l;
}

// Whether the IPv4 header checksum and the TCP checksum of `p` hold.
bool checksums_hold(const Bytes& p)
{
    const Layout l = layout(p);
    if ((p[0] >> 4) == 4 && rfc1071(p.data(), l.tcp) != 0xffff)
        return false;
    const std::size_t tcp_len = p.size() - l.tcp;
    return rfc1071(p.data() + l.tcp, tcp_len, l.addresses + 6 + static_cast<std::uint32_t>(tcp_len)) == 0xffff;
}

struct Segment {
    bool v6 = false;
    std::vector<std::pair<std::uint8_t, std::size_t>> extensions;  // IPv6: kind and length (a multiple of 8)
    std::uint16_t id = 0x1000;
    std::uint32_t seq = 0xfffff000;  // wraps within a few segments
    std::uint32_t ack = 77;
    std::uint8_t flags = 0x10;       // ACK
    std::uint16_t window = 500;
    std::uint16_t urgent = 0;
    std::size_t payload = 1000;
    std::uint8_t fill = 0;
    std::uint16_t sport = 40000;
    Bytes options = {1, 1, 8, 10, 0, 0, 0, 9, 0, 0, 0, 7};  // a timestamp
};

// A TCP packet over IPv4 (20-byte header, DF) or IPv6 (with the extension headers asked for), with
// valid checksums.
Bytes tcp_packet(const Segment& s)
{
    std::size_t ext = 0;
    for (const auto& e : s.extensions)
        ext += e.second;
    const std::size_t ip = s.v6 ? 40 + ext : 20;
    const std::size_t tcp = 20 + s.options.size();
    Bytes p(ip + tcp + s.payload, 0);
    if (s.v6) {
        p[0] = 0x60;
        put16(&p[4], static_cast<std::uint32_t>(p.size() - 40));
        p[7] = 64;
        p[8] = 0xfd;
        p[23] = 2;
        p[24] = 0xfd;
        p[39] = 1;
        std::uint8_t* next = &p[6];
        std::size_t at = 40;
        for (const auto& [kind, length] : s.extensions) {
            *next = kind;
            next = &p[at];
            p[at + 1] = static_cast<std::uint8_t>(length / 8 - 1);
            if (kind == kRoutingHeader) {
                p[at + 2] = 2;  // type 2: one address, the final destination
                p[at + 3] = 1;
                std::copy(kFinalDestination, kFinalDestination + 16, p.begin() + static_cast<std::ptrdiff_t>(at + 8));
            } else {
                p[at + 2] = 1;  // PadN over the rest
                p[at + 3] = static_cast<std::uint8_t>(length - 4);
            }
            at += length;
        }
        *next = 6;
    } else {
        p[0] = 0x45;
        put16(&p[2], static_cast<std::uint32_t>(p.size()));
        put16(&p[4], s.id);
        p[6] = 0x40;
        p[8] = 64;
        p[9] = 6;
        const std::uint8_t src[] = {10, 8, 0, 2}, dst[] = {10, 8, 0, 1};
        std::copy(src, src + 4, p.begin() + 12);
        std::copy(dst, dst + 4, p.begin() + 16);
        put16(&p[10], static_cast<std::uint16_t>(~rfc1071(p.data(), 20)));
    }
    std::uint8_t* t = p.data() + ip;
    put16(t, s.sport);
    put16(t + 2, 0x1451);
    for (int i = 0; i < 4; ++i) {
        t[4 + i] = static_cast<std::uint8_t>(s.seq >> (24 - 8 * i));
        t[8 + i] = static_cast<std::uint8_t>(s.ack >> (24 - 8 * i));
    }
    t[12] = static_cast<std::uint8_t>((tcp / 4) << 4);
    t[13] = s.flags;
    put16(t + 14, s.window);
    put16(t + 18, s.urgent);
    std::copy(s.options.begin(), s.options.end(), t + 20);
    for (std::size_t i = 0; i < s.payload; ++i)
        t[tcp + i] = static_cast<std::uint8_t>(s.fill + i * 13);
    const Layout l = layout(p);
    put16(t + 16, static_cast<std::uint16_t>(~rfc1071(t, tcp + s.payload, l.addresses + 6 + static_cast<std::uint32_t>(tcp + s.payload))));
    return p;
}

// `p` as a device hands it over for cutting: the TCP checksum left partial (the pseudo-header's sum
// over the whole segment's length), and the header that says so.
Bytes device_read(Bytes p, std::uint16_t segment)
{
    const Layout l = layout(p);
    const std::size_t tcp_len = p.size() - l.tcp;
    put16(&p[l.tcp + 16], rfc1071(nullptr, 0, l.addresses + 6 + static_cast<std::uint32_t>(tcp_len)));
    VnetHeader h;
    h.flags = kNeedsChecksum;
    h.gsoType = (p[0] >> 4) == 6 ? kGsoTcpV6 : kGsoTcpV4;
    h.segmentSize = segment;
    h.headerLength = static_cast<std::uint16_t>(l.tcp + static_cast<std::size_t>(p[l.tcp + 12] >> 4) * 4);
    h.checksumStart = static_cast<std::uint16_t>(l.tcp);
    h.checksumOffset = 16;
    Bytes read(kVnetHeaderSize);
    writeHeader(h, read.data());
    read.insert(read.end(), p.begin(), p.end());
    return read;
}

std::vector<Bytes> split(Bytes read)
{
    std::vector<Bytes> out;
    const bool ok = splitRead(read.data(), read.size(), [&](const std::uint8_t* p, std::size_t n) {
        out.emplace_back(p, p + n);
    });
    EXPECT_TRUE(ok);
    return out;
}

// A joined frame as the device would read it back: its header, then its bytes.
std::vector<Bytes> cut_frame(const VnetHeader& h, std::span<const std::uint8_t> frame)
{
    Bytes read(kVnetHeaderSize);
    writeHeader(h, read.data());
    read.insert(read.end(), frame.begin(), frame.end());
    return split(std::move(read));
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

// The frames joinRun makes of `packets`, each with the packets it carries.
struct Frame {
    VnetHeader header;
    Bytes bytes;  // empty: the packet goes alone
    std::size_t first = 0;
    std::size_t count = 0;
};

std::vector<Frame> join_all(const std::vector<Bytes>& packets)
{
    const std::vector<std::span<const std::uint8_t>> spans(packets.begin(), packets.end());
    Bytes scratch(kMaxPacket);
    std::vector<Frame> frames;
    for (std::size_t i = 0; i < spans.size();) {
        Frame f;
        const JoinedRun run = joinRun(spans, i, scratch, f.header);
        f.bytes.assign(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(run.length));
        f.first = i;
        f.count = run.count;
        frames.push_back(std::move(f));
        i += run.count;
    }
    return frames;
}

// A run of one stream joins into one large segment that the device's side cuts back into the very
// packets that were joined: both families, a shorter last segment, the sequence wrapping.
TEST(TunOffload, AJoinedRunCutsBackIntoTheSamePackets)
{
    for (const bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        std::vector<Bytes> run = stream(v6, 5, 1000);
        Segment fifth;  // no longer pushes: the tail does
        fifth.v6 = v6;
        fifth.seq = 0xfffff000 + 4000;
        fifth.id = 0x1004;
        fifth.fill = 4 * 31;
        run.back() = tcp_packet(fifth);
        Segment tail;
        tail.v6 = v6;
        tail.payload = 300;
        tail.seq = 0xfffff000 + 5000;
        tail.id = 0x1005;
        tail.flags = 0x18;
        run.push_back(tcp_packet(tail));
        const std::vector<Frame> frames = join_all(run);
        ASSERT_EQ(frames.size(), 1u);
        const VnetHeader& h = frames[0].header;
        EXPECT_EQ(frames[0].count, run.size());
        EXPECT_EQ(h.gsoType, v6 ? kGsoTcpV6 : kGsoTcpV4);
        EXPECT_EQ(h.segmentSize, 1000);
        EXPECT_EQ(h.headerLength, (v6 ? 40 : 20) + 32);
        EXPECT_EQ(h.flags, kNeedsChecksum);
        EXPECT_EQ(frames[0].bytes.size(), (v6 ? 40u : 20u) + 32u + 5300u);
        EXPECT_EQ(cut_frame(h, frames[0].bytes), run);
    }
}

TEST(TunOffload, ALargeSegmentIsCutWithItsOwnHeadersAndChecksums)
{
    Segment s;
    s.payload = 2500;
    s.flags = 0x19 | 0x80;  // ACK, PSH, FIN, CWR: only the last packet keeps push and fin, the first cwr
    const Bytes big = tcp_packet(s);
    const std::vector<Bytes> out = split(device_read(big, 1000));
    ASSERT_EQ(out.size(), 3u);
    const std::size_t sizes[] = {1000, 1000, 500};
    const std::uint8_t flags[] = {0x90, 0x10, 0x19};
    for (std::size_t k = 0; k < out.size(); ++k) {
        SCOPED_TRACE(k);
        const Bytes& p = out[k];
        ASSERT_EQ(p.size(), 52 + sizes[k]);
        EXPECT_EQ(be16(p.data() + 2), p.size());
        EXPECT_EQ(be16(p.data() + 4), 0x1000 + k);
        EXPECT_EQ(be32(p.data() + 24), s.seq + static_cast<std::uint32_t>(1000 * k));
        EXPECT_EQ(p[33], flags[k]);
        EXPECT_TRUE(std::equal(p.begin() + 52, p.end(), big.begin() + 52 + static_cast<std::ptrdiff_t>(1000 * k)));
        EXPECT_TRUE(checksums_hold(p));
    }
}

// The kernel makes large segments at any segment size (the MSS goes down to 48 bytes, and a path
// may ask for less): every one is cut, however many packets it stands for, into packets that each
// hold their own checksums and bytes.
TEST(TunOffload, SegmentsOfUpTo64KiBAreCutAtEverySegmentSize)
{
    std::mt19937 random(68);
    std::vector<std::size_t> sizes;
    for (std::size_t size = 1; size <= 1500; size += size < 64 ? 1 : 7)
        sizes.push_back(size);
    sizes.push_back(1500);
    for (const bool v6 : {false, true}) {
        for (const std::size_t size : sizes) {
            Segment s;
            s.v6 = v6;
            s.fill = static_cast<std::uint8_t>(size);
            const std::size_t headers = (v6 ? 40 : 20) + 32;
            // The whole 64 KiB at the smallest sizes (65,483 packets at one byte), any length above.
            s.payload = size <= 2 || size == 1500 ? kMaxPacket - headers
                                                  : std::uniform_int_distribution<std::size_t>(1, kMaxPacket - headers)(random);
            const Bytes big = tcp_packet(s);
            const std::vector<Bytes> out = split(device_read(big, static_cast<std::uint16_t>(size)));
            SCOPED_TRACE(::testing::Message() << (v6 ? "IPv6" : "IPv4") << " segment " << size << ", payload " << s.payload);
            ASSERT_EQ(out.size(), (s.payload + size - 1) / size);
            std::size_t from = 0;
            bool all_hold = true;
            for (std::size_t k = 0; k < out.size(); ++k) {
                const Bytes& p = out[k];
                const std::size_t chunk = std::min(size, s.payload - from);
                ASSERT_EQ(p.size(), headers + chunk) << k;
                ASSERT_EQ(be32(p.data() + (v6 ? 44 : 24)), s.seq + static_cast<std::uint32_t>(from)) << k;
                ASSERT_TRUE(std::equal(p.begin() + static_cast<std::ptrdiff_t>(headers), p.end(),
                                       big.begin() + static_cast<std::ptrdiff_t>(headers + from)))
                    << k;
                all_hold = all_hold && checksums_hold(p);
                from += chunk;
            }
            EXPECT_TRUE(all_hold);
        }
    }
}

// IPv6 extension headers that a socket may send with (hop-by-hop, destination options, a routing
// header) go into every packet; the payload length counts them, the TCP checksum covers the TCP part
// only, and with a routing header its pseudo-header keeps the final destination the stack summed.
TEST(TunOffload, IPv6ExtensionHeadersAreCarriedIntoEveryPacket)
{
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint8_t, std::size_t>> extensions;
    };
    const Case cases[] = {
        {"destination options", {{kDestinationOptions, 8}}},
        {"hop-by-hop, then long destination options", {{0, 8}, {kDestinationOptions, 64}}},
        {"routing header to a final destination", {{kRoutingHeader, 24}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Segment s;
        s.v6 = true;
        s.extensions = c.extensions;
        s.payload = 3000;
        const Bytes big = tcp_packet(s);
        const std::size_t ip = layout(big).tcp;
        const std::vector<Bytes> out = split(device_read(big, 1200));
        ASSERT_EQ(out.size(), 3u);
        for (std::size_t k = 0; k < out.size(); ++k) {
            const Bytes& p = out[k];
            EXPECT_EQ(be16(p.data() + 4), p.size() - 40) << k;
            EXPECT_TRUE(std::equal(p.begin() + 6, p.begin() + static_cast<std::ptrdiff_t>(ip), big.begin() + 6)) << k;
            EXPECT_TRUE(checksums_hold(p)) << k;
        }
    }
}

TEST(TunOffload, APacketWithAPartialChecksumIsCompleted)
{
    Segment s;
    s.payload = 77;  // odd: the last byte is summed alone
    const Bytes sent = tcp_packet(s);
    Bytes read = device_read(sent, 0);
    VnetHeader h = readHeader(read.data());
    h.gsoType = kGsoNone;
    writeHeader(h, read.data());
    EXPECT_EQ(split(read), std::vector<Bytes>{sent});
}

TEST(TunOffload, MalformedReadsAreRefused)
{
    const Bytes tcp = tcp_packet(Segment{});
    Segment fragmented;
    fragmented.v6 = true;
    fragmented.extensions = {{44, 8}};  // a fragment header: never in a large segment
    struct Case {
        const char* name;
        Bytes read;
        std::function<void(VnetHeader&, Bytes&)> change;
    };
    const Case cases[] = {
        {"UDP in a TCP segment", device_read(tcp, 500), [](VnetHeader&, Bytes& p) { p[9] = 17; }},
        {"no segment size", device_read(tcp, 500), [](VnetHeader& h, Bytes&) { h.segmentSize = 0; }},
        {"headers longer than the packet", device_read(tcp, 500), [](VnetHeader&, Bytes& p) { put16(&p[2], 10); }},
        {"unknown kind of segment", device_read(tcp, 500), [](VnetHeader& h, Bytes&) { h.gsoType = 3; }},
        {"IPv6 kind for an IPv4 packet", device_read(tcp, 500), [](VnetHeader& h, Bytes&) { h.gsoType = kGsoTcpV6; }},
        {"no partial checksum", device_read(tcp, 500), [](VnetHeader& h, Bytes&) { h.flags = 0; }},
        {"partial checksum elsewhere", device_read(tcp, 500), [](VnetHeader& h, Bytes&) { h.checksumStart = 22; }},
        {"IPv6 fragment", device_read(tcp_packet(fragmented), 500), [](VnetHeader&, Bytes&) {}},
        {"checksum beyond the packet", device_read(tcp, 500),
         [](VnetHeader& h, Bytes&) {
             h.gsoType = kGsoNone;
             h.checksumStart = 2000;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes read = c.read;
        VnetHeader h = readHeader(read.data());
        Bytes packet(read.begin() + kVnetHeaderSize, read.end());
        c.change(h, packet);
        writeHeader(h, read.data());
        std::copy(packet.begin(), packet.end(), read.begin() + kVnetHeaderSize);
        int emitted = 0;
        EXPECT_FALSE(splitRead(read.data(), read.size(), [&](const std::uint8_t*, std::size_t) { ++emitted; }));
        EXPECT_EQ(emitted, 0);
        EXPECT_NE(describeRead(read.data(), read.size()).find("segment size"), std::string::npos);
    }
    std::uint8_t tiny[4] = {};
    EXPECT_FALSE(splitRead(tiny, sizeof tiny, [](const std::uint8_t*, std::size_t) {}));
}

// Sets the checksums of a packet the test changed, so that only the change itself can keep it apart.
void fix_checksums(Bytes& p)
{
    const Layout l = layout(p);
    if ((p[0] >> 4) == 4) {
        put16(&p[2], static_cast<std::uint32_t>(p.size()));
        put16(&p[10], 0);
        put16(&p[10], static_cast<std::uint16_t>(~rfc1071(p.data(), l.tcp)));
    } else {
        put16(&p[4], static_cast<std::uint32_t>(p.size() - 40));
    }
    const std::size_t tcp_len = p.size() - l.tcp;
    put16(&p[l.tcp + 16], 0);
    put16(&p[l.tcp + 16], static_cast<std::uint16_t>(~rfc1071(p.data() + l.tcp, tcp_len, l.addresses + 6 + static_cast<std::uint32_t>(tcp_len))));
}

// Only what the stack would have sent as one large segment joins: the same stream, contiguous, plain
// acknowledged segments of one size (the last may be shorter or push), numbered one after another.
TEST(TunOffload, OnlyContinuingSegmentsOfOneStreamJoin)
{
    const std::vector<Bytes> base = stream(false, 3, 1000);
    constexpr std::size_t kEvery = 3;
    struct Case {
        const char* name;
        std::size_t changed;  // which packet of the three is changed, or kEvery
        std::function<void(Bytes&)> change;
        std::size_t joined;   // packets in the first write
    };
    const Case cases[] = {
        {"as they are", 0, [](Bytes&) {}, 3},
        {"a gap in the sequence", 1, [](Bytes& p) { p[27] ^= 1; }, 1},
        {"another port", 2, [](Bytes& p) { p[21] ^= 1; }, 2},
        {"another acknowledgement", 1, [](Bytes& p) { p[31] ^= 1; }, 1},
        {"another window", 2, [](Bytes& p) { p[35] ^= 1; }, 2},
        {"another urgent pointer", 1, [](Bytes& p) { p[39] ^= 1; }, 1},
        {"another timestamp", 1, [](Bytes& p) { p[47] ^= 1; }, 1},
        {"an identification out of turn", 2, [](Bytes& p) { p[5] ^= 4; }, 2},
        {"a push in the middle", 0, [](Bytes& p) { p[33] = 0x18; }, 1},
        {"a larger second segment", 1, [](Bytes& p) { p.push_back(0); }, 1},
        {"a SYN", 0, [](Bytes& p) { p[33] = 0x12; }, 1},
        {"no payload", 0, [](Bytes& p) { p.resize(52); }, 1},
        {"the reserved IPv4 flag on every packet", kEvery, [](Bytes& p) { p[6] |= 0x80; }, 1},
        {"the reserved IPv4 flag alone on every packet", kEvery, [](Bytes& p) { p[6] = 0x80; }, 1},
        {"no IPv4 flag on any packet", kEvery, [](Bytes& p) { p[6] = 0; }, 3},
        {"don't-fragment on the first packet only", 0, [](Bytes& p) { p[6] = 0; }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> run = base;
        for (std::size_t i = 0; i < run.size(); ++i) {
            if (c.changed == i || c.changed == kEvery) {
                c.change(run[i]);
                fix_checksums(run[i]);
            }
        }
        const std::vector<Frame> frames = join_all(run);
        EXPECT_EQ(frames[0].count, c.joined);
        EXPECT_EQ(frames[0].bytes.empty(), c.joined == 1);
        EXPECT_EQ(frames[0].header.gsoType, c.joined == 1 ? kGsoNone : kGsoTcpV4);
    }
}

// A damaged packet (its payload, its TCP checksum or its IPv4 header changed after the checksums were
// taken) ends the run before it and goes alone, as it came and with no checksum left to the device, so
// that the receiving stack drops and counts it; the packets around it still join where they can.
TEST(TunOffload, ADamagedPacketIsNeverJoinedAndGoesAloneAsItCame)
{
    struct Damage {
        const char* name;
        bool v6;
        std::function<void(Bytes&)> change;
    };
    const Damage damages[] = {
        {"IPv4 payload byte", false, [](Bytes& p) { p[500] ^= 0x20; }},
        {"IPv4 TCP checksum", false, [](Bytes& p) { p[37] ^= 1; }},
        {"IPv4 header checksum", false, [](Bytes& p) { p[11] ^= 1; }},
        {"IPv6 payload byte", true, [](Bytes& p) { p[600] ^= 0x20; }},
        {"IPv6 TCP checksum", true, [](Bytes& p) { p[57] ^= 1; }},
    };
    for (const Damage& d : damages) {
        for (std::size_t at = 0; at < 4; ++at) {
            SCOPED_TRACE(::testing::Message() << d.name << " in packet " << at);
            std::vector<Bytes> run = stream(d.v6, 4, 1000);
            d.change(run[at]);
            const std::vector<Frame> frames = join_all(run);
            std::vector<Bytes> through;
            for (const Frame& f : frames) {
                const bool damaged = at >= f.first && at < f.first + f.count;
                if (f.bytes.empty()) {
                    EXPECT_EQ(f.header.flags, 0);
                    EXPECT_EQ(f.header.gsoType, kGsoNone);
                    through.push_back(run[f.first]);
                } else {
                    EXPECT_FALSE(damaged) << "joined from packet " << f.first;
                    for (const Bytes& p : cut_frame(f.header, f.bytes))
                        through.push_back(p);
                }
            }
            EXPECT_EQ(through, run);
            // The undamaged packets on either side of it still join where two are left: at the ends,
            // the other three join; in the middle, one of them is alone.
            EXPECT_EQ(frames.size(), at == 0 || at == 3 ? 2u : 3u);
        }
    }
}

// What a write batch reports: the packets (and their bytes) of the frames that went, not all or none.
TEST(TunOffload, AWriteCountsThePacketsOfTheFramesThatWent)
{
    std::vector<Bytes> packets = stream(false, 3, 1000);  // one joined frame
    Segment other;
    other.sport = 1;
    other.payload = 10;
    packets.push_back(tcp_packet(other));  // a frame of its own
    const std::vector<std::span<const std::uint8_t>> spans(packets.begin(), packets.end());
    std::vector<std::uint8_t> frame;
    int call = 0;
    const WriteCount written = writeJoined(spans, frame, [&](const iovec*, std::size_t) { return ++call == 2; });
    EXPECT_EQ(call, 2);
    EXPECT_EQ(written.packets, 1u);
    EXPECT_EQ(written.bytes, packets[3].size());
}

// A seeded walk over what a tunnel may hand its flow to write: IPv4 and IPv6 TCP packets of a few
// streams, with and without options and extension headers, flags, gaps, identifications out of turn,
// shorter segments and damaged checksums. Whatever joins cuts back into exactly the packets joined, no
// joined frame holds a damaged packet, and every packet that goes alone goes as it came.
TEST(TunOffload, JoiningNeverCrossesADamagedPacketAndCutsBackToWhatItJoined)
{
    std::mt19937 random(6801);
    const auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(random) < percent; };
    std::size_t joined_frames = 0, joined_packets = 0, damaged_total = 0;
    for (int round = 0; round < 300; ++round) {
        std::vector<Bytes> packets;
        std::vector<bool> damaged;
        Segment streams[3];
        for (int k = 0; k < 3; ++k) {
            Segment& s = streams[k];
            s.v6 = chance(50);
            s.sport = static_cast<std::uint16_t>(40000 + k);
            s.seq = random();
            s.id = static_cast<std::uint16_t>(random());
            s.payload = std::uniform_int_distribution<std::size_t>(1, 1448)(random);
            if (chance(30))
                s.options.clear();
            if (s.v6 && chance(15))
                s.extensions = {{kDestinationOptions, 8}};
        }
        const int count = std::uniform_int_distribution<int>(1, 80)(random);
        int k = 0;
        for (int i = 0; i < count; ++i) {
            if (chance(10))
                k = std::uniform_int_distribution<int>(0, 2)(random);
            Segment s = streams[k];
            s.fill = static_cast<std::uint8_t>(random());
            s.flags = chance(85) ? 0x10 : std::array<std::uint8_t, 5>{0x18, 0x11, 0x12, 0x14, 0x90}[random() % 5];
            if (chance(8))
                s.payload = std::uniform_int_distribution<std::size_t>(0, s.payload)(random);
            if (chance(3))
                s.seq += 1;  // a gap
            if (chance(3))
                s.id = static_cast<std::uint16_t>(s.id + 2);
            Bytes p = tcp_packet(s);
            const bool damage = chance(7);
            if (damage) {
                const std::size_t at = std::uniform_int_distribution<std::size_t>(s.v6 ? 8 : 0, p.size() - 1)(random);
                p[at] ^= static_cast<std::uint8_t>(1u << (random() % 8));
            }
            damaged_total += damage;
            packets.push_back(std::move(p));
            damaged.push_back(damage);
            streams[k].seq = s.seq + static_cast<std::uint32_t>(s.payload);
            streams[k].id = static_cast<std::uint16_t>(s.id + 1);
        }
        SCOPED_TRACE(round);
        std::vector<Bytes> through;
        for (const Frame& f : join_all(packets)) {
            if (f.bytes.empty()) {
                ASSERT_EQ(f.count, 1u);
                EXPECT_EQ(f.header.flags, 0);
                through.push_back(packets[f.first]);
                continue;
            }
            ++joined_frames;
            joined_packets += f.count;
            for (std::size_t i = f.first; i < f.first + f.count; ++i)
                ASSERT_FALSE(damaged[i]) << "a damaged packet joined at " << i;
            for (const Bytes& p : cut_frame(f.header, f.bytes))
                through.push_back(p);
        }
        ASSERT_EQ(through, packets);
    }
    // The walk exercised both sides: many joins, and many damaged packets beside them.
    EXPECT_GT(joined_frames, 200u);
    EXPECT_GT(joined_packets, 1000u);
    EXPECT_GT(damaged_total, 500u);
}

}  // namespace
}  // namespace platform::ne::offload
