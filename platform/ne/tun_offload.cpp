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
constexpr std::size_t kTcpChecksumOffset = 16;
constexpr std::size_t kUdpChecksumOffset = 6;
// Segments one joined write carries at most (the stack's own limit for one large segment).
constexpr std::size_t kMaxJoined = 64;
// Packets one large segment read may stand for: 64 KiB cut at the smallest segment TCP uses. A header
// that asks for more is not one the device writes.
constexpr std::size_t kMaxCut = 128;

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

// The IP and TCP headers of a packet, when it is TCP over IPv4 (without fragmentation) or over IPv6
// (without extension headers) and its lengths hold.
struct TcpPacket {
    bool v6 = false;
    std::size_t ipHeader = 0;
    std::size_t tcpHeader = 0;
    std::size_t end = 0;  // the IP packet's length
    std::size_t payload() const { return end - ipHeader - tcpHeader; }
    std::size_t headers() const { return ipHeader + tcpHeader; }
};

bool parseTcp(const std::uint8_t* p, std::size_t size, TcpPacket& t)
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
        t.ipHeader = 40;
        t.end = 40 + static_cast<std::size_t>(get16(p + 4));
        if (p[6] != kTcp)
            return false;
    } else {
        return false;
    }
    if (t.end > size || t.end < t.ipHeader + 20)
        return false;
    t.tcpHeader = static_cast<std::size_t>(p[t.ipHeader + 12] >> 4) * 4;
    return t.tcpHeader >= 20 && t.headers() <= t.end;
}

// The pseudo-header's sum for TCP over `ip` with `tcpLength` bytes of TCP header and payload.
std::uint16_t pseudoHeaderSum(const std::uint8_t* ip, bool v6, std::size_t tcpLength)
{
    std::uint32_t sum = kTcp + static_cast<std::uint32_t>(tcpLength);
    return v6 ? checksumFold(ip + 8, 32, sum) : checksumFold(ip + 12, 8, sum);
}

void fixIpv4Checksum(std::uint8_t* ip, std::size_t headerLength)
{
    put16(ip + 10, 0);
    put16(ip + 10, static_cast<std::uint16_t>(~checksumFold(ip, headerLength)));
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
    // Summed as the host's words (one's-complement sums do not depend on the byte order but for a
    // final swap), 32 bits at a time.
    std::uint64_t acc = 0;
    for (; size >= 4; bytes += 4, size -= 4) {
        std::uint32_t w;
        std::memcpy(&w, bytes, 4);
        acc += w;
    }
    if (size >= 2) {
        std::uint16_t w;
        std::memcpy(&w, bytes, 2);
        acc += w;
        bytes += 2;
        size -= 2;
    }
    if (size == 1) {
        std::uint8_t last[2] = {bytes[0], 0};
        std::uint16_t w;
        std::memcpy(&w, last, 2);
        acc += w;
    }
    while (acc >> 16)
        acc = (acc & 0xffff) + (acc >> 16);
    std::uint32_t total = ntohs(static_cast<std::uint16_t>(acc)) + sum;
    while (total >> 16)
        total = (total & 0xffff) + (total >> 16);
    return static_cast<std::uint16_t>(total);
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

bool cutSegment(const std::uint8_t* packet, std::size_t size, std::size_t segment, std::vector<std::uint8_t>& scratch,
                std::vector<std::size_t>& ends)
{
    TcpPacket t;
    if (segment == 0 || !parseTcp(packet, size, t))
        return false;
    const std::size_t headers = t.headers();
    const std::size_t payload = t.payload();
    const std::size_t count = std::max<std::size_t>(1, (payload + segment - 1) / segment);
    if (count > kMaxCut)
        return false;
    scratch.resize(count * headers + payload);
    ends.clear();
    const std::uint32_t seq = get32(packet + t.ipHeader + 4);
    const std::uint16_t id = t.v6 ? 0 : get16(packet + 4);
    const std::uint8_t flags = packet[t.ipHeader + 13];
    std::uint8_t* out = scratch.data();
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t from = k * segment;
        const std::size_t chunk = std::min(segment, payload - std::min(payload, from));
        std::memcpy(out, packet, headers);
        std::memcpy(out + headers, packet + headers + from, chunk);
        std::uint8_t* tcp = out + t.ipHeader;
        if (t.v6) {
            put16(out + 4, static_cast<std::uint16_t>(t.tcpHeader + chunk));
        } else {
            put16(out + 2, static_cast<std::uint16_t>(headers + chunk));
            put16(out + 4, static_cast<std::uint16_t>(id + k));
            fixIpv4Checksum(out, t.ipHeader);
        }
        put32(tcp + 4, seq + static_cast<std::uint32_t>(from));
        std::uint8_t f = flags;
        if (k + 1 < count)
            f &= static_cast<std::uint8_t>(~(kFin | kPsh));
        if (k > 0)
            f &= static_cast<std::uint8_t>(~kCwr);
        tcp[13] = f;
        put16(tcp + kTcpChecksumOffset, 0);
        const std::size_t tcpLength = t.tcpHeader + chunk;
        put16(tcp + kTcpChecksumOffset,
              static_cast<std::uint16_t>(~checksumFold(tcp, tcpLength, pseudoHeaderSum(out, t.v6, tcpLength))));
        out += headers + chunk;
        ends.push_back(static_cast<std::size_t>(out - scratch.data()));
    }
    return true;
}

}  // namespace detail

namespace {

// Whether `b` continues the stream of `a` so that both fit one large segment: the same addresses, ports,
// IP fields, TCP options, acknowledgement and window, and `b` starting where `a` ended. `a` must be a
// plain acknowledged segment (no push, no other flag); `b` may push.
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
        if (ta.ipHeader != 20 || a[1] != b[1] || a[8] != b[8] || (a[6] & 0x40) != (b[6] & 0x40) ||
            std::memcmp(a + 12, b + 12, 8) != 0)
            return false;
    }
    const std::uint8_t* x = a + ta.ipHeader;
    const std::uint8_t* y = b + tb.ipHeader;
    if (x[13] != kAck || (y[13] != kAck && y[13] != (kAck | kPsh)))
        return false;
    // Ports, then acknowledgement, offset byte and window, then the options.
    if (std::memcmp(x, y, 4) != 0 || std::memcmp(x + 8, y + 8, 5) != 0 || std::memcmp(x + 14, y + 14, 2) != 0 ||
        std::memcmp(x + 20, y + 20, ta.tcpHeader - 20) != 0)
        return false;
    return get32(y + 4) == get32(x + 4) + static_cast<std::uint32_t>(ta.payload());
}

}  // namespace

std::size_t joinRun(std::span<const std::span<const std::uint8_t>> packets, std::size_t first,
                    std::vector<std::uint8_t>& frame, VnetHeader& header)
{
    frame.clear();
    header = VnetHeader{};
    const std::span<const std::uint8_t> p0 = packets[first];
    TcpPacket t0;
    if (!parseTcp(p0.data(), p0.size(), t0) || t0.end != p0.size() || t0.payload() == 0)
        return 1;
    const std::size_t segment = t0.payload();
    std::size_t total = t0.end;
    std::size_t n = 1;
    const std::uint8_t* last = p0.data();
    TcpPacket tlast = t0;
    while (first + n < packets.size() && n < kMaxJoined) {
        const std::span<const std::uint8_t> p = packets[first + n];
        TcpPacket t;
        if (!parseTcp(p.data(), p.size(), t) || t.end != p.size() || t.payload() == 0 || t.payload() > segment ||
            total + t.payload() > kMaxPacket || !continues(last, tlast, p.data(), t))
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
        return 1;
    frame.resize(total);
    std::memcpy(frame.data(), p0.data(), t0.end);
    std::size_t at = t0.end;
    for (std::size_t k = 1; k < n; ++k) {
        const std::span<const std::uint8_t> p = packets[first + k];
        const std::size_t headers = t0.headers();
        std::memcpy(frame.data() + at, p.data() + headers, p.size() - headers);
        at += p.size() - headers;
    }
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
    return n;
}

}  // namespace platform::ne::offload
