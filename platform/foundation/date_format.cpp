/*
 * Turns a Date into local calendar text in one pass over the pattern. The date is first cut to
 * whole seconds and broken into local fields; the loop then takes one quoted stretch, one plain
 * character or one run of equal letters at a time and appends its text. A run that is not a
 * supported field throws, so the caller gets no partial text.
 */
#include "platform/foundation/date_format.hpp"

#include <time.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace platform::foundation {

namespace {

// Fixed names, because strftime's follow the process's locale.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool isLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

void appendNumber(std::string& out, long long value, int minDigits)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%0*lld", minDigits, value);
    out += buffer;
}

}  // namespace

std::string formatDate(const Date& date, std::string_view pattern)
{
    // Whole seconds, rounded toward the past as calendars count them.
    const auto secs = std::chrono::floor<std::chrono::seconds>(date.timePoint().time_since_epoch()).count();
    const time_t t = static_cast<time_t>(secs);
    std::tm local{};
    // Null means the year does not fit tm_year, an int.
    if (::localtime_r(&t, &local) == nullptr)
        throw std::invalid_argument("formatDate: date outside the calendar");

    std::string out;
    std::size_t i = 0;
    while (i < pattern.size()) {
        const char c = pattern[i];
        if (c == '\'') {
            // In dd'T'HH the quote at 2 closes at 4, so one character is copied and the scan
            // resumes at 5. Without a closing quote the rest of the pattern is literal.
            const std::size_t close = pattern.find('\'', i + 1);
            if (close == i + 1)
                out += '\'';  // '' is a quote
            else
                out.append(pattern.substr(i + 1, (close == std::string_view::npos ? pattern.size() : close) - i - 1));
            i = close == std::string_view::npos ? pattern.size() : close + 1;
            continue;
        }
        if (!isLetter(c)) {
            out += c;
            ++i;
            continue;
        }
        std::size_t run = 1;
        while (i + run < pattern.size() && pattern[i + run] == c)
            ++run;
        // The run's length picks the field: MMM is a name, MM a number. For d it is also the
        // width, so the 3rd gives 3 or 03. tm_mon counts from 0 and tm_year from 1900: 11 and 125
        // are December 2025.
        const std::string token(pattern.substr(i, run));
        if (token == "MMM")
            out += kMonths[local.tm_mon];
        else if (token == "MM")
            appendNumber(out, local.tm_mon + 1, 2);
        else if (token == "dd" || token == "d")
            appendNumber(out, local.tm_mday, static_cast<int>(run));
        else if (token == "yyyy")
            appendNumber(out, static_cast<long long>(local.tm_year) + 1900, 4);
        else if (token == "HH")
            appendNumber(out, local.tm_hour, 2);
        else if (token == "mm")
            appendNumber(out, local.tm_min, 2);
        else if (token == "ss")
            appendNumber(out, local.tm_sec, 2);
        else
            throw std::invalid_argument("formatDate: unsupported pattern field " + token);
        i += run;
    }
    return out;
}

}  // namespace platform::foundation
