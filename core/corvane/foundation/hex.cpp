/*
 * Turns bytes into hex text, high digit first, through one shared routine.
 */
#include "core/corvane/foundation/hex.hpp"

namespace corvane {

namespace {
// `sep` 0 joins the digit pairs directly.
std::string render(const unsigned char* data, std::size_t size, char sep, bool upper)
{
    if (!data)
        return "NULL";
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    // Three bytes with separators take 3 * 3 - 1 = 8 characters; without them this reserves more
    // than is used. Zero is handled apart because the unsigned subtraction would wrap.
    out.reserve(size ? size * 3 - 1 : 0);
    for (std::size_t i = 0; i < size; ++i) {
        if (i && sep)
            out.push_back(sep);
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0f]);
    }
    return out;
}
}  // namespace

std::string render_hex_sep(const unsigned char* data, std::size_t size, char sep, bool upper)
{
    return render(data, size, sep, upper);
}

std::string render_hex(const unsigned char* data, std::size_t size)
{
    return render(data, size, 0, false);
}

}  // namespace corvane
