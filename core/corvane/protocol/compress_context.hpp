#pragma once
// The compression setting of a protocol configuration: which framing (and codec) the data channel uses
// and whether it is asymmetric (the client decompresses what the server sends but does not compress its
// own packets). The profile chooses it and the server's push may change it; each key context asks it for
// a Compress object when its data channel is built. The client's policy (may it compress at all) is
// ProtoContextCompressionOptions.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/foundation/frame.hpp"
#include "core/corvane/foundation/rc.hpp"
#include "core/corvane/foundation/session_stats.hpp"
#include "core/corvane/protocol/compress.hpp"

namespace corvane {

class CompressContext {
public:
    // A compressor was asked for a method this system cannot make (SNAPPY, or a value out of range).
    CRVN_SIMPLE_EXCEPTION(compressor_unavailable);

    enum Type : std::uint32_t {
        NONE = 0,
        COMP_STUB = 1,    // one-byte framing, never compressed (swap layout)
        COMP_STUBv2 = 2,  // version-2 framing, never compressed
        ANY = 3,          // the client offers every method; frames like COMP_STUB until the server chooses
        ANY_LZO = 4,      // the client offers the LZO methods; frames like LZO_STUB
        LZO = 5,
        LZO_SWAP = 6,
        LZO_STUB = 7,  // one-byte framing without swap, never compressed
        LZ4 = 8,
        LZ4v2 = 9,
        SNAPPY = 10,  // named by peers, not made here
    };

    constexpr CompressContext() noexcept = default;
    constexpr CompressContext(Type method, bool asym) noexcept : method_(method), asym_(asym) {}

    constexpr Type method() const noexcept { return method_; }
    constexpr bool asym() const noexcept { return asym_; }

    // The method named `name` exactly (case-sensitive): "stub", "stub-v2", "lzo", "lzo-swap",
    // "lzo-stub", "lz4", "lz4-v2", "snappy"; NONE for any other text (callers read NONE as unknown).
    static Type method_from_name(std::string_view name) noexcept;
    // The method's name as logs show it ("COMP_STUBv2", "LZ4", ...); "NONE" outside 1 to 10.
    static const char* method_to_string(std::uint32_t method) noexcept;
    // Whether new_compressor can make the method.
    static bool method_available(Type method) noexcept { return method <= LZ4v2; }

    // Bytes the framing adds to a packet at most: 0 for NONE, 2 for the version-2 methods, else 1.
    unsigned framing_overhead() const noexcept;
    // The peer-information lines announcing what this client can decode, each ending in a line feed.
    std::string peer_info_string() const;

    // A new framing object for this setting, sharing the frame and the statistics. Throws
    // compressor_unavailable for SNAPPY or an out-of-range method.
    Compress::Ptr new_compressor(const Frame::Ptr& frame, const SessionStats::Ptr& stats) const;

private:
    Type method_ = NONE;
    bool asym_ = false;
};

// The client's compression policy, made by the client API from its compression-mode setting and read
// by the protocol configuration when it loads the profile and when it accepts the server's push.
class ProtoContextCompressionOptions : public RC<thread_safe_refcount> {
public:
    using Ptr = RCPtr<ProtoContextCompressionOptions>;

    enum Mode : std::uint32_t {
        COMPRESS_NO = 0,    // "no": frame as agreed, never compress
        COMPRESS_YES = 1,   // "yes"
        COMPRESS_ASYM = 2,  // "asym": decompress what the server sends, never compress
    };

    ProtoContextCompressionOptions() noexcept = default;
    explicit ProtoContextCompressionOptions(Mode mode) noexcept : compression_mode(mode) {}

    Mode compression_mode = COMPRESS_NO;
};

}  // namespace corvane
