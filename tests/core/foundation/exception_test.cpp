/*
 * Checks the text, labels and codes that the exception types produce, and the range checks of
 * numeric_cast, which reports through the same kind of exception. The exception kinds are declared
 * with macros at the top, and table rows then compare what() with the exact text. Further tests
 * cover editing labels on an existing exception, names for out-of-range codes, and the packing of
 * an error type and a fatal flag into one word. The cast tests take the largest accepted value for
 * a target type and then the first one beyond it.
 */
#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/foundation/numeric_cast.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace corvane {
namespace {

// The macros define classes, so they stand at namespace scope. The tests below show the
// difference: the first kind takes a detail text or none, the simple kind is built without one,
// and the option kind derives its text from option_error.
CRVN_EXCEPTION(ip_exception);
CRVN_EXCEPTION(moved_error);
CRVN_SIMPLE_EXCEPTION(base64_decode_error);
CRVN_OPTION_ERROR(proto_error);

TEST(Exception, TextKinds)
{
    struct Case {
        const char* name;
        // A std::string copy is needed because what() points into a temporary exception, which is
        // gone once the array has been initialised.
        std::string text;
        std::string expected;
    };
    // A missing detail gives the bare name, while an empty detail for option_error still leaves
    // the trailing ": ". An option subclass does not show its own name: proto_error("d") reads as
    // option_error with the code ERR_PROFILE_OPTION, unless another code is passed.
    const Case cases[] = {
        {"bare", Exception("just this").what(), "just this"},
        {"named with detail", ip_exception("wrong IP version").what(), "ip_exception: wrong IP version"},
        {"named without detail", moved_error().what(), "moved_error"},
        {"simple", base64_decode_error().what(), "base64_decode_error"},
        {"option code", option_error(ERR_INVALID_OPTION_VAL, "bad value").what(),
         "ERR_INVALID_OPTION_VAL: option_error: bad value"},
        {"option empty detail", option_error(ERR_INVALID_CONFIG, "").what(), "ERR_INVALID_CONFIG: option_error: "},
        {"option label", option_error("MY_LABEL", "x").what(), "MY_LABEL: option_error: x"},
        {"option subclass detail only", proto_error("d").what(), "ERR_PROFILE_OPTION: option_error: d"},
        {"option subclass code", proto_error(ERR_INVALID_OPTION_CRYPTO, "d").what(),
         "ERR_INVALID_OPTION_CRYPTO: option_error: d"},
        {"error code", ErrorCode(Error::HMAC_ERROR, false, "bare text").what(), "bare text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.text, c.expected);
    }
}

TEST(Exception, SimpleKindAnswersItsNameThroughTheBase)
{
    // Catching by the standard base class proves that what() is overridden there and that a
    // general handler still sees the name.
    try {
        throw base64_decode_error();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "base64_decode_error");
    }
}

TEST(Exception, Labels)
{
    Exception e("x");
    e.prepend_label("connection_block");
    EXPECT_STREQ(e.what(), "connection_block: x");

    struct Case {
        const char* text;
        const char* after;
    };
    // A label is removed just when the text starts with it and ": " follows. A label further in, a
    // longer word, a missing space and the label alone all leave the text unchanged.
    const Case cases[] = {
        {"option_error: x", "x"},
        {"ERR_INVALID_CONFIG: option_error: x", "ERR_INVALID_CONFIG: option_error: x"},
        {"option_errorx", "option_errorx"},
        {"option_error:x", "option_error:x"},
        {"option_error", "option_error"},
    };
    for (const auto& c : cases) {
        Exception r(c.text);
        r.remove_label("option_error");
        EXPECT_STREQ(r.what(), c.after) << c.text;
    }
}

TEST(Exception, OptionErrorCodeNamesAreBounded)
{
    EXPECT_STREQ(option_error::code2string(ERR_INVALID_OPTION_DNS), "ERR_INVALID_OPTION_DNS");
    EXPECT_STREQ(option_error::code2string(ERR_INVALID_OPTION_PUSHED), "ERR_INVALID_OPTION_PUSHED");
    // A cast can produce a value that no enumerator has. A small and the largest 32-bit value must
    // both get the fallback name instead of an index outside the table.
    EXPECT_STREQ(option_error::code2string(static_cast<option_error_code>(5)), "ERR_UNKNOWN");
    EXPECT_STREQ(option_error::code2string(static_cast<option_error_code>(0xffffffffu)), "ERR_UNKNOWN");
}

TEST(Exception, CodeWordCarriesTypeAndFatalFlag)
{
    ErrorCode fatal(static_cast<Error::Type>(5), true, "t");
    // The fatal flag is the top bit and the type sits below it: 0x80000000 + 5 = 0x80000005.
    // code() has to mask the flag out again to return 5.
    EXPECT_EQ(fatal.code_word(), 0x80000005u);
    EXPECT_EQ(fatal.code(), 5u);
    EXPECT_TRUE(fatal.fatal());

    ErrorCode plain(static_cast<Error::Type>(5), false, "t");
    EXPECT_EQ(plain.code_word(), 5u);
    EXPECT_FALSE(plain.fatal());

    const ExceptionCode& base = plain;
    EXPECT_STREQ(base.what(), "t");
}

TEST(Exception, ErrorTypeNames)
{
    EXPECT_STREQ(Error::name(0), "SUCCESS");
    EXPECT_STREQ(Error::name(Error::TLS_ALERT_MISC), "TLS_ALERT_MISC");
    // 82 is the last entry of the table and 83 the first index past it.
    EXPECT_STREQ(Error::name(82), "PKTID_TIME_BACKTRACK");
    EXPECT_STREQ(Error::name(83), "UNKNOWN_ERROR_TYPE");
}

TEST(NumericCast, Bounds)
{
    // These are the largest values the target types can hold, so an off-by-one in the upper bound
    // would throw here. The last line takes zero, the smallest signed value an unsigned type
    // accepts.
    EXPECT_EQ(numeric_cast<std::int32_t>(std::uint64_t{2147483647}), 2147483647);
    EXPECT_EQ(numeric_cast<std::uint8_t>(std::uint64_t{255}), 255);
    EXPECT_EQ(numeric_cast<std::uint16_t>(std::uint32_t{65535}), 65535);
    EXPECT_EQ(numeric_cast<std::uint32_t>(std::uint64_t{0xffffffff}), 0xffffffffu);
    EXPECT_EQ(numeric_cast<std::uint64_t>(std::int64_t{0}), 0u);

    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; a row that needs
        // a capture would not convert.
        void (*fn)();
        const char* text;
    };
    // Each number is the first one outside the target range, such as 2147483648 = 2^31 for int32
    // or 65536 = 2^16 for uint16. The message depends on the signedness of source and target, so
    // the unsigned to unsigned rows share one text.
    const Case cases[] = {
        {"u64->i32", [] { numeric_cast<std::int32_t>(std::uint64_t{2147483648}); },
         "numeric_out_of_range: Range exceeded for unsigned --> signed integer conversion"},
        {"u64->u32", [] { numeric_cast<std::uint32_t>(std::uint64_t{0x100000000}); },
         "numeric_out_of_range: Range exceeded for integer conversion"},
        {"u64->u16", [] { numeric_cast<std::uint16_t>(std::uint64_t{65536}); },
         "numeric_out_of_range: Range exceeded for integer conversion"},
        {"u64->u8", [] { numeric_cast<std::uint8_t>(std::uint64_t{256}); },
         "numeric_out_of_range: Range exceeded for integer conversion"},
        {"u32->u16", [] { numeric_cast<std::uint16_t>(std::uint32_t{65536}); },
         "numeric_out_of_range: Range exceeded for integer conversion"},
        {"i64->u64", [] { numeric_cast<std::uint64_t>(std::int64_t{-1}); },
         "numeric_out_of_range: Cannot store negative value for signed --> unsigned integer conversion"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.fn();
            // Without this line a cast that returned quietly would pass, since the text is
            // compared in the handler alone.
            ADD_FAILURE() << "no throw";
        } catch (const numeric_out_of_range& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
}

}  // namespace
}  // namespace corvane
