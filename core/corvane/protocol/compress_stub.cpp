/*
 * Frames packets without compressing them, and on receipt strips the framing and drops what it
 * cannot decode; the one-byte stub hands plain LZO packets to its embedded decoder.
 */
#include "core/corvane/protocol/compress_stub.hpp"

namespace corvane {

// The base gets copies of the pointers because lzo_, initialised after it, takes the originals by
// move.
CompressStub::CompressStub(Frame::Ptr frame, SessionStats::Ptr stats, bool swap)
    : Compress(frame, stats), swap_(swap), lzo_(std::move(frame), std::move(stats), false, true)
{
    CRVN_LOG_AT(log_, 1, "Comp-stub init swap=" << swap);
}

void CompressStub::compress(BufferAllocated& buf, bool)
{
    frame_uncompressed(buf, swap_);
}

void CompressStub::decompress(BufferAllocated& buf)
{
    if (buf.empty())
        return;
    const unsigned char op = buf.pop_front();
    switch (op) {
    case NO_COMPRESS:
        break;
    case NO_COMPRESS_SWAP:
        do_unswap(buf);
        break;
    // Only the plain layout is decoded; the swapped 0x67 falls to the default case and is dropped.
    case LZO_COMPRESS:
        CRVN_LOG_AT(log_, 2, "CompressStub: handled unsolicited LZO packet");
        lzo_.lzo_decompress(buf);
        break;
    default:
        CRVN_LOG_AT(log_, 2, "CompressStub: unable to handle op=" << static_cast<int>(op));
        drop(buf);
        break;
    }
}

CompressStubV2::CompressStubV2(Frame::Ptr frame, SessionStats::Ptr stats)
    : Compress(std::move(frame), std::move(stats))
{
    CRVN_LOG_AT(log_, 1, "Comp-stubV2 init");
}

void CompressStubV2::compress(BufferAllocated& buf, bool)
{
    // v2_push reads the first byte and would raise on an empty packet.
    if (!buf.empty())
        v2_push(buf, V2_NO_COMPRESS);
}

void CompressStubV2::decompress(BufferAllocated& buf)
{
    // A compressed packet, 0x50 0x01, gives 1 here and is dropped.
    const unsigned char op = v2_pull(buf);
    if (op == V2_NO_COMPRESS)
        return;
    CRVN_LOG_AT(log_, 2, "CompressStubV2: unable to handle op=" << static_cast<int>(op));
    drop(buf);
}

}  // namespace corvane
