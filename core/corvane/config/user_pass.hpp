#pragma once
// Reading a credentials directive ("auth-user-pass", "http-proxy-user-pass") of a parsed profile: the
// directive alone asks the application for credentials; with one argument, usually an inline block, the
// first line is the user name and the second the password.

#include <string_view>
#include <vector>

#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/foundation/option_list.hpp"
#include "core/corvane/foundation/secret_string.hpp"

namespace corvane::UserPass {

// "creds_error: <name> : credentials option incorrectly specified".
CRVN_EXCEPTION(creds_error);

// Longest credentials argument in characters, and longest line of it in bytes (line feed counted).
inline constexpr std::size_t MAX_CREDS_LEN = 1024;

// Looks up the last occurrence of `name` (every occurrence is marked). Returns false when it is absent,
// true otherwise. With `user_pass` given, appends the user name and then the password, when the argument
// has those lines; a third line and beyond are ignored.
// Throws creds_error for two or more arguments, option_error for an argument over 1024 characters, and
// SplitLinesType::overflow_error for a line over 1024 bytes (lines appended before it stay appended).
bool parse(OptionList& options, std::string_view name, std::vector<SecretString>* user_pass = nullptr);

}  // namespace corvane::UserPass
