#pragma once
// TCP segmentation offload between a TUN device and its flow. A device opened with IFF_VNET_HDR and
// TUNSETOFFLOAD puts a small header in front of every packet and hands over TCP segments of up to
// 64 KiB (one large segment where the stack would have made dozens), with the checksum left for the
// reader to complete; and it takes such segments, which the stack then treats as the many it stands for.
// The flow still deals in plain IP packets: a large segment read is cut here into packets of the size the
// header names, each with its own headers and checksums; consecutive packets of one TCP stream written
// together are joined here into one large segment.
//
// Pure functions over bytes, usable on any thread.

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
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
// The largest packet a device hands over or takes, without the header.
inline constexpr std::size_t kMaxPacket = 65535;

VnetHeader readHeader(const std::uint8_t* bytes);
void writeHeader(const VnetHeader& h, std::uint8_t* bytes);

// The one's-complement sum of `bytes` added to `sum`, folded to 16 bits but not complemented.
std::uint16_t checksumFold(const std::uint8_t* bytes, std::size_t size, std::uint32_t sum = 0);

// Cuts what one read returned (header and packet, `size` bytes) into IP packets with complete
// checksums, each appended to `out` by `emit(bytes, size)`. False, and nothing emitted, for a read
// that is not a well-formed packet of a kind the device announced.
template <typename Emit>
bool splitRead(std::uint8_t* read, std::size_t size, Emit&& emit);

// One frame to write (header and packet) for the packets from `packets[first]` on: the longest run that
// joins into one large TCP segment (at least one packet). `frame` receives the joined bytes when more
// than one packet joined, else stays empty and the packet goes as it is behind `header`. Returns how
// many packets the frame carries.
std::size_t joinRun(std::span<const std::span<const std::uint8_t>> packets, std::size_t first,
                    std::vector<std::uint8_t>& frame, VnetHeader& header);

// Writes `packets` in order as frames of joined runs: `write(iov, size)` gets each frame as two pieces
// (header, packet) of `size` bytes in all, and says whether it went. False when any did not; the rest
// still go. `frame` is scratch for the joined bytes.
template <typename Write>
bool writeJoined(std::span<const std::span<const std::uint8_t>> packets, std::vector<std::uint8_t>& frame, Write&& write)
{
    bool all = true;
    for (std::size_t i = 0; i < packets.size();) {
        VnetHeader h;
        const std::size_t n = joinRun(packets, i, frame, h);
        std::uint8_t header[kVnetHeaderSize];
        writeHeader(h, header);
        const std::span<const std::uint8_t> body = frame.empty() ? packets[i] : std::span<const std::uint8_t>(frame);
        const iovec iov[2] = {{header, sizeof header}, {const_cast<std::uint8_t*>(body.data()), body.size()}};
        if (!write(iov, sizeof header + body.size()))
            all = false;
        i += n;
    }
    return all;
}

namespace detail {
// Completes the checksum a device left partial: the sum from `start` to the end, stored at
// start + offset. False when those offsets do not fit the packet.
bool completeChecksum(std::uint8_t* packet, std::size_t size, std::size_t start, std::size_t offset);
// The packets of one large TCP segment, written one after another into `scratch` (headers copied and
// fixed, checksums complete); `emit` gets each. False for a malformed segment.
bool cutSegment(const std::uint8_t* packet, std::size_t size, std::size_t segment, std::vector<std::uint8_t>& scratch,
                std::vector<std::size_t>& ends);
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
        emit(packet, length);
        return true;
    }
    if ((h.gsoType & 0x7f) != kGsoTcpV4 && (h.gsoType & 0x7f) != kGsoTcpV6)
        return false;
    thread_local std::vector<std::uint8_t> scratch;
    thread_local std::vector<std::size_t> ends;
    if (!detail::cutSegment(packet, length, h.segmentSize, scratch, ends))
        return false;
    std::size_t begin = 0;
    for (const std::size_t end : ends) {
        emit(scratch.data() + begin, end - begin);
        begin = end;
    }
    return true;
}

}  // namespace platform::ne::offload
