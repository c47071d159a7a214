#pragma once
// LZO framing for a peer that compresses with LZO: received packets are decompressed (0x66, or 0x67 in
// swap layout), sent packets are only framed as not compressed (0xFA, or 0xFB with swap). The stub
// objects keep one of these to decode LZO packets that a server sends although compression was not
// agreed.

#include "core/corvane/protocol/compress.hpp"

namespace corvane {

class CompressLZOAsym : public Compress {
public:
    CompressLZOAsym(Frame::Ptr frame, SessionStats::Ptr stats, bool swap, bool asym);

    const char* name() const override { return "lzo-asym"; }
    void compress(BufferAllocated& buf, bool hint) override;
    void decompress(BufferAllocated& buf) override;

    // Replaces the packet (without its framing byte) by its LZO decoding, at most the decompression
    // work context's payload; an undecodable packet is counted and emptied.
    void lzo_decompress(BufferAllocated& buf);

private:
    bool swap_;
    BufferAllocated work_;
};

}  // namespace corvane
