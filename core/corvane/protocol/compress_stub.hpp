#pragma once
// The framing of a connection that agreed on a compression framing but compresses nothing: the stub
// writes the one-byte framing (0xFA, or 0xFB in swap layout), the version-2 stub writes no header at all
// unless the payload starts with the header's marker byte.

#include "core/corvane/protocol/compress.hpp"
#include "core/corvane/protocol/compress_lzo_asym.hpp"

namespace corvane {

class CompressStub : public Compress {
public:
    CompressStub(Frame::Ptr frame, SessionStats::Ptr stats, bool swap);

    const char* name() const override { return "stub"; }
    void compress(BufferAllocated& buf, bool hint) override;
    void decompress(BufferAllocated& buf) override;

private:
    bool swap_;
    // Decodes LZO packets that a server sends although only the framing was agreed.
    CompressLZOAsym lzo_;
};

class CompressStubV2 : public Compress {
public:
    CompressStubV2(Frame::Ptr frame, SessionStats::Ptr stats);

    const char* name() const override { return "stubv2"; }
    void compress(BufferAllocated& buf, bool hint) override;
    void decompress(BufferAllocated& buf) override;
};

}  // namespace corvane
