#include "core/corvane/foundation/split.hpp"

#include <algorithm>

namespace corvane::Split {

std::vector<std::string> by_char(std::string_view text, char delim, unsigned flags, std::uint32_t max)
{
    std::vector<std::string> r;
    by_char_each(text, delim, flags, max, [&r](std::string&& t) { r.push_back(std::move(t)); });
    return r;
}

std::vector<std::string> by_char(std::string_view text, char delim, int max)
{
    std::vector<std::string> r;
    if (max >= 0) {
        // A text of n bytes never yields more than n + 1 terms, so a large caller maximum must not turn
        // into a large (or, at INT_MAX, overflowing) reservation.
        const std::uint64_t want = static_cast<std::uint64_t>(max) + 1;
        r.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(want, text.size() + 1)));
    }
    by_char_each(text, delim, 0, max < 0 ? NO_LIMIT : static_cast<std::uint32_t>(max),
                 [&r](std::string&& t) { r.push_back(std::move(t)); });
    return r;
}

}  // namespace corvane::Split
