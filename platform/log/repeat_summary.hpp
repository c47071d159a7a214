#pragma once
// A line that comes back with the same text again and again, as each attempt of a tunnel that cannot
// connect brings the same few lines every few seconds, is written once per interval, carrying how many
// times it came since it was last written: such lines cost the log a line per interval, not 40 MB a day.
// The first of a text is written at once; those in the interval after are counted for the next line of
// that text, which comes with its first occurrence once the interval is over.
//
// At most kMaxTexts texts are followed at a time; a text beyond them, while every one followed holds a
// count or was written within the interval, is written each time (never lost). Times come from the
// platform clock. Callable on any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/clock.hpp"

namespace platform::log {

class RepeatSummary {
public:
    static constexpr std::size_t kMaxTexts = 32;

    explicit RepeatSummary(dispatch::Duration interval = std::chrono::minutes(10)) : interval_(interval) {}

    // Counts one occurrence of `text`. When its line is due: the number of occurrences it tells of (this
    // one and those counted since its last line), else 0.
    std::uint64_t count(std::string_view text);

private:
    struct Text {
        std::string text;
        dispatch::Time lastLine;
        std::uint64_t held;  // occurrences since the last line
    };

    const dispatch::Duration interval_;
    std::mutex mutex_;
    std::vector<Text> texts_;
};

}  // namespace platform::log
