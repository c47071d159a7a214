#pragma once
// Decoder of the LZO1X compressed format, for the data-channel packets that a peer compresses with LZO.
// The client never compresses with LZO, so only the decoder exists. Every step is bounds-checked
// against both the input and the output area: a damaged or hostile packet yields an error code, never a
// read or write outside the two areas.

#include <cstddef>

namespace corvane {

namespace LZO {
enum Result : int {
    OK = 0,
    INPUT_ENDED = -1,          // the input ended where the next instruction was expected
    INPUT_NOT_CONSUMED = -2,   // the end marker came before the end of the input
    INPUT_OVERRUN = -3,        // a run, a count or the end marker needs more input than remains
    OUTPUT_OVERRUN = -4,       // no room for a literal run or a match
    LOOKBEHIND_OVERRUN = -5,   // a match source lies before the start of the output
    INVALID_ENCODING = -6,     // an end marker with a length field other than 1
    INPUT_TOO_LONG = -7,       // more than MAX_INPUT_SIZE bytes of input
};

// Longest input accepted: a data-channel packet never comes near it, and it bounds the run-length
// extensions so that no count can overflow.
inline constexpr std::size_t MAX_INPUT_SIZE = 65536;
}  // namespace LZO

// Decodes `in_len` bytes at `in` into the `out_len` bytes of room at `out`. On return `out_len` holds
// the number of bytes produced, also on failure (0 when nothing was decoded). Returns an LZO::Result.
int lzo1x_decompress_safe(const unsigned char* in, std::size_t in_len, unsigned char* out, std::size_t& out_len) noexcept;

}  // namespace corvane
