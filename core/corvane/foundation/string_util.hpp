#pragma once
// Small string functions shared by every layer of the core (option readers, the profile parser, the TLS
// layer, the proxy transport). Classification and case mapping go through the C library in the process's
// locale; in the default "C" locale only ASCII bytes are letters or white space. None of them throws except
// on memory exhaustion.

#include <string>
#include <string_view>
#include <vector>

namespace corvane::string {

// The text without leading and trailing white space; white space only gives an empty string.
std::string trim_copy(std::string_view text);

// The text without its leading white space.
std::string strip_leading_space(std::string_view text);

// True when `text` begins with `prefix` (bytewise); an empty prefix is always true.
bool starts_with(std::string_view text, std::string_view prefix) noexcept;

// Appends `c` to `s` in place unless `s` already ends with it (an empty string receives it).
void add_trailing(std::string& s, char c);

// Byte-by-byte case mapping in the current locale.
std::string to_upper_copy(std::string_view text);
std::string to_lower_copy(std::string_view text);

// The strings with `sep` between neighbours; with `tail` set a non-empty result also ends in `sep`.
std::string join(const std::vector<std::string>& strings, std::string_view sep, bool tail = false);

}  // namespace corvane::string
