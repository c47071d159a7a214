#pragma once
// Calendar dates as text, in the local time zone (TZ) with the "en_US_POSIX" locale's English month
// names, for the two patterns the programs use:
//   "[MMM d, yyyy, HH:mm:ss]"  (log lines: [Dec 3, 2025, 14:05:09])
//   "yyyy-MM-dd'T'HH:mm:ss"    (state timestamps: 2025-12-03T14:05:09)
// The pattern language is the platform's: MMM is the abbreviated month, MM and dd two-digit month and
// day, d the day without padding, yyyy the year with at least four digits, HH, mm and ss the 24-hour
// time; text inside single quotes and characters other than letters stand for themselves.

#include <string>
#include <string_view>

#include "platform/foundation/value.hpp"

namespace platform::foundation {

inline constexpr std::string_view kLogLineDatePattern = "[MMM d, yyyy, HH:mm:ss]";
inline constexpr std::string_view kTimestampDatePattern = "yyyy-MM-dd'T'HH:mm:ss";

// Throws std::invalid_argument for a pattern letter other than those above: patterns are the
// program's constants, never outside input.
std::string formatDate(const Date& date, std::string_view pattern);

}  // namespace platform::foundation
