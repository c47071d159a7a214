#pragma once
// Compression framing of data-channel packets. Before a packet is encrypted, the key context's
// Compress object puts a framing byte (or a two-byte header) on it that says whether and how the payload
// is compressed; after decryption the same object removes it and decompresses. The framing variants
// and which objects write them:
//
//   0xFA            not compressed                     stub and LZO objects without swap
//   0xFB            not compressed, swap layout        stub and LZO objects with swap, LZ4
//   0x66 / 0x67     LZO compressed (plain / swap)      only received; this client never compresses LZO
//   0x69            LZ4 compressed, swap layout        LZ4
//   0x50 0x00       version 2, not compressed          version-2 objects, only before a first byte 0x50
//   0x50 0x01       version 2, LZ4 compressed          LZ4v2
//
// Swap layout: the payload's first byte moves to the end and the framing byte takes its place
// (p0 p1 ... pn-1 becomes B p1 ... pn-1 p0), so that the payload keeps its position in the buffer.
//
// Everything works in place: each object keeps one work buffer and exchanges storage with the packet
// instead of copying a result back. A packet that cannot be decoded is counted as COMPRESS_ERROR and
// emptied (the caller drops it); a buffer without room for the framing raises BufferException. An object
// belongs to one key context and is used on its session's thread only.

#include <cstdint>
#include <utility>

#include "core/corvane/foundation/buffer.hpp"
#include "core/corvane/foundation/frame.hpp"
#include "core/corvane/foundation/log.hpp"
#include "core/corvane/foundation/rc.hpp"
#include "core/corvane/foundation/session_stats.hpp"

namespace corvane {

class Compress : public RC<thread_unsafe_refcount>, public logging::LoggingMixin<1, 4, Compress> {
public:
    using Ptr = RCPtr<Compress>;

    // Framing bytes.
    enum : unsigned char {
        NO_COMPRESS = 0xFA,
        NO_COMPRESS_SWAP = 0xFB,
        LZO_COMPRESS = 0x66,
        LZO_COMPRESS_SWAP = 0x67,
        LZ4_COMPRESS = 0x69,
        V2_MARKER = 0x50,  // first byte of a version-2 header
    };
    // Second byte of a version-2 header.
    enum : unsigned char {
        V2_NO_COMPRESS = 0,
        V2_LZ4 = 1,
    };

    virtual const char* name() const = 0;
    // Frames the packet in place; with `hint` set the object may compress it first.
    virtual void compress(BufferAllocated& buf, bool hint) = 0;
    // Removes the framing and decompresses in place; an undecodable packet is counted and emptied.
    virtual void decompress(BufferAllocated& buf) = 0;

protected:
    Compress(Frame::Ptr frame, SessionStats::Ptr stats) noexcept
        : frame_(std::move(frame)), stats_(std::move(stats))
    {
    }

    void count_error() { stats_->error(Error::COMPRESS_ERROR); }
    // Counts COMPRESS_ERROR and empties the packet.
    void drop(Buffer& buf)
    {
        count_error();
        buf.clear();
    }

    // Swap framing: a non-empty packet's first byte is appended at the end (the storage grows by one
    // byte when it has no room) and `op` written over it; an empty packet just receives `op`.
    static void do_swap(BufferAllocated& buf, unsigned char op);
    // The one-byte framing of a packet sent uncompressed: 0xFB in swap layout, else 0xFA in front
    // (buffer_push_front_headroom without headroom). Empty packets stay empty.
    static void frame_uncompressed(BufferAllocated& buf, bool swap);
    // After the framing byte was removed: moves the last byte back to the front when at least two
    // bytes remain.
    static void do_unswap(Buffer& buf);
    // Puts the version-2 header (0x50, value) in front, moving the payload back when the headroom is
    // short; with value 0 and a first byte other than 0x50 nothing is added. An empty packet raises
    // buffer_const_index, no room at all buffer_headroom.
    static void v2_push(Buffer& buf, unsigned char value);
    // Removes a version-2 header and returns its value; a packet that does not start with 0x50 (or is
    // empty) is left as it is and gives 0. A lone 0x50 raises buffer_const_index.
    static unsigned char v2_pull(Buffer& buf);

    // Makes the work buffer's `n` bytes the packet: the two buffers exchange storage, so the packet's
    // old storage becomes the next work buffer.
    static void take_result(BufferAllocated& buf, BufferAllocated& work, std::size_t n)
    {
        work.set_size(n);
        buf.swap(work);
    }

    Frame::Ptr frame_;
    SessionStats::Ptr stats_;
};

// Method NONE: packets pass unchanged in both directions.
class CompressNull : public Compress {
public:
    CompressNull(Frame::Ptr frame, SessionStats::Ptr stats) noexcept : Compress(std::move(frame), std::move(stats)) {}

    const char* name() const override { return "null"; }
    void compress(BufferAllocated&, bool) override {}
    void decompress(BufferAllocated&) override {}
};

}  // namespace corvane
