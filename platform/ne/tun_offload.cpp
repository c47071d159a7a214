#include "platform/ne/tun_offload.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace platform::ne::offload {

namespace {

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kAck = 0x10;
constexpr std::uint8_t kPsh = 0x08;
constexpr std::uint8_t kFin = 0x01;
constexpr std::uint8_t kCwr = 0x80;
// The IPv4 header's "don't fragment" flag, in the first byte of its flags-and-offset field.
constexpr std::uint8_t kDontFragment = 0x40;
constexpr std::size_t kTcpChecksumOffset = 16;
constexpr std::size_t kUdpChecksumOffset = 6;
// IPv6 extension headers a cut carries into every packet (hop-by-hop, routing, destination options).
constexpr std::uint8_t kHopByHop = 0;
constexpr std::uint8_t kRouting = 43;
constexpr std::uint8_t kDestinationOptions = 60;
// Segments one joined write carries at most (the stack's own limit for one large segment).
constexpr std::size_t kMaxJoined = 64;

std::uint16_t get16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
std::uint32_t get32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
void put16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v)
{
    put16(p, static_cast<std::uint16_t>(v >> 16));
    put16(p + 2, static_cast<std::uint16_t>(v));
}

// The one's-complement sum of `size` bytes as the host's words (the sum does not depend on the byte
// order but for a final swap), 32 bits at a time, not folded; with `Copy` the bytes also go to `to`, so
// that a packet is checked in the same pass that copies it.
template <bool Copy>
std::uint64_t addWords(const std::uint8_t* bytes, std::size_t size, [[maybe_unused]] std::uint8_t* to = nullptr)
{
    std::uint64_t acc = 0;
    for (; size >= 8; bytes += 8, size -= 8) {
        std::uint64_t w;
        std::memcpy(&w, bytes, 8);
        if constexpr (Copy) {
            std::memcpy(to, &w, 8);
            to += 8;
        }
        acc += (w & 0xffffffff) + (w >> 32);
    }
    if (size >= 4) {
        std::uint32_t w;
        std::memcpy(&w, bytes, 4);
        if constexpr (Copy) {
            std::memcpy(to, &w, 4);
            to += 4;
        }
        acc += w;
        bytes += 4;
        size -= 4;
    }
    if (size >= 2) {
        std::uint16_t w;
        std::memcpy(&w, bytes, 2);
        if constexpr (Copy) {
            std::memcpy(to, &w, 2);
            to += 2;
        }
        acc += w;
        bytes += 2;
        size -= 2;
    }
    if (size == 1) {
        if constexpr (Copy)
            *to = bytes[0];
        std::uint8_t last[2] = {bytes[0], 0};
        std::uint16_t w;
        std::memcpy(&w, last, 2);
        acc += w;
    }
    return acc;
}

// `acc` (from addWords) folded to 16 bits in the network's order, plus `sum`, folded again.
std::uint16_t finish(std::uint64_t acc, std::uint32_t sum)
{
    while (acc >> 16)
        acc = (acc & 0xffff) + (acc >> 16);
    std::uint32_t total = ntohs(static_cast<std::uint16_t>(acc)) + sum;
    while (total >> 16)
        total = (total & 0xffff) + (total >> 16);
    return static_cast<std::uint16_t>(total);
}

// The IP and TCP headers of a packet, when it is TCP over IPv4 (without fragmentation) or over IPv6
// (with `extensions`, behind hop-by-hop, routing and destination options headers; else directly) and
// its lengths hold.
struct TcpPacket {
    bool v6 = false;
    std::size_t ipHeader = 0;  // with the extension headers
    std::size_t tcpHeader = 0;
    std::size_t end = 0;  // the IP packet's length
    std::size_t payload() const { return end - ipHeader - tcpHeader; }
    std::size_t headers() const { return ipHeader + tcpHeader; }
};

bool parseTcp(const std::uint8_t* p, std::size_t size, TcpPacket& t, bool extensions)
{
    if (size < 1)
        return false;
    const unsigned version = p[0] >> 4;
    if (version == 4) {
        if (size < 20)
            return false;
        t.v6 = false;
        t.ipHeader = static_cast<std::size_t>(p[0] & 0x0f) * 4;
        t.end = get16(p + 2);
        // No fragment: the more-fragments flag and the offset are clear.
        if (t.ipHeader < 20 || p[9] != kTcp || (get16(p + 6) & 0x3fff) != 0)
            return false;
    } else if (version == 6) {
        if (size < 40)
            return false;
        t.v6 = true;
        t.end = 40 + static_cast<std::size_t>(get16(p + 4));
        if (t.end > size)
            return false;
        std::uint8_t next = p[6];
        std::size_t at = 40;
        // Each extension header is at least 8 bytes, so the walk ends within the packet.
        while (extensions && (next == kHopByHop || next == kRouting || next == kDestinationOptions)) {
            if (at + 8 > t.end)
                return false;
            const std::size_t length = (static_cast<std::size_t>(p[at + 1]) + 1) * 8;
            if (length > t.end - at)
                return false;
            next = p[at];
            at += length;
        }
        if (next != kTcp)
            return false;
        t.ipHeader = at;
    } else {
        return false;
    }
    if (t.end > size || t.end < t.ipHeader + 20)
        return false;
    t.tcpHeader = static_cast<std::size_t>(p[t.ipHeader + 12] >> 4) * 4;
    return t.tcpHeader >= 20 && t.headers() <= t.end;
}

// The pseudo-header's sum for TCP over `ip` (no extension headers) with `tcpLength` bytes of TCP
// header and payload.
std::uint16_t pseudoHeaderSum(const std::uint8_t* ip, bool v6, std::size_t tcpLength)
{
    const std::uint32_t sum = kTcp + static_cast<std::uint32_t>(tcpLength);
    return v6 ? checksumFold(ip + 8, 32, sum) : checksumFold(ip + 12, 8, sum);
}

void fixIpv4Checksum(std::uint8_t* ip, std::size_t headerLength)
{
    put16(ip + 10, 0);
    put16(ip + 10, static_cast<std::uint16_t>(~checksumFold(ip, headerLength)));
}

bool ipv4ChecksumHolds(const std::uint8_t* ip, const TcpPacket& t)
{
    return t.v6 || checksumFold(ip, t.ipHeader) == 0xffff;
}

}  // namespace

VnetHeader readHeader(const std::uint8_t* bytes)
{
    VnetHeader h;
    h.flags = bytes[0];
    h.gsoType = bytes[1];
    std::memcpy(&h.headerLength, bytes + 2, 2);
    std::memcpy(&h.segmentSize, bytes + 4, 2);
    std::memcpy(&h.checksumStart, bytes + 6, 2);
    std::memcpy(&h.checksumOffset, bytes + 8, 2);
    return h;
}

void writeHeader(const VnetHeader& h, std::uint8_t* bytes)
{
    bytes[0] = h.flags;
    bytes[1] = h.gsoType;
    std::memcpy(bytes + 2, &h.headerLength, 2);
    std::memcpy(bytes + 4, &h.segmentSize, 2);
    std::memcpy(bytes + 6, &h.checksumStart, 2);
    std::memcpy(bytes + 8, &h.checksumOffset, 2);
}

std::uint16_t checksumFold(const std::uint8_t* bytes, std::size_t size, std::uint32_t sum)
{
    return finish(addWords<false>(bytes, size), sum);
}

std::string describeRead(const std::uint8_t* read, std::size_t size)
{
    std::string text = std::to_string(size) + " bytes";
    if (size < kVnetHeaderSize)
        return text + ", shorter than the offload header";
    const VnetHeader h = readHeader(read);
    text += ", flags " + std::to_string(h.flags) + ", kind " + std::to_string(h.gsoType) + ", header length " +
            std::to_string(h.headerLength) + ", segment size " + std::to_string(h.segmentSize) + ", checksum at " +
            std::to_string(h.checksumStart) + "+" + std::to_string(h.checksumOffset);
    const std::uint8_t* p = read + kVnetHeaderSize;
    const std::size_t n = size - kVnetHeaderSize;
    if (n >= 20 && p[0] >> 4 == 4)
        return text + ", IPv4 protocol " + std::to_string(p[9]) + ", total length " + std::to_string(get16(p + 2));
    if (n >= 40 && p[0] >> 4 == 6)
        return text + ", IPv6 next header " + std::to_string(p[6]) + ", payload length " + std::to_string(get16(p + 4));
    return n == 0 ? text : text + ", IP version " + std::to_string(p[0] >> 4);
}

namespace detail {

bool completeChecksum(std::uint8_t* packet, std::size_t size, std::size_t start, std::size_t offset)
{
    if (start > size || offset + 2 > size - start)
        return false;
    std::uint16_t sum = static_cast<std::uint16_t>(~checksumFold(packet + start, size - start));
    // A UDP checksum of 0 means "none": the value that stands for 0 is all ones.
    if (sum == 0 && offset == kUdpChecksumOffset)
        sum = 0xffff;
    put16(packet + start + offset, sum);
    return true;
}

bool parseLargeSegment(const std::uint8_t* packet, std::size_t size, const VnetHeader& h, LargeSegment& s)
{
    TcpPacket t;
    if (h.segmentSize == 0 || !(h.flags & kNeedsChecksum) || !parseTcp(packet, size, t, true))
        return false;
    if ((h.gsoType & static_cast<std::uint8_t>(~kGsoEcn)) != (t.v6 ? kGsoTcpV6 : kGsoTcpV4) ||
        h.checksumStart != t.ipHeader || h.checksumOffset != kTcpChecksumOffset)
        return false;
    s.v6 = t.v6;
    s.ipHeader = t.ipHeader;
    s.tcpHeader = t.tcpHeader;
    s.end = t.end;
    s.segment = h.segmentSize;
    const std::size_t payload = t.payload();
    s.count = std::max<std::size_t>(1, (payload + s.segment - 1) / s.segment);
    // The stack left the pseudo-header's sum over the whole segment's length; each packet's sum is that
    // one with its own length in place of the whole one (what a network card does with it).
    const auto tcpLength = static_cast<std::uint16_t>(t.end - t.ipHeader);
    std::uint32_t pseudo = get16(packet + t.ipHeader + kTcpChecksumOffset) + static_cast<std::uint16_t>(~tcpLength);
    pseudo = (pseudo & 0xffff) + (pseudo >> 16);
    s.pseudo = static_cast<std::uint16_t>(pseudo);
    return true;
}

std::span<const std::uint8_t> placePacket(std::uint8_t* packet, const std::uint8_t* headers, const LargeSegment& s,
                                          std::size_t k)
{
    const std::size_t payload = s.end - s.headers();
    const std::size_t from = k * s.segment;
    const std::size_t chunk = std::min(s.segment, payload - std::min(payload, from));
    std::uint8_t* out = packet + from;
    std::memcpy(out, headers, s.headers());
    std::uint8_t* tcp = out + s.ipHeader;
    if (s.v6) {
        put16(out + 4, static_cast<std::uint16_t>(s.headers() - 40 + chunk));
    } else {
        put16(out + 2, static_cast<std::uint16_t>(s.headers() + chunk));
        put16(out + 4, static_cast<std::uint16_t>(get16(headers + 4) + k));
        fixIpv4Checksum(out, s.ipHeader);
    }
    put32(tcp + 4, get32(headers + s.ipHeader + 4) + static_cast<std::uint32_t>(from));
    std::uint8_t f = headers[s.ipHeader + 13];
    if (k + 1 < s.count)
        f &= static_cast<std::uint8_t>(~(kFin | kPsh));
    if (k > 0)
        f &= static_cast<std::uint8_t>(~kCwr);
    tcp[13] = f;
    const std::size_t tcpLength = s.tcpHeader + chunk;
    put16(tcp + kTcpChecksumOffset, 0);
    put16(tcp + kTcpChecksumOffset,
          static_cast<std::uint16_t>(~checksumFold(tcp, tcpLength, s.pseudo + static_cast<std::uint32_t>(tcpLength))));
    return {out, s.headers() + chunk};
}

}  // namespace detail

namespace {

// Whether `b` continues the stream of `a` so that both fit one large segment that cuts back into the
// very same packets: the same addresses, ports, IP fields, TCP options, acknowledgement, window and
// urgent pointer, the next IPv4 identification, and `b` starting where `a` ended. `a` must be a plain
// acknowledged segment (no push, no other flag); `b` may push. Of the IPv4 flags only "don't fragment"
// may be set (the same on both): the kernel's receive offload never merges packets with the reserved bit.
bool continues(const std::uint8_t* a, const TcpPacket& ta, const std::uint8_t* b, const TcpPacket& tb)
{
    if (ta.v6 != tb.v6 || ta.ipHeader != tb.ipHeader || ta.tcpHeader != tb.tcpHeader)
        return false;
    if (ta.v6) {
        // Version, traffic class and flow label; hop limit; addresses.
        if (std::memcmp(a, b, 4) != 0 || a[7] != b[7] || std::memcmp(a + 8, b + 8, 32) != 0)
            return false;
    } else {
        // Options would need to match too: only plain headers join.
        if (ta.ipHeader != 20 || a[1] != b[1] || a[6] != b[6] || (a[6] & ~kDontFragment) != 0 || a[8] != b[8] ||
            std::memcmp(a + 12, b + 12, 8) != 0 ||
            get16(b + 4) != static_cast<std::uint16_t>(get16(a + 4) + 1))
            return false;
    }
    const std::uint8_t* x = a + ta.ipHeader;
    const std::uint8_t* y = b + tb.ipHeader;
    if (x[13] != kAck || (y[13] != kAck && y[13] != (kAck | kPsh)))
        return false;
    // Ports; acknowledgement and offset byte; window; urgent pointer; options.
    if (std::memcmp(x, y, 4) != 0 || std::memcmp(x + 8, y + 8, 5) != 0 || std::memcmp(x + 14, y + 14, 2) != 0 ||
        std::memcmp(x + 18, y + 18, 2) != 0 || std::memcmp(x + 20, y + 20, ta.tcpHeader - 20) != 0)
        return false;
    return get32(y + 4) == get32(x + 4) + static_cast<std::uint32_t>(ta.payload());
}

// Copies the TCP payload of `p` to `to` and says whether its checksums hold (IPv4 header and TCP),
// summing the payload in the same pass. A checksum of all ones holds as zero does, but a cut writes
// zero: such a packet is not joined, so that a joined run always cuts back into the very same bytes.
bool copyChecked(const std::uint8_t* p, const TcpPacket& t, std::uint8_t* to)
{
    if (!ipv4ChecksumHolds(p, t) || (!t.v6 && get16(p + 10) == 0xffff) ||
        get16(p + t.ipHeader + kTcpChecksumOffset) == 0xffff)
        return false;
    const std::uint64_t acc = addWords<false>(p + t.ipHeader, t.tcpHeader) + addWords<true>(p + t.headers(), t.payload(), to);
    return finish(acc, pseudoHeaderSum(p, t.v6, t.end - t.ipHeader)) == 0xffff;
}

}  // namespace

JoinedRun joinRun(std::span<const std::span<const std::uint8_t>> packets, std::size_t first, std::span<std::uint8_t> frame,
                  VnetHeader& header)
{
    header = VnetHeader{};
    const std::span<const std::uint8_t> p0 = packets[first];
    TcpPacket t0;
    if (frame.size() < kMaxPacket || !parseTcp(p0.data(), p0.size(), t0, false) || t0.end != p0.size() ||
        t0.payload() == 0)
        return {};
    const std::size_t segment = t0.payload();
    std::size_t total = t0.end;
    std::size_t n = 1;
    const std::uint8_t* last = p0.data();
    TcpPacket tlast = t0;
    while (first + n < packets.size() && n < kMaxJoined) {
        const std::span<const std::uint8_t> p = packets[first + n];
        TcpPacket t;
        if (!parseTcp(p.data(), p.size(), t, false) || t.end != p.size() || t.payload() == 0 || t.payload() > segment ||
            total + t.payload() > kMaxPacket || !continues(last, tlast, p.data(), t))
            break;
        // The first packet is copied, and checked, only once a second one continues it.
        if (n == 1) {
            std::memcpy(frame.data(), p0.data(), t0.headers());
            if (!copyChecked(p0.data(), t0, frame.data() + t0.headers()))
                return {};
        }
        if (!copyChecked(p.data(), t, frame.data() + total))
            break;
        total += t.payload();
        last = p.data();
        tlast = t;
        ++n;
        // A shorter segment, or one that pushes, ends the run.
        if (t.payload() < segment || (p[t.ipHeader + 13] & kPsh))
            break;
    }
    if (n == 1)
        return {};
    std::uint8_t* ip = frame.data();
    std::uint8_t* tcp = ip + t0.ipHeader;
    if (t0.v6) {
        put16(ip + 4, static_cast<std::uint16_t>(total - 40));
    } else {
        put16(ip + 2, static_cast<std::uint16_t>(total));
        fixIpv4Checksum(ip, t0.ipHeader);
    }
    tcp[13] = last[tlast.ipHeader + 13];
    // Left partial, as the stack leaves it: the pseudo-header's sum, completed per segment by the
    // device's side.
    put16(tcp + kTcpChecksumOffset, pseudoHeaderSum(ip, t0.v6, total - t0.ipHeader));
    header.flags = kNeedsChecksum;
    header.gsoType = t0.v6 ? kGsoTcpV6 : kGsoTcpV4;
    header.headerLength = static_cast<std::uint16_t>(t0.headers());
    header.segmentSize = static_cast<std::uint16_t>(segment);
    header.checksumStart = static_cast<std::uint16_t>(t0.ipHeader);
    header.checksumOffset = static_cast<std::uint16_t>(kTcpChecksumOffset);
    return {n, total};
}

}  // namespace platform::ne::offload
