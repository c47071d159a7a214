/*
 * Undoes LZO compression on received packets and marks sent ones as uncompressed; decoded data
 * lands in a work buffer that then trades storage with the packet.
 */
#include "core/corvane/protocol/compress_lzo_asym.hpp"

#include <algorithm>

#include "core/corvane/protocol/lzo1x_decompress.hpp"

namespace corvane {

CompressLZOAsym::CompressLZOAsym(Frame::Ptr frame, SessionStats::Ptr stats, bool swap, bool asym)
    : Compress(std::move(frame), std::move(stats)), swap_(swap)
{
    // The asym argument is only logged, since compress never compresses either way.
    CRVN_LOG_AT(log_, 1, "LZO-ASYM init swap=" << swap << " asym=" << asym);
}

void CompressLZOAsym::compress(BufferAllocated& buf, bool)
{
    frame_uncompressed(buf, swap_);
}

void CompressLZOAsym::decompress(BufferAllocated& buf)
{
    if (buf.empty())
        return;
    // swap_ plays no part here: the framing byte alone decides, so both layouts are accepted
    // whichever one is sent.
    switch (buf.pop_front()) {
    case LZO_COMPRESS_SWAP:
        do_unswap(buf);
        lzo_decompress(buf);
        break;
    case LZO_COMPRESS:
        lzo_decompress(buf);
        break;
    case NO_COMPRESS:
        break;
    case NO_COMPRESS_SWAP:
        do_unswap(buf);
        break;
    default:
        drop(buf);
        break;
    }
}

void CompressLZOAsym::lzo_decompress(BufferAllocated& buf)
{
    const FrameContext& fc = frame_->context(Frame::DECOMPRESS_WORK);
    fc.prepare_buffer(work_);
    // Goes in as the room available and comes back as the decoded length.
    std::size_t out_len = std::min(fc.payload(), work_.max_size());
    if (lzo1x_decompress_safe(buf.c_data(), buf.size(), work_.data(), out_len) != LZO::OK) {
        drop(buf);
        return;
    }
    CRVN_LOG_AT(log_, 2, "LZO-ASYM uncompress " << buf.size() << " -> " << out_len);
    take_result(buf, work_, out_len);
}

}  // namespace corvane
