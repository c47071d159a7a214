#pragma once
// Hex rendering of bytes for logs and reports: hardware addresses and certificate fields (lower case),
// certificate digests (upper case), all with ':' between bytes; and the digit reader of hex input.

#include <cstddef>
#include <string>

namespace corvane {

// Two hex digits per byte with `sep` between neighbouring bytes; "NULL" when `data` is null, an empty
// string for zero bytes.
std::string render_hex_sep(const unsigned char* data, std::size_t size, char sep, bool upper = false);
// The same without separators: two lower-case hex digits per byte, in byte order.
std::string render_hex(const unsigned char* data, std::size_t size);

// Value of one hex digit (0-9, a-f, A-F), or -1 for any other character.
constexpr int hex_digit_value(char c) noexcept
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace corvane
