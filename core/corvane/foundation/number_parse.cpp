#include "core/corvane/foundation/number_parse.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace corvane {

namespace {
bool is_digit(char c) noexcept
{
    return c >= '0' && c <= '9';
}

// Accumulates the digits of `text` into `value`, failing on an empty text, a non-digit or a value above
// `limit`.
bool read_digits(std::string_view text, std::uint64_t limit, std::uint64_t& value) noexcept
{
    if (text.empty())
        return false;
    std::uint64_t v = 0;
    for (const char c : text) {
        if (!is_digit(c))
            return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > limit)
            return false;
    }
    value = v;
    return true;
}
}  // namespace

bool parse_number(std::string_view text, std::uint32_t& value) noexcept
{
    std::uint64_t v = 0;
    if (!read_digits(text, std::numeric_limits<std::uint32_t>::max(), v))
        return false;
    value = static_cast<std::uint32_t>(v);
    return true;
}

bool parse_number(std::string_view text, std::int32_t& value) noexcept
{
    const bool neg = !text.empty() && text.front() == '-';
    if (neg)
        text.remove_prefix(1);
    // The magnitude of the smallest value is one more than that of the largest.
    const std::uint64_t limit = neg ? std::uint64_t{1} << 31 : (std::uint64_t{1} << 31) - 1;
    std::uint64_t v = 0;
    if (!read_digits(text, limit, v))
        return false;
    value = neg ? static_cast<std::int32_t>(-static_cast<std::int64_t>(v)) : static_cast<std::int32_t>(v);
    return true;
}

std::uint64_t parse_duration_value(std::string_view text, std::string_view name, std::uint32_t minimum,
                                   unsigned shift, bool milliseconds)
{
    const std::uint64_t max = milliseconds ? DURATION_MAX_MILLISECONDS : DURATION_MAX_SECONDS;
    // Any number of digits is allowed: once the value passes the maximum it only has to stay above it,
    // so it is held at max + 1 instead of overflowing.
    const std::uint64_t above = max + 1;
    std::uint64_t v = 0;
    bool ok = !text.empty();
    for (const char c : text) {
        if (!is_digit(c)) {
            ok = false;
            break;
        }
        v = std::min(v * 10 + static_cast<unsigned>(c - '0'), above);
    }
    if (!ok) {
        std::string detail(name);
        detail += ": error parsing number of ";
        detail += milliseconds ? "milliseconds" : "seconds";
        throw option_error(ERR_INVALID_OPTION_VAL, detail);
    }
    if (v != 0)
        v = shift < 32 ? std::min(v << shift, above) : above;
    if (v == 0 || v > max)
        v = max;
    if (v < minimum)
        v = minimum;
    return milliseconds ? v + ((3 * v) >> 7) : v << 10;
}

}  // namespace corvane
