/*
 * Checks the reading of decimal text into 32-bit integers and of durations into ticks, where 1024
 * ticks make one second. Each test runs a table of inputs, and SCOPED_TRACE puts the current text
 * into a failure report. In the integer tables an empty optional marks text that must throw; the
 * duration tests cover clamping and conversion first, then the error texts. The tests share no
 * state.
 */
#include "core/corvane/foundation/number_parse.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace corvane {
namespace {

TEST(NumberParse, Unsigned)
{
    struct Case {
        const char* text;
        std::optional<std::uint32_t> value;
    };
    // Leading zeros are fine, but a sign, a blank on either side or a hex prefix is refused.
    // Overflow throws both one past the 32-bit maximum and beyond 64 bits.
    const Case cases[] = {
        {"0", 0u}, {"007", 7u}, {"4294967295", 4294967295u},
        {"", {}}, {"+1", {}}, {"-1", {}}, {"1 ", {}}, {" 1", {}}, {"0x10", {}},
        {"4294967296", {}}, {"99999999999999999999", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.value) {
            EXPECT_EQ(parse_number_throw<std::uint32_t>(c.text, "label"), *c.value);
        } else {
            try {
                parse_number_throw<std::uint32_t>(c.text, "option priority");
                // ADD_FAILURE records the failure without throwing, so the remaining rows still
                // run.
                ADD_FAILURE() << "accepted";
            } catch (const number_parse_exception& e) {
                EXPECT_STREQ(e.what(), "number_parse_exception: option priority");
            }
        }
    }
}

TEST(NumberParse, Signed)
{
    struct Case {
        const char* text;
        std::optional<std::int32_t> value;
    };
    // A minus sign is accepted and a plus sign is not. Both ends of the 32-bit range parse, and
    // one step past either end throws.
    const Case cases[] = {
        {"-12", -12}, {"12", 12}, {"2147483647", 2147483647}, {"-2147483648", INT32_MIN},
        {"", {}}, {"-", {}}, {"--1", {}}, {"+1", {}}, {"1-", {}},
        {"2147483648", {}}, {"-2147483649", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.value)
            EXPECT_EQ(parse_number_throw<std::int32_t>(c.text, "x"), *c.value);
        else
            EXPECT_THROW(parse_number_throw<std::int32_t>(c.text, "x"), number_parse_exception);
    }
}

TEST(NumberParse, DurationClampsAndConverts)
{
    struct Case {
        const char* text;
        std::uint32_t minimum;
        unsigned shift;
        bool ms;
        std::uint64_t ticks;
    };
    // Milliseconds become ticks as ms + (3 * ms >> 7): 1000 gives 1000 + 23 = 1023, and 1500 gives
    // 1500 + 35 = 1535. The maximum is 604800 seconds or 86400000 milliseconds. It also bounds the
    // shifted value: 400000 doubled is 800000, which is cut to 604800. Digits too long for any
    // integer type are clamped as well, not refused.
    const Case cases[] = {
        {"0", 1, 0, false, 604800ull * 1024},              // 0 means the maximum
        {"700000", 1, 0, false, 604800ull * 1024},         // above the maximum
        {"99999999999999999999999", 1, 0, false, 604800ull * 1024},
        {"604800", 1, 0, false, 604800ull * 1024},
        {"5", 10, 0, false, 10 * 1024},                     // below the minimum
        {"30", 1, 0, false, 30 * 1024},
        {"30", 1, 1, false, 60 * 1024},                     // shift doubles
        {"400000", 1, 1, false, 604800ull * 1024},          // doubled past the maximum
        {"1", 100, 0, true, 102},                           // 100 ms minimum: 100 + 2
        {"1000", 1, 0, true, 1023},
        {"1500", 1, 0, true, 1535},
        {"0", 1, 0, true, 86400000ull + (3 * 86400000ull >> 7)},
        {"86400001", 1, 0, true, 86400000ull + (3 * 86400000ull >> 7)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_duration_value(c.text, "t", c.minimum, c.shift, c.ms), c.ticks);
    }
}

TEST(NumberParse, DurationErrorsNameTheOption)
{
    struct Case {
        const char* text;
        bool ms;
        const char* what;
    };
    // Text that is not a plain number fails, while a number out of range is clamped. The message
    // carries the option name passed in and the unit chosen by the ms flag.
    const Case cases[] = {
        {"5x", false, "ERR_INVALID_OPTION_VAL: option_error: ping: error parsing number of seconds"},
        {"", false, "ERR_INVALID_OPTION_VAL: option_error: ping: error parsing number of seconds"},
        {"-1", true, "ERR_INVALID_OPTION_VAL: option_error: ping: error parsing number of milliseconds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parse_duration_value(c.text, "ping", 1, 0, c.ms);
            ADD_FAILURE() << "accepted";
        } catch (const option_error& e) {
            EXPECT_STREQ(e.what(), c.what);
        }
    }
}

}  // namespace
}  // namespace corvane
