#include "core/corvane/foundation/unicode.hpp"

#include <algorithm>
#include <vector>

namespace corvane::Unicode {

namespace {

// Sequence length announced by a lead byte; 0 for F8-FF, which lead nothing. Continuation bytes and C0/C1
// announce one or two bytes here and are then rejected by the well-formedness check.
std::size_t lead_length(unsigned char b) noexcept
{
    if (b < 0xc0)
        return 1;
    if (b < 0xe0)
        return 2;
    if (b < 0xf0)
        return 3;
    if (b < 0xf8)
        return 4;
    return 0;
}

// True when the `len` bytes at `p` (len = lead_length(*p)) form a well-formed sequence.
bool well_formed(const unsigned char* p, std::size_t len) noexcept
{
    const unsigned char b = p[0];
    if (len == 1)
        return b < 0x80;
    if (b < 0xc2 || b > 0xf4)
        return false;
    for (std::size_t i = 1; i < len; ++i)
        if (p[i] < 0x80 || p[i] > 0xbf)
            return false;
    switch (b) {
    case 0xe0: return p[1] >= 0xa0;
    case 0xed: return p[1] <= 0x9f;
    case 0xf0: return p[1] >= 0x90;
    case 0xf4: return p[1] <= 0x8f;
    default: return true;
    }
}

const unsigned char* bytes(std::string_view s) noexcept
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::size_t well_formed_length(const unsigned char* p, std::size_t n) noexcept
{
    if (n == 0)
        return 0;
    const std::size_t len = lead_length(p[0]);
    return len && len <= n && well_formed(p, len) ? len : 0;
}

std::string utf8_printable(std::string_view text, std::size_t limit)
{
    const std::size_t max = limit & UTF8_LIMIT_MASK;
    const bool drop = (limit & UTF8_FILTER) != 0;
    const bool pass_fmt = (limit >> 31) != 0;
    const unsigned char* p = bytes(text);
    const std::size_t n = text.size();

    std::string out;
    out.reserve((max ? std::min(max, n) : n) + 3);
    std::size_t chars = 0;
    for (std::size_t i = 0; i < n; ++chars) {
        if (max && chars == max) {
            out += "...";
            break;
        }
        const unsigned char b = p[i];
        if (b >= 0x20 && b != 0x7f) {
            if (const std::size_t len = well_formed_length(p + i, n - i)) {
                out.append(text.substr(i, len));
                i += len;
                continue;
            }
        }
        if (b == '\t' || b == '\n' || b == '\r')
            out += pass_fmt ? static_cast<char>(b) : ' ';
        else if (!drop)
            out += '?';
        ++i;
    }
    return out;
}

std::size_t utf8_length(std::string_view text) noexcept
{
    const unsigned char* p = bytes(text);
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++chars)
        i += std::max<std::size_t>(well_formed_length(p + i, text.size() - i), 1);
    return chars;
}

bool is_valid_utf8(const unsigned char* data, std::size_t size, std::size_t limit) noexcept
{
    const std::size_t max = limit & UTF8_LIMIT_MASK;
    const bool no_ctrl = (limit & UTF8_NO_CTRL) != 0;
    const bool no_space = (limit >> 31) != 0;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < size;) {
        const unsigned char b = data[i];
        if (b == 0)
            return false;
        const std::size_t len = well_formed_length(data + i, size - i);
        if (!len)
            return false;
        if (len == 1) {
            if (no_ctrl && (b < 0x20 || b == 0x7f))
                return false;
            if (no_space && (b == ' ' || (b >= 0x09 && b <= 0x0d)))
                return false;
        }
        if (++chars > max && max)
            return false;
        i += len;
    }
    return true;
}

BufferPtr string_to_utf16(std::string_view text)
{
    const unsigned char* p = bytes(text);
    const std::size_t n = text.size();
    // One input byte never yields more than one unit (four bytes yield at most a surrogate pair), so this
    // area always suffices; the exhaustion checks below guard that reasoning.
    std::vector<std::uint16_t> work(n);
    std::size_t units = 0;
    for (std::size_t i = 0; i < n;) {
        const std::size_t len = lead_length(p[i]);
        if (len == 0)
            throw unicode_malformed();
        if (len > n - i)
            throw unicode_src_overflow();
        if (!well_formed(p + i, len))
            throw unicode_malformed();
        std::uint32_t cp = len == 1 ? p[i] : p[i] & (0x7fu >> len);
        for (std::size_t k = 1; k < len; ++k)
            cp = (cp << 6) | (p[i + k] & 0x3fu);
        i += len;
        // Lenient mode: a surrogate or a code point beyond U+10FFFF becomes U+FFFD. Well-formed input never
        // produces either; the check keeps the output valid UTF-16 whatever the decoder above lets through.
        if ((cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff)
            cp = 0xfffd;
        if (cp <= 0xffff) {
            if (units >= work.size())
                throw unicode_dest_overflow();
            work[units++] = static_cast<std::uint16_t>(cp);
        } else {
            if (units + 2 > work.size())
                throw unicode_dest_overflow();
            cp -= 0x10000;
            work[units++] = static_cast<std::uint16_t>(0xd800 + (cp >> 10));
            work[units++] = static_cast<std::uint16_t>(0xdc00 + (cp & 0x3ff));
        }
    }
    if (units == 0)
        return make_rc<BufferAllocatedRc>(std::size_t{0}, BufAllocFlags::START_FULL);
    return make_rc<BufferAllocatedRc>(reinterpret_cast<const unsigned char*>(work.data()), units * 2,
                                      BufAllocFlags::START_FULL);
}

}  // namespace corvane::Unicode
