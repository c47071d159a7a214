/*
 * Decodes UTF-8 strictly and builds validation, UTF-16 measuring and UTF-16 conversion on that one
 * decoder, so they agree on what is well-formed. The decoder moves the position only on success,
 * and the callers stop at the first bad sequence. The alphanumeric test is separate: a binary
 * search in a constant table of ranges.
 */
#include "platform/foundation/unicode.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace platform::foundation {

namespace {

struct Range {
    char16_t first;
    char16_t last;
};

// The search in isAlphanumeric needs these ranges in ascending order and without overlap; both
// ends are inclusive.
constexpr Range kAlphanumeric[] = {
#include "platform/foundation/alphanumeric_table.inc"
};

// Decodes the code point at `pos` and advances past it; false for an ill-formed sequence.
bool nextCodePoint(std::string_view text, std::size_t& pos, char32_t& cp)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(pos);
    std::size_t length;
    char32_t min;
    if (b0 < 0x80) {
        cp = b0;
        ++pos;
        // C0 and C1 are left out because they could only begin overlong forms of ASCII.
        return true;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return false;
    }
    // Checked before the continuation bytes are read, so a cut-off sequence is not read past the
    // end.
    if (text.size() - pos < length)
        return false;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80)
            return false;
        cp = (cp << 6) | (b & 0x3F);
    }
    // The lead byte alone does not rule out everything: E0 80 80 decodes to 0, below the minimum
    // of 0x800 for three bytes.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return false;
    pos += length;
    return true;
}

}  // namespace

std::size_t wellFormedLength(std::string_view text, std::size_t pos)
{
    std::size_t end = pos;
    char32_t cp;
    if (pos >= text.size() || !nextCodePoint(text, end, cp))
        return 0;
    return end - pos;
}

bool isValidUTF8(std::string_view text)
{
    std::size_t pos = 0;
    char32_t cp;
    while (pos < text.size())
        if (!nextCodePoint(text, pos, cp))
            return false;
    return true;
}

std::optional<std::size_t> utf16Length(std::string_view text)
{
    std::size_t pos = 0;
    std::size_t units = 0;
    char32_t cp;
    while (pos < text.size()) {
        if (!nextCodePoint(text, pos, cp))
            return std::nullopt;
        units += cp >= 0x10000 ? 2 : 1;
    }
    return units;
}

std::optional<std::u16string> toUTF16(std::string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    char32_t cp;
    while (pos < text.size()) {
        if (!nextCodePoint(text, pos, cp))
            return std::nullopt;
        if (cp >= 0x10000) {
            // For U+1F600 the remainder is 0xF600; its upper bits 0x3D and lower ten bits 0x200
            // give D83D DE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

bool isAlphanumeric(char16_t unit)
{
    // This finds the first range starting after the unit, so only the one before it can hold the
    // unit.
    auto it = std::upper_bound(std::begin(kAlphanumeric), std::end(kAlphanumeric), unit,
                               [](char16_t u, const Range& r) { return u < r.first; });
    return it != std::begin(kAlphanumeric) && unit <= std::prev(it)->last;
}

}  // namespace platform::foundation
