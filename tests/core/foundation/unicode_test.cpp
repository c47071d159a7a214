/*
 * Checks UTF-8 validation, character counting and clean-up for printing with tables of byte
 * strings and fixed answers, and checks the UTF-16 conversion against glibc's iconv as well. One
 * table drives both is_valid_utf8 and string_to_utf16. In the scalar value test iconv makes the
 * UTF-8 input as well as the expected UTF-16, so the code under test does not supply its own
 * reference.
 */
#include "core/corvane/foundation/unicode.hpp"

#include <gtest/gtest.h>

#include <iconv.h>

#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane {
namespace {

using namespace Unicode;

// Expected outcome of string_to_utf16: a normal return for ok, unicode_malformed thrown for
// malformed, and unicode_src_overflow thrown when the text ends inside a sequence.
enum class Utf16 { ok, malformed, src_overflow };

// Well-formedness after RFC 3629 section 4 (and its examples of what must be rejected).
struct WellFormedCase {
    const char* name;
    std::string bytes;
    bool valid;
    // Held apart from valid because the two functions differ on NUL: is_valid_utf8 rejects a text
    // that contains one, while string_to_utf16 converts it.
    Utf16 utf16;
};

// Neighbouring values on both sides of a limit expose an off-by-one range check: ED 9F BF is
// U+D7FF and passes, ED A0 80 would be U+D800 and fails. A C3 at the very end is truncated
// (src_overflow), but C3 41 has a wrong second byte and is malformed.
const WellFormedCase well_formed_cases[] = {
    {"ascii", "Az~", true, Utf16::ok},
    {"two bytes U+00E9", "\xC3\xA9", true, Utf16::ok},
    {"lowest two-byte U+0080", "\xC2\x80", true, Utf16::ok},
    {"highest two-byte U+07FF", "\xDF\xBF", true, Utf16::ok},
    {"lowest three-byte U+0800", "\xE0\xA0\x80", true, Utf16::ok},
    {"below surrogates U+D7FF", "\xED\x9F\xBF", true, Utf16::ok},
    {"above surrogates U+E000", "\xEE\x80\x80", true, Utf16::ok},
    {"U+FFFF", "\xEF\xBF\xBF", true, Utf16::ok},
    {"lowest four-byte U+10000", "\xF0\x90\x80\x80", true, Utf16::ok},
    {"highest U+10FFFF", "\xF4\x8F\xBF\xBF", true, Utf16::ok},
    {"RFC 3629 example Hangul", "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4", true, Utf16::ok},
    {"overlong NUL C0 80", "\xC0\x80", false, Utf16::malformed},
    {"overlong C1 BF", "\xC1\xBF", false, Utf16::malformed},
    {"overlong three-byte E0 9F BF", "\xE0\x9F\xBF", false, Utf16::malformed},
    {"overlong four-byte F0 8F BF BF", "\xF0\x8F\xBF\xBF", false, Utf16::malformed},
    {"surrogate ED A0 80", "\xED\xA0\x80", false, Utf16::malformed},
    {"surrogate ED BF BF", "\xED\xBF\xBF", false, Utf16::malformed},
    {"above U+10FFFF F4 90 80 80", "\xF4\x90\x80\x80", false, Utf16::malformed},
    {"lead F5", "\xF5\x80\x80\x80", false, Utf16::malformed},
    {"lead F8", "\xF8\x88\x80\x80\x80", false, Utf16::malformed},
    {"lead FF", "\xFF", false, Utf16::malformed},
    {"stray continuation", "a\x80", false, Utf16::malformed},
    {"continuation missing", "\xC3\x41", false, Utf16::malformed},
    {"truncated two-byte", "a\xC3", false, Utf16::src_overflow},
    {"truncated three-byte", "\xE2\x82", false, Utf16::src_overflow},
    {"truncated four-byte", "\xF0\x9F\x98", false, Utf16::src_overflow},
    {"NUL", std::string("a\0b", 3), false, Utf16::ok},
};

TEST(Unicode, WellFormednessTable)
{
    for (const auto& c : well_formed_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
        switch (c.utf16) {
        case Utf16::ok: EXPECT_NO_THROW(string_to_utf16(c.bytes)); break;
        case Utf16::malformed: EXPECT_THROW(string_to_utf16(c.bytes), unicode_malformed); break;
        case Utf16::src_overflow: EXPECT_THROW(string_to_utf16(c.bytes), unicode_src_overflow); break;
        }
    }
}

TEST(Unicode, ValidityFlagsAndMaximum)
{
    EXPECT_TRUE(is_valid_utf8("a\tb"));
    EXPECT_FALSE(is_valid_utf8("a\tb", UTF8_NO_CTRL));
    EXPECT_FALSE(is_valid_utf8("a\x7f", UTF8_NO_CTRL));
    EXPECT_TRUE(is_valid_utf8("a b", UTF8_NO_CTRL));
    EXPECT_FALSE(is_valid_utf8("a b", UTF8_NO_SPACE));
    EXPECT_FALSE(is_valid_utf8("a\vb", std::size_t{1} << 33));  // any bit above 31 counts as bit 31
    EXPECT_TRUE(is_valid_utf8("\xC3\xA9\xC3\xA9\xC3\xA9", 3));   // three characters, six bytes
    EXPECT_FALSE(is_valid_utf8("abcd", 3));
    EXPECT_TRUE(is_valid_utf8(""));
}

// Malformed text still gets a length, because a byte outside a well-formed sequence counts as one
// character: C3 41 gives 2 and the surrogate bytes ED A0 80 give 3, while the four bytes F0 9F 98
// 80 count once.
TEST(Unicode, Length)
{
    EXPECT_EQ(utf8_length(""), 0u);
    EXPECT_EQ(utf8_length("\xC3\xA9"), 1u);
    EXPECT_EQ(utf8_length("\xC3"), 1u);
    EXPECT_EQ(utf8_length("\xC3\x41"), 2u);
    EXPECT_EQ(utf8_length("\xF0\x9F\x98\x80!"), 2u);
    EXPECT_EQ(utf8_length("\xED\xA0\x80"), 3u);
}

TEST(Unicode, Printable)
{
    struct Case {
        const char* name;
        std::string in;
        // A maximum number of characters, ORed with flags where needed; with 0 the text is neither
        // cut nor filtered.
        std::size_t limit;
        std::string out;
    };
    // In the last case the three control bytes are dropped from the output but use up the maximum
    // of 3, so abc is never reached and only the ellipsis remains. Its literal is split because a
    // hex escape would otherwise take the letters abc as further digits.
    const Case cases[] = {
        {"tab becomes blank", "a\tb", 0, "a b"},
        {"line ends become blanks", "a\r\nb", 0, "a  b"},
        {"tab kept with bit 31", "a\tb", UTF8_PASS_FMT, "a\tb"},
        {"control byte", std::string("a\x01\0b", 4), 0, "a??b"},
        {"DEL", "a\x7f", 0, "a?"},
        {"lone FF", "\xFF", 0, "?"},
        {"lone FF dropped", "\xFF", UTF8_FILTER, ""},
        {"valid multibyte kept", "caf\xC3\xA9 \xF0\x9F\x98\x80", 0, "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"truncated sequence", "ab\xE2\x82", 0, "ab??"},
        {"surrogate bytes", "\xED\xA0\x80", 0, "???"},
        {"maximum cuts with ellipsis", "abcdef", 3, "abc..."},
        {"maximum reached exactly", "abc", 3, "abc"},
        {"maximum counts characters", "\xC3\xA9\xC3\xA9\xC3\xA9x", 3, "\xC3\xA9\xC3\xA9\xC3\xA9..."},
        {"dropped bytes count too", "\x01\x01\x01" "abc", 3 | UTF8_FILTER, "..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8_printable(c.in, c.limit), c.out);
    }
}

// Converts with glibc's iconv, the outside reference for the UTF-16 conversion.
std::string iconv_convert(const char* to, const char* from, const std::string& in)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw std::runtime_error("iconv_open failed");
    // Large enough for a single iconv call: UTF-32 to UTF-8 does not grow, and UTF-8 to UTF-16 at
    // most doubles. The 8 bytes of "password" get 48 bytes of room and need 16.
    std::string out(in.size() * 4 + 16, '\0');
    char* src = const_cast<char*>(in.data());
    std::size_t src_left = in.size();
    char* dst = out.data();
    std::size_t dst_left = out.size();
    const std::size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
    // Closed before the result is checked, so the throw below does not leak the descriptor.
    iconv_close(cd);
    if (r == static_cast<std::size_t>(-1) || src_left != 0)
        throw std::runtime_error("iconv failed");
    out.resize(out.size() - dst_left);
    return out;
}

const char* utf16_host_order()
{
    // The byte order is named explicitly because glibc's plain "UTF-16" target puts a byte order
    // mark in front, which string_to_utf16 does not produce.
    return std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";
}

TEST(Unicode, Utf16MatchesIconvOnEveryScalarValue)
{
    // Every Unicode scalar value (no surrogates), made into UTF-8 by iconv itself.
    std::vector<std::uint32_t> cps;
    // Starts at 1 because is_valid_utf8 rejects NUL and the assertion below would fail. On a
    // big-endian host the swap gives the code points the little-endian layout that the "UTF-32LE"
    // source name promises.
    for (std::uint32_t cp = 1; cp <= 0x10ffff; ++cp)
        if (cp < 0xd800 || cp > 0xdfff)
            cps.push_back(std::endian::native == std::endian::little ? cp : __builtin_bswap32(cp));
    const std::string utf32(reinterpret_cast<const char*>(cps.data()), cps.size() * 4);
    const std::string utf8 = iconv_convert("UTF-8", "UTF-32LE", utf32);
    ASSERT_TRUE(is_valid_utf8(utf8));
    ASSERT_EQ(utf8_length(utf8), cps.size());

    const std::string expected = iconv_convert(utf16_host_order(), "UTF-8", utf8);
    const BufferPtr got = string_to_utf16(utf8);
    EXPECT_EQ(got->size(), expected.size());
    EXPECT_EQ(got->capacity(), expected.size());
    EXPECT_TRUE(got->to_string() == expected);
}

TEST(Unicode, Utf16OfSampleTexts)
{
    const std::string texts[] = {
        "password",
        "Gr\xC3\xBC\xC3\x9F" "e aus M\xC3\xBCnchen",
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
        "mixed \xF0\x9F\x94\x90 key \xF0\x9F\x98\x80\xF0\x9F\x98\x80",
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t);
        EXPECT_EQ(string_to_utf16(t)->to_string(), iconv_convert(utf16_host_order(), "UTF-8", t));
    }
    // A character above U+FFFF becomes a surrogate pair.
    const BufferPtr pair = string_to_utf16("\xF0\x9F\x98\x80");
    ASSERT_EQ(pair->size(), 4u);
    std::uint16_t units[2];
    std::memcpy(units, pair->c_data(), 4);
    // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, are added to 0xD800 and its lower
    // ten, 0x200, to 0xDC00. The units are in host order, so they compare without swapping.
    EXPECT_EQ(units[0], 0xD83D);
    EXPECT_EQ(units[1], 0xDE00);
}

TEST(Unicode, Utf16OfEmptyTextHasNoStorage)
{
    const BufferPtr b = string_to_utf16("");
    EXPECT_EQ(b->size(), 0u);
    EXPECT_EQ(b->capacity(), 0u);
}

TEST(Unicode, ExceptionsAnswerTheirNames)
{
    EXPECT_STREQ(unicode_src_overflow().what(), "unicode_src_overflow");
    EXPECT_STREQ(unicode_dest_overflow().what(), "unicode_dest_overflow");
    EXPECT_STREQ(unicode_malformed().what(), "unicode_malformed");
}

}  // namespace
}  // namespace corvane
