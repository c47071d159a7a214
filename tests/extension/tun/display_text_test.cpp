// Text from outside as the provider shows it: control and format characters escaped (the set checked
// against python3's Unicode data), other text kept, and the cut that never splits a character or an
// escape; and the log's entry points, which show every text so.
#include "extension/tun/display_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "extension/tun/tunnel_log.hpp"
#include "tests/support/peer_process.hpp"
#include "tests/support/tunnel_log_capture.hpp"

namespace {

TEST(DisplayText, EscapesControlAndFormatCharactersAndKeepsTheRest)
{
    struct Case {
        const char* name;
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"plain", "AUTH_FAILED: bad password, try again", "AUTH_FAILED: bad password, try again"},
        {"other scripts", "Grüße, 日本, \xf0\x9f\x99\x82", "Grüße, 日本, \xf0\x9f\x99\x82"},
        {"C1 CSI clearing a screen", "\xc2\x9b" "2J\xc2\x9b" "Hconnected", "\\u009b2J\\u009bHconnected"},
        {"ESC and DEL", "\x1b[2Jx\x7f", "\\u001b[2Jx\\u007f"},
        {"bidirectional override and isolate", "abc\xe2\x80\xae" "fed\xe2\x81\xa6", "abc\\u202efed\\u2066"},
        {"zero width, byte-order mark, line separator", "a\xe2\x80\x8b" "b\xef\xbb\xbf" "c\xe2\x80\xa8", "a\\u200bb\\ufeffc\\u2028"},
        {"tag character", "x\xf3\xa0\x81\x81", "x\\U000e0041"},
        {"line feed, carriage return, tab", "a\nb\rc\td", "a\\u000ab\\u000dc\\u0009d"},
        {"bytes that are no UTF-8", "a\xff" "b\x80" "c\xc3", "a\\xffb\\x80c\\xc3"},
        {"NUL", std::string("a\0b", 3), "a\\u0000b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(displayText(c.text), c.shown);
        // What was shown once is shown again unchanged.
        EXPECT_EQ(displayText(c.shown), c.shown);
    }
    // Where lines are kept, a carriage return that ends one is dropped; any other is escaped.
    EXPECT_EQ(displayText("one\r\ntwo\rthree\r", kDisplayTextLimit, LineFeeds::Keep), "one\ntwo\\u000dthree");
}

TEST(DisplayText, CutsAtTheLimitBetweenCharactersAndEscapes)
{
    struct Case {
        const char* name;
        std::string text;
        std::size_t limit;
        LineFeeds lineFeeds;
        std::string shown;
    };
    const Case cases[] = {
        {"fits exactly", std::string(1024, 'a'), 1024, LineFeeds::Escape, std::string(1024, 'a')},
        {"INFO of 64 KiB", std::string(65536, 'i'), 1024, LineFeeds::Escape, std::string(1024, 'i') + "... [65536 bytes]"},
        {"an escape that would not fit", std::string(1020, 'a') + "\xc2\x9b", 1024, LineFeeds::Escape,
         std::string(1020, 'a') + "... [1022 bytes]"},
        {"a character that would not fit", std::string(1023, 'a') + "\xc3\xa9", 1024, LineFeeds::Escape,
         std::string(1023, 'a') + "... [1025 bytes]"},
        {"escapes count as shown", std::string(300, '\x1b'), 1024, LineFeeds::Escape,
         [] {
             std::string s;
             for (int i = 0; i < 170; ++i)
                 s += "\\u001b";
             return s + "... [300 bytes]";
         }()},
        {"a record keeps its last line feed", std::string(10, 'a') + "\n", 4, LineFeeds::Keep, "aaaa... [11 bytes]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(displayText(c.text, c.limit, c.lineFeeds), c.shown);
    }
    // A dump keeps its first lines.
    EXPECT_EQ(displayText("1\n2\n3\n", 1024, LineFeeds::Keep, 2), "1\n2\n... [6 bytes]\n");
    EXPECT_EQ(displayText("1\n2\n", 1024, LineFeeds::Keep, 2), "1\n2\n");
}

// Every code point that Unicode (as python3 knows it) calls a control (Cc), format (Cf), line or
// paragraph separator (Zl, Zp) is escaped, and nothing else but the format characters of later Unicode
// versions.
TEST(DisplayText, EscapedSetIsPythonsControlsFormatsAndSeparators)
{
    const std::string python = corvane::test::run_tool(
        {"python3", "-c",
         "import unicodedata, sys\n"
         "sys.stdout.write(''.join('1' if unicodedata.category(chr(u)) in ('Cc', 'Cf', 'Zl', 'Zp') else '0' "
         "for u in range(0x110000)))\n"});
    ASSERT_EQ(python.size(), 0x110000u);
    for (char32_t c = 0; c < 0x110000; ++c) {
        if (python[c] == '1') {
            ASSERT_TRUE(isEscapedCodePoint(c)) << std::hex << static_cast<unsigned>(c);
        } else if (isEscapedCodePoint(c)) {
            ASSERT_TRUE(c >= 0x13439 && c <= 0x1343f) << std::hex << static_cast<unsigned>(c);  // Unicode 15
        }
    }
}

// The log's entry points show every text so, line feeds kept, whoever wrote it.
TEST(DisplayText, TheLogShowsEveryTextEscaped)
{
    corvane::test::TunnelLogCapture log;
    logCore("EVENT: INFO \xc2\x9b" "2J forged\nline two\n");
    logTunnel(TunnelLogLevel::Default, "applyConfig failed: \xe2\x80\xae" "reversed");
    EXPECT_EQ(log.core(), std::vector<std::string>{"EVENT: INFO \\u009b2J forged\nline two\n"});
    ASSERT_EQ(log.tunnel().size(), 1u);
    EXPECT_EQ(log.tunnel()[0].text, "applyConfig failed: \\u202ereversed");
}

// A budget bounds what one piece of work logs, and says what it left out when it ends.
TEST(DisplayText, ALogBudgetKeepsTheFirstLinesAndCountsTheRest)
{
    corvane::test::TunnelLogCapture log;
    {
        LogBudget budget("tun configuration", 25);
        for (int i = 0; i < 5; ++i)
            logCore("route " + std::to_string(i) + "\n");
        logTunnel(TunnelLogLevel::Default, "applyConfig failed");
    }
    logCore("after\n");
    EXPECT_EQ(log.core(), (std::vector<std::string>{"route 0\n", "route 1\n", "route 2\n",
                                                     "tun configuration: 3 more log lines (34 bytes) not logged\n", "after\n"}));
    EXPECT_TRUE(log.tunnel().empty());
}

}  // namespace
