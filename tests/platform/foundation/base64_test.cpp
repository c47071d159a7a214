/*
 * Checks base64 encoding and decoding against fixed vectors, malformed text and Python's own
 * encoder. Most decoding cases run in both modes, to show that the lenient one forgives foreign
 * characters but not broken structure. The random test sends its buffers through a child process
 * and compares the answers line by line, in the order they were made.
 */
#include "platform/foundation/base64.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "tests/platform/support/run_command.hpp"

namespace platform::foundation {
namespace {

// Folds success and failure into one string that EXPECT_EQ can compare and print. Empty input
// decodes to an empty string, which stays distinct from a refusal.
std::string decoded(std::string_view text, Base64Mode mode)
{
    auto d = base64Decode(text, mode);
    return d ? d->toString() : "<invalid>";
}

// RFC 4648 section 10.
TEST(Base64, Rfc4648VectorsInBothModes)
{
    // Lengths 0 to 6 cover each remainder by three: one byte left over gives two padding
    // characters, two give one, and none gives none.
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        SCOPED_TRACE(plain);
        EXPECT_EQ(base64Encode(std::string_view(plain)), encoded);
        EXPECT_EQ(decoded(encoded, Base64Mode::Strict), plain);
        EXPECT_EQ(decoded(encoded, Base64Mode::IgnoreUnknown), plain);
    }
}

TEST(Base64, LenientDecodingSkipsWhatStrictRefuses)
{
    // Without the line ends and spaces this is Zm9vYmFyZm9vYmE=, sixteen characters in four whole
    // groups, so the skipped characters are all that strict mode can object to.
    const char* text = "Zm9v\nYmFy\r\n Zm9v YmE=\n";
    EXPECT_EQ(decoded(text, Base64Mode::IgnoreUnknown), "foobarfooba");
    EXPECT_EQ(decoded(text, Base64Mode::Strict), "<invalid>");
    EXPECT_EQ(decoded("Zm9v*YmFy", Base64Mode::IgnoreUnknown), "foobar");
    EXPECT_EQ(decoded("Zm9v*YmFy", Base64Mode::Strict), "<invalid>");
}

TEST(Base64, RefusesBrokenGroupsAndPaddingInEitherMode)
{
    // Every character here belongs to the alphabet or is padding, so lenient mode has nothing to
    // skip. Zg and Zm9vY end in a short group, Zg= lacks one padding character, and Zg==Zg== goes
    // on after its end.
    for (const char* bad : {"Zg", "Zg=", "Z===", "====", "Zg==Zg==", "Zm9=v", "Zm9vY", "Zg=a"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(decoded(bad, Base64Mode::Strict), "<invalid>");
        EXPECT_EQ(decoded(bad, Base64Mode::IgnoreUnknown), "<invalid>");
    }
}

TEST(Base64, EncodesRandomBuffersExactlyAsPython)
{
    std::mt19937 random(34);
    std::vector<std::string> buffers;
    std::ostringstream hexLines;
    for (int i = 0; i < 1000; ++i) {
        std::string b(random() % 200, '\0');
        for (char& c : b)
            c = static_cast<char>(random());
        // Hex keeps zero bytes and line ends out of the piped text, one buffer to a line. The byte
        // is read as unsigned because a negative char would give a negative index after the shift.
        for (unsigned char c : b)
            hexLines << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
        hexLines << '\n';
        buffers.push_back(std::move(b));
    }
    // The script drops only the empty piece after the last line end. A buffer of length zero is an
    // empty line that still gets its own answer, which keeps the two sequences in step.
    const auto python = test::runCommand(
        {"python3", "-c",
         "import sys, base64\n"
         "for line in sys.stdin.read().split('\\n')[:-1]:\n"
         "    print(base64.b64encode(bytes.fromhex(line)).decode())\n"},
        hexLines.str());
    ASSERT_EQ(python.status, 0);
    std::istringstream expected(python.out);
    for (const auto& b : buffers) {
        std::string line;
        ASSERT_TRUE(std::getline(expected, line));
        ASSERT_EQ(base64Encode(std::string_view(b)), line);
        ASSERT_EQ(decoded(line, Base64Mode::Strict), b);
    }
}

}  // namespace
}  // namespace platform::foundation
