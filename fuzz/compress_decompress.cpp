// Random received packets through every framing object's decompress (symmetric and asymmetric), and
// the result back through compress: a packet is decoded, counted and dropped, or refused with a buffer
// error, never read or written out of bounds.
#include <cstdint>
#include <exception>

#include "core/corvane/protocol/compress_context.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const Frame::Ptr frame(new Frame());
    static const SessionStats::Ptr stats(new SessionStats());
    if (size < 1)
        return 0;
    // The first byte chooses the headroom and tailroom around the packet.
    const std::size_t headroom = data[0] & 0x0f;
    const std::size_t tailroom = data[0] >> 4;
    for (std::uint32_t m = CompressContext::NONE; m <= CompressContext::LZ4v2; ++m) {
        for (const bool asym : {false, true}) {
            const Compress::Ptr comp =
                CompressContext(static_cast<CompressContext::Type>(m), asym).new_compressor(frame, stats);
            BufferAllocated buf(headroom + (size - 1) + tailroom);
            buf.init_headroom(headroom);
            buf.write(data + 1, size - 1);
            try {
                comp->decompress(buf);
                comp->compress(buf, true);
            } catch (const BufferException&) {
            }
        }
    }
    return 0;
}
