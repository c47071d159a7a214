// Feeds a length-framed byte stream, cut into arbitrary reads, through PacketStream the way the stream
// link does (each read laid out by a frame context, packets taken and their storage recycled), and
// checks the packets against a plain reference reassembler. The only failures allowed are the ones
// the framing defines: a bad length (zero, or above the payload when the context may not grow), and
// no room for a packet that the context lets grow past its layout.
//
// Input: bytes 0-5 build the frame context (headroom, payload (2 bytes), tailroom, alignment, flags);
// then each read is one length byte followed by up to that many stream bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/corvane/foundation/buffer.hpp"
#include "core/corvane/foundation/frame.hpp"
#include "core/corvane/transport/packet_stream.hpp"
#include "fuzz/require.hpp"

using fuzz::require;

using namespace corvane;

namespace {

// The stream's packets in order, and whether a bad length ends it (after those packets).
struct Reference {
    std::vector<std::string> packets;
    bool bad_length = false;
    std::size_t first_oversized = SIZE_MAX;  // index of the first packet longer than the payload

    Reference(const std::string& stream, const FrameContext& fc)
    {
        std::size_t at = 0;
        while (at + 2 <= stream.size()) {
            const std::size_t len = (static_cast<unsigned char>(stream[at]) << 8) | static_cast<unsigned char>(stream[at + 1]);
            if (len == 0 || (len > fc.payload() && !(fc.buffer_flags() & BufAllocFlags::MAY_GROW))) {
                bad_length = true;
                return;
            }
            if (len > fc.payload() && first_oversized == SIZE_MAX)
                first_oversized = packets.size();
            if (at + 2 + len > stream.size())
                return;
            packets.push_back(stream.substr(at + 2, len));
            at += 2 + len;
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 6)
        return 0;
    const std::size_t payload = 1 + ((static_cast<std::size_t>(data[1]) << 8 | data[2]) % 4096);
    const FrameContext fc(data[0] % 64, payload, data[3] % 64, data[4] % 8, std::size_t{1} << (data[4] >> 5),
                          (data[5] & 1) ? std::uint32_t{BufAllocFlags::MAY_GROW} : std::uint32_t{0});

    // The reads, and the stream they make together.
    std::vector<std::string> reads;
    std::string stream;
    for (std::size_t at = 6; at < size;) {
        const std::size_t n = std::min<std::size_t>({data[at], size - at - 1, payload});
        reads.emplace_back(reinterpret_cast<const char*>(data + at + 1), n);
        stream += reads.back();
        at += 1 + data[at];
    }
    const Reference expected(stream, fc);

    PacketStream<std::uint16_t> ps;
    BufferAllocated input, packet;
    std::vector<std::string> got;
    try {
        for (const std::string& r : reads) {
            fc.prepare_buffer(input);
            input.write(reinterpret_cast<const unsigned char*>(r.data()), r.size());
            while (!input.empty()) {
                ps.append(input, fc);
                if (ps.complete()) {
                    ps.take(packet);
                    got.emplace_back(reinterpret_cast<const char*>(packet.c_data()), packet.size());
                }
            }
            if (input.capacity() == 0)
                input.swap(packet);
        }
    } catch (const PacketStream<std::uint16_t>::embedded_packet_size_error&) {
        require(expected.bad_length);
        require(got == expected.packets);
        return 0;
    } catch (const BufferException& e) {
        // Only a packet the context lets grow past its payload may find no room.
        require(e.status() == BufferException::buffer_headroom);
        require(expected.first_oversized != SIZE_MAX && got.size() >= expected.first_oversized);
        require(got.size() <= expected.packets.size() &&
                std::equal(got.begin(), got.end(), expected.packets.begin()));
        return 0;
    }
    require(!expected.bad_length);
    require(got == expected.packets);
    return 0;
}
