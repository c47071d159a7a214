// String helpers, splitting, hex rendering and host/port checks.
#include "core/corvane/foundation/hex.hpp"
#include "core/corvane/foundation/host_port.hpp"
#include "core/corvane/foundation/split.hpp"
#include "core/corvane/foundation/string_util.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace corvane {
namespace {

using Terms = std::vector<std::string>;

TEST(StringUtil, Helpers)
{
    EXPECT_EQ(string::trim_copy(" \t a b \r\n"), "a b");
    // Text made only of whitespace trims down to empty.
    EXPECT_EQ(string::trim_copy(" \t\n"), "");
    EXPECT_EQ(string::strip_leading_space(" \t\v a b \r\n"), "a b \r\n");
    EXPECT_EQ(string::strip_leading_space("  "), "");
    EXPECT_TRUE(string::starts_with("remote-cert", "remote"));
    EXPECT_TRUE(string::starts_with("x", ""));
    EXPECT_FALSE(string::starts_with("re", "remote"));

    std::string s;
    // The character is added only when the text does not already end in it, and an empty text
    // counts as not ending in it. Repeating the call therefore changes nothing.
    string::add_trailing(s, '/');
    EXPECT_EQ(s, "/");
    string::add_trailing(s, '/');
    EXPECT_EQ(s, "/");
    s = "a";
    string::add_trailing(s, '/');
    EXPECT_EQ(s, "a/");

    // Only ASCII letters change case: the two UTF-8 bytes of the accented letter come through
    // untouched.
    EXPECT_EQ(string::to_upper_copy("user\xC3\xA9-1"), "USER\xC3\xA9-1");
    EXPECT_EQ(string::to_lower_copy("MiXeD"), "mixed");

    // The trailing flag puts a delimiter after the last item, but an empty list still gives an
    // empty text, not a lone delimiter.
    EXPECT_EQ(string::join({}, ",", true), "");
    EXPECT_EQ(string::join({"a", "b"}, ", "), "a, b");
    EXPECT_EQ(string::join({"a", "b"}, "\n", true), "a\nb\n");
}

TEST(Split, ByChar)
{
    struct Case {
        const char* name;
        std::string text;
        unsigned flags;
        std::uint32_t max;
        Terms terms;
    };
    // The maximum counts splits, not terms: 1 turns "a,b,c" into "a" and "b,c", and 0 returns the
    // text whole. Trimming leading spaces keeps the trailing one in "b ". The 0xFF literal is
    // written in two pieces because a hex escape would otherwise swallow the 'a' after it.
    const Case cases[] = {
        {"empty text", "", 0, Split::NO_LIMIT, {""}},
        {"trailing delimiter", "a,b,", 0, Split::NO_LIMIT, {"a", "b", ""}},
        {"maximum", "a,b,c", 0, 1, {"a", "b,c"}},
        {"zero maximum", "a,b", 0, 0, {"a,b"}},
        {"leading spaces", " a,  b , c", Split::TRIM_LEADING_SPACES, Split::NO_LIMIT, {"a", "b ", "c"}},
        {"special bytes", "\xFF" "a\xFF,b", Split::TRIM_SPECIAL, Split::NO_LIMIT, {"a", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Split::by_char(c.text, ',', c.flags, c.max), c.terms);
    }
    // The delimiter is tested before the 0xFF filter.
    EXPECT_EQ(Split::by_char("a\xFF" "b", '\xFF', Split::TRIM_SPECIAL), (Terms{"a", "b"}));
}

TEST(Split, SignedMaximumForm)
{
    // In this form the third argument is the maximum, and -1 means no limit.
    EXPECT_EQ(Split::by_char("a:b:c", ':', -1), (Terms{"a", "b", "c"}));
    EXPECT_EQ(Split::by_char("a:b:c", ':', 1), (Terms{"a", "b:c"}));
    // A huge maximum must not turn into a huge (or overflowing) reservation.
    EXPECT_EQ(Split::by_char("a:b", ':', INT_MAX), (Terms{"a", "b"}));
}

TEST(Hex, RenderWithSeparator)
{
    const unsigned char bytes[] = {0x0a, 0xff, 0x00};
    EXPECT_EQ(render_hex_sep(bytes, 2, ':', false), "0a:ff");
    EXPECT_EQ(render_hex_sep(bytes, 2, ':', true), "0A:FF");
    EXPECT_EQ(render_hex_sep(bytes, 3, '-'), "0a-ff-00");
    EXPECT_EQ(render_hex_sep(bytes, 0, ':'), "");
    // A null pointer gives this fixed text even with a nonzero length.
    EXPECT_EQ(render_hex_sep(nullptr, 4, ':'), "NULL");
}

TEST(HostPort, Port)
{
    unsigned int v = 0;
    HostPort::validate_port("1", "port", &v);
    EXPECT_EQ(v, 1u);
    HostPort::validate_port("65535", "port", &v);
    EXPECT_EQ(v, 65535u);
    // Leading zeros are accepted, and the output pointer may be left out.
    HostPort::validate_port("00443", "port");

    // The values just outside 1 to 65535, then empty text, too many digits, and a letter, sign or
    // space that a lenient number parser might let through.
    for (const char* bad : {"0", "65536", "", "123456", "80a", "-1", " 80"}) {
        SCOPED_TRACE(bad);
        // A marker value set anew for each text, so the check after the catch shows that a
        // rejected port leaves the output unwritten.
        v = 7;
        try {
            HostPort::validate_port(bad, "http proxy", &v);
            ADD_FAILURE() << "accepted";
        } catch (const HostPort::host_port_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("host_port_error: bad http proxy port number: ") + bad);
        }
        EXPECT_EQ(v, 7u);
    }
    // The offending text is shown printable and cut short.
    try {
        // The message keeps 16 characters of the 21 and then adds dots, with the line break shown
        // as a space.
        HostPort::validate_port("1\n2345678901234567890", "port", nullptr);
        ADD_FAILURE() << "accepted";
    } catch (const HostPort::host_port_error& e) {
        EXPECT_STREQ(e.what(), "host_port_error: bad port port number: 1 23456789012345...");
    }
}

TEST(HostPort, Host)
{
    for (const char* good : {"fe80::1", "a-b.example", "10.0.0.1"})
        EXPECT_NO_THROW(HostPort::validate_host(good, "remote")) << good;
    // 256 characters is the longest host accepted; the list below holds one of 257.
    EXPECT_NO_THROW(HostPort::validate_host(std::string(256, 'a'), "remote"));

    for (const std::string& bad : {std::string(), std::string("a_b"), std::string("a b"), std::string(257, 'a'),
                                  std::string("h\xC3\xA9")}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(HostPort::validate_host(bad, "remote"), HostPort::host_port_error);
    }
    try {
        // The one bad character is the 101st. The message shows just the first 64, so the
        // character that caused the rejection does not appear in it.
        HostPort::validate_host(std::string(100, 'x') + "_", "remote");
        ADD_FAILURE() << "accepted";
    } catch (const HostPort::host_port_error& e) {
        EXPECT_EQ(std::string(e.what()), "host_port_error: bad remote host: " + std::string(64, 'x') + "...");
    }
}

}  // namespace
}  // namespace corvane
