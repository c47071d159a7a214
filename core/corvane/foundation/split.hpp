#pragma once
// Splitting a text at a delimiter byte: the option readers split comma and colon lists with it, and the
// option model builds its own form (appending into an `Option` under a parse budget) on `by_char_each`.
//
// Rules shared by every form: a delimiter ends the current term only while fewer than `max` splits were
// made; after that it is an ordinary byte of the last term. The last term is always emitted, so an empty
// text gives one empty term and a trailing delimiter gives a final empty term.

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::Split {

enum : unsigned {
    TRIM_LEADING_SPACES = 1,  // white space at the start of each term is dropped
    TRIM_SPECIAL = 2,         // every byte 0xFF is dropped
};

// Maximum split count meaning "no limit".
inline constexpr std::uint32_t NO_LIMIT = 0xffffffffu;

// Walks `text` and calls `on_term(std::string&&)` for every finished term, in order. Exceptions thrown
// by `on_term` propagate and stop the walk.
template <typename OnTerm>
void by_char_each(std::string_view text, char delim, unsigned flags, std::uint32_t max, OnTerm&& on_term)
{
    std::string term;
    std::uint64_t splits = 0;
    const bool unlimited = max == NO_LIMIT;
    for (const char c : text) {
        if (c == delim && (unlimited || splits < max)) {
            on_term(std::move(term));
            term.clear();
            ++splits;
        } else if ((flags & TRIM_SPECIAL) && static_cast<unsigned char>(c) == 0xff) {
            continue;
        } else if ((flags & TRIM_LEADING_SPACES) && term.empty() &&
                   std::isspace(static_cast<unsigned char>(c))) {
            continue;
        } else {
            term.push_back(c);
        }
    }
    on_term(std::move(term));
}

// Splits into a vector with flags (TRIM_*) and a maximum split count (NO_LIMIT for none).
std::vector<std::string> by_char(std::string_view text, char delim, unsigned flags = 0,
                                 std::uint32_t max = NO_LIMIT);

// Splits into a vector without flags; a negative `max` means no limit. Note that a plain `int` third
// argument selects this form, so pass flags as unsigned (the TRIM_* constants are).
std::vector<std::string> by_char(std::string_view text, char delim, int max);

}  // namespace corvane::Split
