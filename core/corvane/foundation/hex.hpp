#pragma once
// Hex rendering of bytes for logs and reports: hardware addresses and certificate fields (lower case),
// certificate digests (upper case), all with ':' between bytes.

#include <cstddef>
#include <string>

namespace corvane {

// Two hex digits per byte with `sep` between neighbouring bytes; "NULL" when `data` is null, an empty
// string for zero bytes.
std::string render_hex_sep(const unsigned char* data, std::size_t size, char sep, bool upper = false);

}  // namespace corvane
