#pragma once
// Decimal readers for numbers in untrusted text (profile directives, key/value input, pushed options), and
// the duration reader behind every timeout directive. Only plain decimal digits are accepted: no sign
// except the signed reader's leading minus, no blanks, no base prefix, nothing after the digits. A value
// that does not fit the result type is rejected like a stray character.

#include <cstdint>
#include <string_view>

#include "core/corvane/foundation/exception.hpp"

namespace corvane {

// "number_parse_exception: <caller's text>".
CRVN_EXCEPTION(number_parse_exception);

// Non-throwing readers: true and the value stored on success, false (value untouched) otherwise.
// Unsigned: one or more digits and nothing else.
bool parse_number(std::string_view text, std::uint32_t& value) noexcept;
// Signed: an optional leading '-', then one or more digits and nothing else.
bool parse_number(std::string_view text, std::int32_t& value) noexcept;

// The same readers throwing number_parse_exception(error_text) on failure. T is std::uint32_t or
// std::int32_t.
template <typename T>
T parse_number_throw(std::string_view text, std::string_view error_text)
{
    T value{};
    if (!parse_number(text, value))
        throw number_parse_exception(error_text);
    return value;
}

// Longest durations a directive may set: one week in seconds, one day in milliseconds.
inline constexpr std::uint64_t DURATION_MAX_SECONDS = 604800;
inline constexpr std::uint64_t DURATION_MAX_MILLISECONDS = 86400000;

// Reads a duration directive's argument and returns it as a duration in core time ticks (1/1024 s, the
// unit of TimeType). The text must be one or more decimal digits; the value is shifted left by `shift`
// (0 or 1), then 0 or anything above the maximum becomes the maximum, and anything below `minimum`
// becomes `minimum`. Seconds convert as value * 1024, milliseconds as value + (3 * value) / 128.
// Failure: option_error ERR_INVALID_OPTION_VAL "<name>: error parsing number of seconds" (or
// "milliseconds").
std::uint64_t parse_duration_value(std::string_view text, std::string_view name, std::uint32_t minimum,
                                   unsigned shift, bool milliseconds);

}  // namespace corvane
