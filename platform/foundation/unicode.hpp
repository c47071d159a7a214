#pragma once
// Text checks the callers need on UTF-8 strings and on the platform's UTF-16 code units.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::foundation {

// Well-formed UTF-8 by RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF, no stray or
// missing continuation bytes.
bool isValidUTF8(std::string_view text);
// The length of the well-formed sequence that starts at `pos` (1 to 4 bytes), or 0 when the bytes
// there start none (or `pos` is at the end).
std::size_t wellFormedLength(std::string_view text, std::size_t pos);
// The number of UTF-16 code units of the text (a string's length on the platform); nullopt when the
// text is not well-formed UTF-8.
std::optional<std::size_t> utf16Length(std::string_view text);
// The text as UTF-16 code units; nullopt when it is not well-formed UTF-8.
std::optional<std::u16string> toUTF16(std::string_view text);
// Whether the code unit is in the platform's alphanumeric set: Unicode general categories L, M and N.
// Surrogate halves are not.
bool isAlphanumeric(char16_t unit);

}  // namespace platform::foundation
