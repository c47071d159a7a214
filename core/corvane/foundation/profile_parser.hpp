#pragma once
// Turning configuration text into options: the profile lexer and its two plainer variants, and the
// splitting of a text into an Option under a parse budget. The parsers that fill an OptionList from
// profile text, meta comments and key/value input are members of OptionList (option_list.hpp) and are
// defined beside these.
//
// The lexer splits a line at white space. Double or single quotes group text (an empty pair gives an
// empty string; an unterminated quote runs to the end of the line); a backslash makes the next byte
// literal, in quotes too, though an escaped blank outside quotes still separates; byte 0xFF is dropped.
// Only the profile lexer treats '#' and ';' outside quotes as the start of a comment.
//
// Every Limits charge throws option_error ERR_INVALID_CONFIG with the budget's message; the strings made
// before the failure stay in the option.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/corvane/foundation/option_list.hpp"
#include "core/corvane/foundation/split.hpp"
#include "core/corvane/foundation/split_lines.hpp"

namespace corvane::Split {

// Splits `text` at `delim` (flags and maximum as in split.hpp) and appends the terms to `option`,
// charging each to `limits` (may be null) before appending it.
void by_char(Option& option, std::string_view text, char delim, unsigned flags, std::uint32_t max,
             OptionList::Limits* limits = nullptr);

// The lexer with '#' and ';' as ordinary bytes, appending to `option` and charging each string.
void by_space_option(Option& option, std::string_view text, OptionList::Limits* limits = nullptr);

// The lexer with '#' and ';' as ordinary bytes and no budget.
std::vector<std::string> by_space(std::string_view text);

// Calls `on_term` with every comma-separated term of pushed option text, in order and empty ones too,
// as OptionList::parse_pushed_text splits it before it lexes each term with by_space_option.
void pushed_terms(std::string_view text, const std::function<void(std::string_view)>& on_term);

}  // namespace corvane::Split
