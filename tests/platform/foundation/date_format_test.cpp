/*
 * Formats a set of instants with the two named patterns and compares the text with what the
 * system's date command prints for the same second and zone. It also checks that unknown pattern
 * fields are refused and quoted text is copied through. The formatter follows the process's time
 * zone, so a scoped zone must be in force while it runs.
 */
#include "platform/foundation/date_format.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <cmath>

#include "tests/platform/support/run_command.hpp"
#include "tests/platform/support/scoped_time_zone.hpp"

namespace platform::foundation {
namespace {

using TimeZone = test::ScopedTimeZone;

TEST(DateFormat, BothPatternsMatchDateInTwoZones)
{
    // Around a daylight-saving change, the turn of a year, single-digit days and a leap day.
    const double instants[] = {0, 951782400, 1710054000, 1710057600, 1733234709, 1735689599.9, 1735689600};
    for (const char* zone : {"UTC", "America/New_York"}) {
        TimeZone tz(zone);
        for (double t : instants) {
            SCOPED_TRACE(std::string(zone) + " " + std::to_string(t));
            const Date date = *Date::fromSecondsSince1970(t);
            // Whole seconds are rounded down: 1735689599.9 becomes 1735689599, the last second of
            // 2024 in UTC, and the formatter must not round up into the new year.
            const std::string at = "@" + std::to_string(static_cast<long long>(std::floor(t)));
            // The C locale fixes English month names, and TZ gives the child the zone that tz sets
            // here. The command's output ends in a line end, so one is added to the expected side.
            const auto expected = test::runCommand({"date", "-d", at, "+[%b %-d, %Y, %H:%M:%S]|%Y-%m-%dT%H:%M:%S"}, {},
                                                   {"LC_ALL=C", std::string("TZ=") + zone});
            ASSERT_EQ(expected.status, 0);
            EXPECT_EQ(formatDate(date, kLogLineDatePattern) + "|" + formatDate(date, kTimestampDatePattern) + "\n",
                      expected.out);
        }
    }
}

TEST(DateFormat, RefusesPatternFieldsItDoesNotKnow)
{
    EXPECT_THROW(formatDate(Date(), "yyyy-MM-dd zzz"), std::invalid_argument);
    EXPECT_THROW(formatDate(Date(), "EEE"), std::invalid_argument);
    TimeZone tz("UTC");
    // Quoted letters are copied as text and a doubled quote stands for one apostrophe. The default
    // date falls on midnight in UTC, which is why the zone is set first.
    EXPECT_EQ(formatDate(Date(), "'at' HH''mm"), "at 00'00");
}

}  // namespace
}  // namespace platform::foundation
