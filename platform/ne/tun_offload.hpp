#pragma once
// TCP segmentation offload between a TUN device and its flow. A device opened with IFF_VNET_HDR and
// TUNSETOFFLOAD puts a small header in front of every packet and hands over TCP segments of up to
// 64 KiB (one large segment where the stack would have made dozens), with the checksum left for the
// reader to complete; and it takes such segments, which the stack then treats as the many it stands for.
// The flow still deals in plain IP packets: a large segment read is cut here into packets of the size the
// header names, each with its own headers and checksums; consecutive packets of one TCP stream written
// together are joined here into one large segment.
//
// Offload changes how packets travel, never what is accepted. A joined segment is written with its
// checksum left to the device, so the receiving stack checks none of the packets in it: only packets
// whose own checksums hold are joined (as the kernel's receive offload checks each packet before it
// merges it), and a packet whose checksum fails goes alone, as it came, for the stack to drop and count.
// A cut takes every segment the stack can make: any number of packets, from a segment size of one byte.
//
// Pure functions over bytes, usable on any thread.

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace platform::ne::offload {

// The header in front of each packet (virtio-net's, in the host's byte order).
struct VnetHeader {
    std::uint8_t flags = 0;
    std::uint8_t gsoType = 0;
    std::uint16_t headerLength = 0;
    std::uint16_t segmentSize = 0;
    std::uint16_t checksumStart = 0;
    std::uint16_t checksumOffset = 0;
};
inline constexpr std::size_t kVnetHeaderSize = 10;
inline constexpr std::uint8_t kNeedsChecksum = 1;
inline constexpr std::uint8_t kGsoNone = 0;
inline constexpr std::uint8_t kGsoTcpV4 = 1;
inline constexpr std::uint8_t kGsoTcpV6 = 4;
inline constexpr std::uint8_t kGsoEcn = 0x80;
// The largest packet a device hands over or takes, without the header.
inline constexpr std::size_t kMaxPacket = 65535;

VnetHeader readHeader(const std::uint8_t* bytes);
void writeHeader(const VnetHeader& h, std::uint8_t* bytes);

// The one's-complement sum of `bytes` added to `sum`, folded to 16 bits but not complemented.
std::uint16_t checksumFold(const std::uint8_t* bytes, std::size_t size, std::uint32_t sum = 0);

// What a read holds, for a log line about one that was refused: its size, the header's fields and the
// IP header's version, protocol and length.
std::string describeRead(const std::uint8_t* read, std::size_t size);

// Cuts what one read returned (header and packet, `size` bytes) into IP packets with complete
// checksums, each handed to `emit(bytes, size)`, valid during that call only. The packets are built in
// place in `read`, which is left changed. False, and nothing emitted, for a read that is not a
// well-formed packet of a kind the device announced.
template <typename Emit>
bool splitRead(std::uint8_t* read, std::size_t size, Emit&& emit);

// One frame to write for the packets from `packets[first]` on: the longest run that joins into one
// large TCP segment. Every packet of a joined run is TCP over IPv4 or IPv6 (without extension headers)
// whose checksums held (its IPv4 header's and its TCP one's), checked as it is copied into the frame;
// a packet that fails ends the run before it and, when it comes first, goes alone.
struct JoinedRun {
    std::size_t count = 1;   // packets the frame carries (at least one)
    std::size_t length = 0;  // bytes joined into `frame`; 0: the packet goes alone as it is
};
// `frame` has room for kMaxPacket bytes; `header` is the one to write in front (all zero for a packet
// that goes alone: the stack checks it as it checks any packet).
JoinedRun joinRun(std::span<const std::span<const std::uint8_t>> packets, std::size_t first, std::span<std::uint8_t> frame,
                  VnetHeader& header);

// What a batch of writes took: its packets (each of a joined frame counts) and their bytes.
struct WriteCount {
    std::size_t packets = 0;
    std::size_t bytes = 0;
};

// Writes `packets` in order as frames of joined runs: `write(iov, size)` gets each frame as two pieces
// (header, packet) of `size` bytes in all, and says whether it went. Returns what went; the frames
// after one that did not still go. `frame` is scratch for the joined bytes (sized on first use).
template <typename Write>
WriteCount writeJoined(std::span<const std::span<const std::uint8_t>> packets, std::vector<std::uint8_t>& frame,
                       Write&& write)
{
    if (frame.size() < kMaxPacket)
        frame.resize(kMaxPacket);
    WriteCount written;
    for (std::size_t i = 0; i < packets.size();) {
        VnetHeader h;
        const JoinedRun run = joinRun(packets, i, frame, h);
        std::uint8_t header[kVnetHeaderSize];
        writeHeader(h, header);
        const std::span<const std::uint8_t> body =
            run.length == 0 ? packets[i] : std::span<const std::uint8_t>(frame.data(), run.length);
        const iovec iov[2] = {{header, sizeof header}, {const_cast<std::uint8_t*>(body.data()), body.size()}};
        if (write(iov, sizeof header + body.size())) {
            written.packets += run.count;
            for (std::size_t k = 0; k < run.count; ++k)
                written.bytes += packets[i + k].size();
        }
        i += run.count;
    }
    return written;
}

namespace detail {

// Completes the checksum a device left partial: the sum from `start` to the end, stored at
// start + offset. False when those offsets do not fit the packet.
bool completeChecksum(std::uint8_t* packet, std::size_t size, std::size_t start, std::size_t offset);

// A large TCP segment the device handed over, checked, with what cutting it needs.
struct LargeSegment {
    std::size_t ipHeader = 0;   // the IP header with any IPv6 extension headers
    std::size_t tcpHeader = 0;
    std::size_t end = 0;        // the IP packet's length
    std::size_t segment = 0;    // payload bytes per packet
    std::size_t count = 0;      // packets it stands for
    bool v6 = false;
    std::uint16_t pseudo = 0;   // the pseudo-header's sum without the length
    std::size_t headers() const { return ipHeader + tcpHeader; }
};

// Checks a large segment: TCP over IPv4 (not fragmented) or IPv6 (hop-by-hop, routing and destination
// options headers carried along), lengths that hold, a segment size, and the checksum left partial at
// the TCP header as the stack leaves it (the pseudo-header's sum, taken as the stack took it, so that a
// routing header's final destination stays in it). False for anything else.
bool parseLargeSegment(const std::uint8_t* packet, std::size_t size, const VnetHeader& h, LargeSegment& s);

// Builds packet `k` of `s` in place: its headers (from `headers`, the segment's own as read) are written
// just before its payload, over payload bytes of packets already emitted. Returns the packet.
std::span<const std::uint8_t> placePacket(std::uint8_t* packet, const std::uint8_t* headers, const LargeSegment& s,
                                          std::size_t k);

}  // namespace detail

template <typename Emit>
bool splitRead(std::uint8_t* read, std::size_t size, Emit&& emit)
{
    if (size < kVnetHeaderSize)
        return false;
    const VnetHeader h = readHeader(read);
    std::uint8_t* packet = read + kVnetHeaderSize;
    const std::size_t length = size - kVnetHeaderSize;
    if (h.gsoType == kGsoNone) {
        if ((h.flags & kNeedsChecksum) && !detail::completeChecksum(packet, length, h.checksumStart, h.checksumOffset))
            return false;
        emit(static_cast<const std::uint8_t*>(packet), length);
        return true;
    }
    detail::LargeSegment s;
    if (!detail::parseLargeSegment(packet, length, h, s))
        return false;
    // The first packet's headers are written over before the last packet is built.
    thread_local std::vector<std::uint8_t> headers;
    headers.assign(packet, packet + s.headers());
    for (std::size_t k = 0; k < s.count; ++k) {
        const std::span<const std::uint8_t> p = detail::placePacket(packet, headers.data(), s, k);
        emit(p.data(), p.size());
    }
    return true;
}

}  // namespace platform::ne::offload
