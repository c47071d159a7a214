/*
 * Turns the compression method held in the context into what the connection needs from it: the
 * bytes to reserve for framing, the peer-information lines and the framing object. Two static
 * helpers translate between methods and text without a context. The enum, the tables and the
 * switches are matched by hand, so a new method has to be entered in each of them.
 */
#include "core/corvane/protocol/compress_context.hpp"

#include "core/corvane/protocol/compress_lz4.hpp"
#include "core/corvane/protocol/compress_lzo_asym.hpp"
#include "core/corvane/protocol/compress_stub.hpp"

namespace corvane {

namespace {
struct Named {
    std::string_view name;
    CompressContext::Type method;
};
// ANY and ANY_LZO have no entry, so method_from_name cannot return them.
constexpr Named names[] = {
    {"stub", CompressContext::COMP_STUB}, {"stub-v2", CompressContext::COMP_STUBv2},
    {"lzo", CompressContext::LZO},        {"lzo-swap", CompressContext::LZO_SWAP},
    {"lzo-stub", CompressContext::LZO_STUB}, {"lz4", CompressContext::LZ4},
    {"lz4-v2", CompressContext::LZ4v2},   {"snappy", CompressContext::SNAPPY},
};
}  // namespace

CompressContext::Type CompressContext::method_from_name(std::string_view name) noexcept
{
    for (const Named& n : names)
        if (n.name == name)
            return n.method;
    return NONE;
}

const char* CompressContext::method_to_string(std::uint32_t method) noexcept
{
    // Indexed by the enum value, so the order must follow Type: 8 gives "LZ4".
    static constexpr const char* strings[] = {
        "NONE", "COMP_STUB", "COMP_STUBv2", "ANY", "ANY_LZO", "LZO", "LZO_SWAP", "LZO_STUB", "LZ4", "LZ4v2", "SNAPPY",
    };
    return method < std::size(strings) ? strings[method] : "NONE";
}

// An upper bound: a version-2 packet sent uncompressed gains two bytes only when it starts with
// 0x50, but room must be there for that case.
unsigned CompressContext::framing_overhead() const noexcept
{
    switch (method_) {
    case NONE:
        return 0;
    case COMP_STUBv2:
    case LZ4v2:
        return 2;
    default:
        return 1;
    }
}

std::string CompressContext::peer_info_string() const
{
    switch (method_) {
    case COMP_STUB:
    case COMP_STUBv2:
    case LZO_STUB:
        return "IV_LZO_STUB=1\nIV_COMP_STUB=1\nIV_COMP_STUBv2=1\n";
    case ANY:
        return "IV_LZO=1\nIV_LZO_SWAP=1\nIV_LZ4=1\nIV_LZ4v2=1\nIV_COMP_STUB=1\nIV_COMP_STUBv2=1\n";
    case ANY_LZO:
        return "IV_LZO=1\nIV_LZO_SWAP=1\nIV_COMP_STUB=1\nIV_COMP_STUBv2=1\n";
    case LZO:
        return "IV_LZO=1\n";
    case LZO_SWAP:
        return "IV_LZO_SWAP=1\n";
    case LZ4:
        return "IV_LZ4=1\n";
    case LZ4v2:
        return "IV_LZ4v2=1\n";
    case NONE:
    case SNAPPY:
        break;
    }
    return {};
}

Compress::Ptr CompressContext::new_compressor(const Frame::Ptr& frame, const SessionStats::Ptr& stats) const
{
    // The stub's last argument selects the swap layout, so COMP_STUB and ANY send 0xFB while
    // ANY_LZO and LZO_STUB send 0xFA.
    switch (method_) {
    case NONE:
        return Compress::Ptr(new CompressNull(frame, stats));
    case COMP_STUB:
    case ANY:
        return Compress::Ptr(new CompressStub(frame, stats, true));
    case ANY_LZO:
    case LZO_STUB:
        return Compress::Ptr(new CompressStub(frame, stats, false));
    case COMP_STUBv2:
        return Compress::Ptr(new CompressStubV2(frame, stats));
    case LZO:
        return Compress::Ptr(new CompressLZOAsym(frame, stats, false, asym_));
    case LZO_SWAP:
        return Compress::Ptr(new CompressLZOAsym(frame, stats, true, asym_));
    case LZ4:
        return Compress::Ptr(new CompressLZ4(frame, stats, asym_));
    case LZ4v2:
        return Compress::Ptr(new CompressLZ4v2(frame, stats, asym_));
    case SNAPPY:
        break;
    }
    // With no default case in the switch, a value outside the enum also ends here.
    throw compressor_unavailable();
}

}  // namespace corvane
