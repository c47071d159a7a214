#pragma once
// UTF-8 checks, the printable rendering of untrusted text, and UTF-8 to UTF-16 conversion.
//
// `utf8_printable` is the one way untrusted text (profile content, file paths, server messages) enters a
// message or a log line: control bytes and broken sequences never reach the reader as they are.
//
// Well-formed UTF-8 everywhere here is the table of RFC 3629 section 4: a lead byte 00-7F or C2-F4, every
// further byte 80-BF, and after E0 a second byte of at least A0, after ED at most 9F, after F0 at least
// 90, after F4 at most 8F. So no overlong forms, no surrogates, nothing above U+10FFFF.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/corvane/foundation/buffer.hpp"
#include "core/corvane/foundation/exception.hpp"

namespace corvane::Unicode {

CRVN_SIMPLE_EXCEPTION(unicode_src_overflow);   // the text ends inside a sequence
CRVN_SIMPLE_EXCEPTION(unicode_dest_overflow);  // the output area is exhausted
CRVN_SIMPLE_EXCEPTION(unicode_malformed);      // an ill-formed sequence

// Limit words: the low 30 bits hold a character maximum (0 = none); the high bits are flags whose meaning
// depends on the function. Bit 31 "or any higher bit" counts as set.
inline constexpr std::size_t UTF8_LIMIT_MASK = (std::size_t{1} << 30) - 1;
// utf8_printable: drop unprintable bytes instead of writing '?'.
inline constexpr std::size_t UTF8_FILTER = std::size_t{1} << 30;
// utf8_printable: keep tab, line feed and carriage return as they are instead of turning them into blanks.
inline constexpr std::size_t UTF8_PASS_FMT = std::size_t{1} << 31;
// is_valid_utf8: reject ASCII control characters (00-1F, 7F).
inline constexpr std::size_t UTF8_NO_CTRL = std::size_t{1} << 30;
// is_valid_utf8: reject ASCII white space (blank, 09-0D).
inline constexpr std::size_t UTF8_NO_SPACE = std::size_t{1} << 31;

// Length (1-4) of the well-formed sequence at the start of the `n` bytes at `p`, or 0 when the bytes
// there are ill-formed or the sequence does not fit in `n`.
std::size_t well_formed_length(const unsigned char* p, std::size_t n) noexcept;

// Printable copy of `text`. Well-formed sequences other than ASCII control characters are copied; tab,
// line feed and carriage return become a blank (kept with UTF8_PASS_FMT); any other byte becomes '?'
// (dropped with UTF8_FILTER). With a maximum of m characters, at most m input characters are rendered,
// followed by "..." only when input remains.
std::string utf8_printable(std::string_view text, std::size_t limit);

// Number of characters: each complete well-formed sequence counts once, any other byte once by itself.
std::size_t utf8_length(std::string_view text) noexcept;

// True when the `size` bytes at `data` are well-formed UTF-8 with no NUL byte, within a non-zero character
// maximum, and free of control characters (UTF8_NO_CTRL) or white space (UTF8_NO_SPACE) when asked.
bool is_valid_utf8(const unsigned char* data, std::size_t size, std::size_t limit = 0) noexcept;
inline bool is_valid_utf8(std::string_view text, std::size_t limit = 0) noexcept
{
    return is_valid_utf8(reinterpret_cast<const unsigned char*>(text.data()), text.size(), limit);
}

// Converts UTF-8 text to UTF-16 code units in host byte order (characters above U+FFFF become surrogate
// pairs). The result's size and capacity are exactly twice the unit count (no storage for an empty text),
// flags START_FULL. Throws unicode_src_overflow when the text ends inside a sequence, unicode_malformed on
// an ill-formed sequence.
BufferPtr string_to_utf16(std::string_view text);

}  // namespace corvane::Unicode
