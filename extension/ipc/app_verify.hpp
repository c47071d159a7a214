#pragma once
// Application verification: a profile may carry, between the comment lines
// "# CRVN_PORTWAY_APP_VERIFY_START" and "# CRVN_PORTWAY_APP_VERIFY_STOP", a Base64 block of rules that
// ask which value (usually the version) of certain installed applications this machine has. Before the
// profile reaches the core, the rules are evaluated against the list of installed applications the
// privileged helper reports, and the answers are appended as "setenv UV_APPVER_<name> "<value>""
// directives, which the client hands to the server like other user-defined values. Answers that the
// profile carries itself are removed first, so a profile cannot forge them.
//
// The block, decoded, holds section lines ("['all']", "['mac']"; "['win']" and "['linux']" sections are
// skipped) and rules "<name>=<pattern>". A "['mac']" rule overrides an "['all']" rule of the same name.
// A name that is empty or holds a blank, a control byte, a quote, a backslash, "#" or ";" is ignored:
// written into the directive it could add an argument. Each pattern is a regular expression, matched
// without case anywhere in each application key: exactly one matching key gives its value, none
// "ERR_NOT_FOUND", several "ERR_MANY_FOUND", a pattern that does not compile "ERR_REGEX".
//
// Patterns come from the profile and are matched with RE2, in time linear in the key, never by
// backtracking. RE2 refuses back-references and look-arounds, and patterns over 1,024 bytes are not
// compiled: these give "ERR_REGEX" too.
//
// No failure stops a connection: the worst result is the cleaned profile without "UV_APPVER_" lines.
// Logs go to subsystem "corvane.connect", category "ne.dpc".

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

inline constexpr double kAppVerifyHelperTimeout = 30;
inline constexpr std::size_t kMaxAppVerifyPatternBytes = 1024;

// The profile text with its own "setenv UV_APPVER_" lines removed and the block's answers appended.
// Asks the helper (at most 30 s) only when the block holds at least one rule.
std::string processAppVerifyBlock(const std::string& profile);

// The parts, for the callers that test them.
namespace app_verify {

// The profile without the lines that match "^\s*setenv\s+UV_APPVER_\S+.*$" (one trailing carriage
// return ignored); the text unchanged when no line matches.
std::string cleanProfile(const std::string& profile);
// Whether `line` (its trailing carriage return already removed) is such a line.
bool isInjectedAnswer(std::string_view line);
// The effective rules of the profile's block, by name; empty without a block or rules. `decodeFailed`
// (may be null) is set when a block is there but does not decode.
std::map<std::string, std::string> blockRules(const std::string& profile, bool* decodeFailed);
// The rules of a decoded block.
std::map<std::string, std::string> parseRules(std::string_view decoded);
// The value of the rule `pattern` against `apps` (key to value): the one match's value, or
// "ERR_NOT_FOUND", "ERR_MANY_FOUND", "ERR_REGEX".
std::string evaluateRule(const std::string& pattern, const std::map<std::string, std::string>& apps);
// Whether `pattern` matches somewhere in `key` without case; nullopt when it does not compile.
std::optional<bool> searchIgnoringCase(const std::string& pattern, std::string_view key);
// The "list" of the helper's answer; throws std::runtime_error when the answer does not parse or a
// value cannot be read as text.
std::map<std::string, std::string> parseAppList(std::string_view answer);
// The directive lines, each preceded by a line feed.
std::string directives(const std::map<std::string, std::string>& rules, const std::map<std::string, std::string>& apps);

}  // namespace app_verify
