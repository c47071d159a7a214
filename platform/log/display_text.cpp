/*
 * Walks a text once from front to back. Each step measures the UTF-8 sequence at the position,
 * decodes it, looks the code point up in a sorted range table, and appends either the original
 * bytes or an ASCII escape. A piece's size is checked before it is appended, so a cut falls
 * between pieces. The table is constant and calls share no other state.
 */
#include "platform/log/display_text.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>

#include "platform/foundation/unicode.hpp"

namespace platform::log {

namespace {

struct Range {
    char32_t first;
    char32_t last;
};

// Unicode's control (Cc), format (Cf), line separator (Zl) and paragraph separator (Zp) characters, as
// of Unicode 15, in order. The test checks them against python3's unicodedata.
constexpr std::array<Range, 23> kEscaped = {{
    {0x0000, 0x001f},   {0x007f, 0x009f},   {0x00ad, 0x00ad},   {0x0600, 0x0605},   {0x061c, 0x061c},
    {0x06dd, 0x06dd},   {0x070f, 0x070f},   {0x0890, 0x0891},   {0x08e2, 0x08e2},   {0x180e, 0x180e},
    {0x200b, 0x200f},   {0x2028, 0x202e},   {0x2060, 0x2064},   {0x2066, 0x206f},   {0xfeff, 0xfeff},
    {0xfff9, 0xfffb},   {0x110bd, 0x110bd}, {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3},
    {0x1d173, 0x1d17a}, {0xe0001, 0xe0001}, {0xe0020, 0xe007f},
}};

// The code point of the well-formed sequence of `len` bytes at `p`.
char32_t decode(const unsigned char* p, std::size_t len) noexcept
{
    if (len == 1)
        return p[0];
    // The shift leaves the lead byte's payload bits: 0x1f for two bytes, 0x0f for three, 0x07 for
    // four. C2 9B gives 2, then (2 << 6) | 0x1b = U+009B.
    char32_t c = p[0] & (0x7f >> len);
    for (std::size_t i = 1; i < len; ++i)
        c = (c << 6) | (p[i] & 0x3f);
    return c;
}

std::string escape(char32_t c)
{
    char out[16];
    if (c <= 0xffff)
        std::snprintf(out, sizeof out, "\\u%04x", static_cast<unsigned>(c));
    else
        std::snprintf(out, sizeof out, "\\U%08x", static_cast<unsigned>(c));
    return out;
}

std::string escapeByte(unsigned char b)
{
    char out[8];
    std::snprintf(out, sizeof out, "\\x%02x", b);
    return out;
}

}  // namespace

bool isEscapedCodePoint(char32_t c) noexcept
{
    // The ranges are sorted and disjoint, so only the last one starting at or before `c` can hold
    // it. For U+0041 that is 0x0000 to 0x001f, which ends too early, so the answer is false.
    const auto after = std::upper_bound(kEscaped.begin(), kEscaped.end(), c,
                                        [](char32_t value, const Range& r) { return value < r.first; });
    return after != kEscaped.begin() && c <= std::prev(after)->last;
}

std::string displayText(std::string_view text, std::size_t limit, LineFeeds lineFeeds, std::size_t maxLines)
{
    std::size_t lines = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::string out;
    out.reserve(std::min(n, limit) + 24);
    for (std::size_t i = 0; i < n;) {
        const std::size_t len = foundation::wellFormedLength(text, i);
        std::string piece;
        std::string_view kept;
        if (len == 0) {
            piece = escapeByte(p[i]);
        } else if (const char32_t c = decode(p + i, len); lineFeeds == LineFeeds::Keep && c == '\r' &&
                                                          (i + 1 == n || p[i + 1] == '\n')) {
            // A line's end written as CR LF: the line feed is the end.
            ++i;
            continue;
        } else if (isEscapedCodePoint(c) && !(c == '\n' && lineFeeds == LineFeeds::Keep)) {
            piece = escape(c);
        } else {
            kept = text.substr(i, len);
        }
        const std::size_t size = piece.empty() ? kept.size() : piece.size();
        // Checked only when another piece follows, so a text that fills the limit exactly is not
        // cut. The tail comes on top of the limit: "a\nb" with maxLines 1 gives "a\n... [3
        // bytes]".
        if (out.size() + size > limit || lines == maxLines) {
            out += "... [" + std::to_string(n) + " bytes]";
            if (lineFeeds == LineFeeds::Keep && text.back() == '\n')
                out += '\n';
            return out;
        }
        if (piece.empty())
            out.append(kept);
        else
            out += piece;
        if (kept == "\n")
            ++lines;
        // A malformed byte moves on by one, so a valid sequence right after it is still
        // recognised.
        i += len == 0 ? 1 : len;
    }
    return out;
}

}  // namespace platform::log
