/*
 * Compresses and decompresses packets with liblz4, each as an independent block with no state
 * carried to the next. Both directions write into the same work buffer, prepared anew for each
 * call, and on success exchange its storage with the packet's, so pointers into the packet do not
 * survive a call. The two framings share this code and differ only in how they mark the result.
 */
#include "core/corvane/protocol/compress_lz4.hpp"

#include <lz4.h>

#include <algorithm>
#include <climits>

namespace corvane {

namespace {

// Worst-case size of n bytes after compression, the room demanded before compressing.
std::size_t compress_bound(std::size_t n) noexcept
{
    // For 1500 bytes this gives 1500 + 5 + 17 = 1522. The first formula stops at 65534 because at
    // 65535 it would yield 272 extra bytes where the second yields 273.
    return n <= 65534 ? n + n / 256 + 17 : n + n / 255 + 16;
}

// liblz4 takes sizes as int; a larger value would not survive the cast.
int clamp_int(std::size_t n) noexcept
{
    return static_cast<int>(std::min<std::size_t>(n, INT_MAX));
}

}  // namespace

bool CompressLZ4Base::try_compress(BufferAllocated& buf)
{
    frame_->context(Frame::COMPRESS_WORK).prepare_buffer(work_);
    const std::size_t n = buf.size();
    const std::size_t room = work_.max_size();
    // The input limit also keeps the cast of n to int below in range.
    if (room < compress_bound(n) || n > LZ4_MAX_INPUT_SIZE) {
        count_error();
        return false;
    }
    const int r = LZ4_compress_default(reinterpret_cast<const char*>(buf.c_data()),
                                       reinterpret_cast<char*>(work_.data()), static_cast<int>(n), clamp_int(room));
    if (r <= 0) {
        count_error();
        return false;
    }
    // No gain is not an error and is not counted. The output went to work_ only, so the packet is
    // still intact.
    if (static_cast<std::size_t>(r) >= n)
        return false;
    CRVN_LOG_AT(log_, 2, "LZ4 compress " << n << " -> " << r);
    take_result(buf, work_, static_cast<std::size_t>(r));
    return true;
}

void CompressLZ4Base::lz4_decompress(BufferAllocated& buf)
{
    const FrameContext& fc = frame_->context(Frame::DECOMPRESS_WORK);
    fc.prepare_buffer(work_);
    const std::size_t n = buf.size();
    const int limit = clamp_int(std::min(fc.payload(), work_.max_size()));
    // An oversized packet gets -1 without a library call and so shares the drop path below. A
    // result of 0 is not a failure: the packet just becomes empty.
    const int r = n > LZ4_MAX_INPUT_SIZE ? -1
                                         : LZ4_decompress_safe(reinterpret_cast<const char*>(buf.c_data()),
                                                               reinterpret_cast<char*>(work_.data()),
                                                               static_cast<int>(n), limit);
    if (r < 0) {
        drop(buf);
        return;
    }
    CRVN_LOG_AT(log_, 2, "LZ4 uncompress " << n << " -> " << r);
    take_result(buf, work_, static_cast<std::size_t>(r));
}

CompressLZ4::CompressLZ4(Frame::Ptr frame, SessionStats::Ptr stats, bool asym)
    : CompressLZ4Base(std::move(frame), std::move(stats), asym)
{
    CRVN_LOG_AT(log_, 1, "LZ4 init asym=" << asym);
}

void CompressLZ4::compress(BufferAllocated& buf, bool hint)
{
    if (buf.empty())
        return;
    const bool compressed = hint && !asym_ && try_compress(buf);
    // Framing comes after compression, so the byte moved is the block's own first: c0 c1 c2 leaves
    // as 0x69 c1 c2 c0.
    do_swap(buf, compressed ? LZ4_COMPRESS : NO_COMPRESS_SWAP);
}

void CompressLZ4::decompress(BufferAllocated& buf)
{
    if (buf.empty())
        return;
    switch (buf.pop_front()) {
    case LZ4_COMPRESS:
        // The block must be back in order before decoding: c1 c2 c0 becomes c0 c1 c2.
        do_unswap(buf);
        lz4_decompress(buf);
        break;
    case NO_COMPRESS_SWAP:
        do_unswap(buf);
        break;
    default:
        drop(buf);
        break;
    }
}

CompressLZ4v2::CompressLZ4v2(Frame::Ptr frame, SessionStats::Ptr stats, bool asym)
    : CompressLZ4Base(std::move(frame), std::move(stats), asym)
{
    CRVN_LOG_AT(log_, 1, "LZ4v2 init asym=" << asym);
}

void CompressLZ4v2::compress(BufferAllocated& buf, bool hint)
{
    if (buf.empty())
        return;
    const bool compressed = hint && !asym_ && try_compress(buf);
    v2_push(buf, compressed ? V2_LZ4 : V2_NO_COMPRESS);
}

void CompressLZ4v2::decompress(BufferAllocated& buf)
{
    // An empty packet yields V2_NO_COMPRESS and passes through, so no check is needed here.
    switch (v2_pull(buf)) {
    case V2_NO_COMPRESS:
        break;
    case V2_LZ4:
        lz4_decompress(buf);
        break;
    default:
        drop(buf);
        break;
    }
}

}  // namespace corvane
