#pragma once
// LZ4 block compression of data-channel packets (through liblz4), in the one-byte framing with swap
// layout ("lz4": 0x69 compressed, 0xFB not) or in the version-2 framing ("lz4v2": header 0x50 0x01
// compressed, no header or 0x50 0x00 not). An asymmetric object decompresses what the server sends but
// never compresses its own packets. A packet that does not shrink, or that cannot be compressed, is
// sent uncompressed.

#include "core/corvane/protocol/compress.hpp"

namespace corvane {

class CompressLZ4Base : public Compress {
protected:
    CompressLZ4Base(Frame::Ptr frame, SessionStats::Ptr stats, bool asym) noexcept
        : Compress(std::move(frame), std::move(stats)), asym_(asym)
    {
    }

    // Compresses the packet in place when that makes it smaller; false leaves it as it was. A packet
    // that cannot be compressed at all (no room for the worst case, or a failing library call) counts
    // COMPRESS_ERROR and stays unchanged.
    bool try_compress(BufferAllocated& buf);
    // Replaces the packet by its decompression, at most the decompression work context's payload; an
    // undecodable packet is counted and emptied.
    void lz4_decompress(BufferAllocated& buf);

    bool asym_;

private:
    BufferAllocated work_;
};

class CompressLZ4 : public CompressLZ4Base {
public:
    CompressLZ4(Frame::Ptr frame, SessionStats::Ptr stats, bool asym);

    const char* name() const override { return "lz4"; }
    void compress(BufferAllocated& buf, bool hint) override;
    void decompress(BufferAllocated& buf) override;
};

class CompressLZ4v2 : public CompressLZ4Base {
public:
    CompressLZ4v2(Frame::Ptr frame, SessionStats::Ptr stats, bool asym);

    const char* name() const override { return "lz4v2"; }
    void compress(BufferAllocated& buf, bool hint) override;
    void decompress(BufferAllocated& buf) override;
};

}  // namespace corvane
