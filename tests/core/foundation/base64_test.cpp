/*
 * Checks Base64 encoding and decoding through the two process-wide codecs, standard and URL-safe,
 * and through codecs built directly. The fixture creates the shared codecs before each of its
 * tests and removes them afterwards, since their pointers are null outside that span. Malformed
 * input must raise the decode error, whereas a result too large for the target buffer raises the
 * buffer's own exception.
 */
#include "core/corvane/foundation/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

class Base64Test : public ::testing::Test {
protected:
    void SetUp() override { base64_init_static(); }
    void TearDown() override { base64_uninit_static(); }
};

// RFC 4648 section 10, for both process-wide codecs; the URL-safe one pads with '.'.
TEST_F(Base64Test, Rfc4648Vectors)
{
    struct Case {
        const char* plain;
        const char* standard;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(base64->encode(std::string(c.plain)), c.standard);
        EXPECT_EQ(base64->decode(std::string(c.standard)), c.plain);

        std::string url = c.standard;
        // Only the padding needs translating, "Zg==" to "Zg..", because none of these vectors
        // contains '+' or '/', the characters in which the alphabets differ.
        for (char& ch : url)
            if (ch == '=')
                ch = '.';
        EXPECT_EQ(base64_urlsafe->encode(std::string(c.plain)), url);
        EXPECT_EQ(base64_urlsafe->decode(url), c.plain);
    }
}

TEST_F(Base64Test, AlphabetTailsDifferBetweenCodecs)
{
    // The 24 bits split into the 6-bit values 62, 63, 62, 63, so the output consists solely of the
    // two characters that differ between the alphabets.
    const std::string bytes("\xfb\xff\xbf", 3);
    EXPECT_EQ(base64->encode(bytes), "+/+/");
    EXPECT_EQ(base64_urlsafe->encode(bytes), "-_-_");
    EXPECT_EQ(base64->decode("+/+/"), bytes);
    EXPECT_EQ(base64_urlsafe->decode("-_-_"), bytes);
    EXPECT_THROW(base64->decode("-_-_"), Base64::base64_decode_error);
    EXPECT_THROW(base64_urlsafe->decode("+/+/"), Base64::base64_decode_error);
    EXPECT_THROW(base64_urlsafe->decode("Zg=="), Base64::base64_decode_error);
}

TEST_F(Base64Test, DecodeRejectsEveryOtherShape)
{
    const char* bad[] = {
        "Zg",        // short group
        "Zm9vY",     // short last group
        "Z===",      // one character and three pads
        "====",      // pads only
        "=Zg=",      // pad first
        "Zg=a",      // pad followed by a non-pad
        "Zm9v Zg==", // white space
        "Zm9v\n",    // line feed
        "Zm*v",      // outside the alphabet
        "Zm\xc3\xa9", // at or above 0x80
    };
    for (const char* t : bad) {
        SCOPED_TRACE(t);
        EXPECT_THROW(base64->decode(std::string(t)), Base64::base64_decode_error);
    }
    // Each group stands alone, so padding may sit in the middle.
    EXPECT_EQ(base64->decode("Zg==Zm8="), "ffo");
}

TEST_F(Base64Test, DecodeQuadReportsPadCount)
{
    // The three bytes sit left-aligned in a 24-bit value, so each pad leaves 8 low bits to shift
    // away: "Zm8=" has one pad and yields 0x666f after a shift by 8.
    const auto q0 = base64->decode_quad("Zm9v", 4);
    EXPECT_EQ(q0.value, 0x666f6fu);
    EXPECT_EQ(q0.pad, 0u);
    const auto q1 = base64->decode_quad("Zm8=", 4);
    EXPECT_EQ(q1.value >> 8, 0x666fu);
    EXPECT_EQ(q1.pad, 1u);
    const auto q2 = base64->decode_quad("Zg==", 4);
    EXPECT_EQ(q2.value >> 16, 0x66u);
    EXPECT_EQ(q2.pad, 2u);
    // The length is checked too: fewer than four available characters is an error even if the text
    // behind them is longer.
    EXPECT_THROW(base64->decode_quad("Zm9v", 3), Base64::base64_decode_error);
}

TEST_F(Base64Test, BufferForms)
{
    // Starts with room for one byte, so the six decoded bytes fit only because the buffer may
    // grow.
    BufferAllocated grow(1, BufAllocFlags::MAY_GROW);
    base64->decode(grow, "Zm9vYmFy");
    EXPECT_EQ(grow.to_string(), "foobar");
    EXPECT_EQ(base64->encode(grow), "Zm9vYmFy");

    // A fixed buffer that cannot hold the result fails with its own exception.
    BufferAllocated fixed(4);
    EXPECT_THROW(base64->decode(fixed, "Zm9vYmFy"), BufferException);
}

TEST_F(Base64Test, InitIsIdempotentAndTeardownClears)
{
    const Base64* before = base64;
    base64_init_static();
    EXPECT_EQ(base64, before);
    // TearDown calls this again after the test, so a second teardown on cleared pointers has to
    // work as well.
    base64_uninit_static();
    EXPECT_EQ(base64, nullptr);
    EXPECT_EQ(base64_urlsafe, nullptr);
}

// The constructor's text holds exactly three characters: the last two of the alphabet, then the
// pad. Two characters, four characters, or one at 0x80 are refused. No fixture is needed, as the
// shared codecs are not used.
TEST(Base64, ConstructorChecksTail)
{
    EXPECT_THROW(Base64("+/"), Base64::base64_bad_map);
    EXPECT_THROW(Base64("+/=="), Base64::base64_bad_map);
    EXPECT_THROW(Base64("+\x80="), Base64::base64_bad_map);
    EXPECT_STREQ(Base64::base64_bad_map().what(), "base64_bad_map");
    EXPECT_STREQ(Base64::base64_decode_error().what(), "base64_decode_error");
    EXPECT_EQ(Base64().encode(std::string("fo")), "Zm8=");
}

}  // namespace
}  // namespace corvane
