#include "platform/foundation/unicode.hpp"

#include <gtest/gtest.h>

#include "tests/platform/support/run_command.hpp"

namespace platform::foundation {
namespace {

// Ill-formed sequences after RFC 3629 (sections 3 and 4): overlong forms, surrogates, code points past
// U+10FFFF, bytes that never occur, and broken or missing continuation bytes.
TEST(Unicode, RefusesIllFormedUTF8)
{
    const char* illFormed[] = {
        "\xC0\x80",         "\xC1\xBF",         "\xE0\x80\x80",     "\xE0\x9F\xBF",     "\xF0\x80\x80\x80",
        "\xF0\x8F\xBF\xBF", "\xED\xA0\x80",     "\xED\xBF\xBF",     "\xF4\x90\x80\x80", "\xF5\x80\x80\x80",
        "\xF8\x88\x80\x80\x80", "\xFE",         "\xFF",             "\x80",             "\xBF",
        "\xC2",             "\xE2\x82",         "\xF0\x9F\x98",     "\xC2\x41",         "\xE2\x28\xA1",
        "a\xC3",            "\xE2\x82\xAC\x80",
    };
    for (const char* text : illFormed) {
        SCOPED_TRACE(testing::PrintToString(std::string(text)));
        EXPECT_FALSE(isValidUTF8(text));
        EXPECT_FALSE(utf16Length(text));
        EXPECT_FALSE(toUTF16(text));
    }
}

TEST(Unicode, MeasuresWellFormedTextInUTF16Units)
{
    const std::pair<std::string, std::size_t> cases[] = {
        {"", 0},
        {"abc", 3},
        {std::string("a\0b", 3), 3},
        {"\xC3\xA9", 1},              // U+00E9
        {"\xE2\x82\xAC", 1},          // U+20AC
        {"\xEF\xBF\xBF", 1},          // U+FFFF
        {"\xF0\x9F\x98\x80", 2},      // U+1F600: a surrogate pair
        {"\xF4\x8F\xBF\xBF", 2},      // U+10FFFF
        {"\xED\x9F\xBF", 1},          // U+D7FF, just below the surrogates
    };
    for (const auto& [text, units] : cases) {
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_TRUE(isValidUTF8(text));
        EXPECT_EQ(utf16Length(text), units);
        EXPECT_EQ(toUTF16(text)->size(), units);
    }
    EXPECT_EQ(*toUTF16("\xF0\x9F\x98\x80"), (std::u16string{0xD83D, 0xDE00}));
}

TEST(Unicode, AlphanumericSetEqualsPythonsLettersMarksAndNumbers)
{
    const auto python = test::runCommand(
        {"python3", "-c",
         "import unicodedata, sys\n"
         "sys.stdout.write(''.join('1' if unicodedata.category(chr(u))[0] in 'LMN' else '0' for u in range(65536)))\n"});
    ASSERT_EQ(python.status, 0);
    ASSERT_EQ(python.out.size(), 65536u);
    for (unsigned u = 0; u < 65536; ++u)
        ASSERT_EQ(isAlphanumeric(static_cast<char16_t>(u)), python.out[u] == '1') << "unit " << u;
}

}  // namespace
}  // namespace platform::foundation
