#include "platform/foundation/url.hpp"

#include <gtest/gtest.h>

namespace platform::foundation {
namespace {

// The examples of RFC 3986 (the URIs of section 1.1.2, but its URN, and every reference of section
// 5.4), and a URN of RFC 8141.
TEST(URL, AcceptsTheExamplesOfRfc3986)
{
    const char* valid[] = {
        "ftp://ftp.is.co.za/rfc/rfc1808.txt",
        "http://www.ietf.org/rfc/rfc2396.txt",
        "ldap://[2001:db8::7]/c=GB?objectClass?one",
        "mailto:John.Doe@example.com",
        "news:comp.infosystems.www.servers.unix",
        "tel:+1-816-555-1212",
        "telnet://192.0.2.16:80/",
        "urn:example:animal:ferret:nose",
        "http://a/b/c/d;p?q",
        "g:h", "g", "./g", "g/", "/g", "//g", "?y", "g?y", "#s", "g#s", "g?y#s", ";x", "g;x", "g;x?y#s", "",
        ".", "./", "..", "../", "../g", "../..", "../../", "../../g", "../../../g", "../../../../g", "/./g",
        "/../g", "g.", ".g", "g..", "..g", "./../g", "./g/.", "g/./h", "g/../h", "g;x=1/./y", "g;x=1/../y",
        "g?y/./x", "g?y/../x", "g#s/./x", "g#s/../x", "http:g",
        "http://[v1.fe80::a+en1]/", "http://user:pass@host:8080/p%20q?a=b#f",
    };
    for (const char* text : valid) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(URL::parse(text));
    }
}

TEST(URL, RefusesWhatTheGrammarDoesNot)
{
    const char* invalid[] = {
        "http://exa mple.com/", "http://host/a b", "http://host/%zz", "http://host/%4", "1http://host/",
        ":no-scheme", "g:h/i j", "http://[::1/", "http://[not-ip]/", "http://host:80a/",
        "http://ho^st/", "http://host/\"q\"", "http://host/<x>", "http://host/#a#b", "http://a@b@c/",
        "http://[::1]x/", "//host/%",
    };
    for (const char* text : invalid) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(URL::parse(text));
    }
    EXPECT_FALSE(URL::parse(std::string_view("http://a/\0", 10)));
}

TEST(URL, SplitsComponentsAsWritten)
{
    auto url = URL::parse("HTTPS://user@[2001:db8::1]:8443/p/a%2Ft?q=1&r#frag");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme(), "HTTPS");
    EXPECT_EQ(url->userInfo(), "user");
    EXPECT_EQ(url->host(), "[2001:db8::1]");
    EXPECT_EQ(url->port(), 8443);
    EXPECT_EQ(url->path(), "/p/a%2Ft");
    EXPECT_EQ(url->query(), "q=1&r");
    EXPECT_EQ(url->fragment(), "frag");
    EXPECT_EQ(url->absoluteString(), "HTTPS://user@[2001:db8::1]:8443/p/a%2Ft?q=1&r#frag");

    auto bare = URL::parse("corvane-connect-notify:open");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->scheme(), "corvane-connect-notify");
    EXPECT_FALSE(bare->host());
    EXPECT_EQ(bare->path(), "open");
    EXPECT_FALSE(bare->query());

    auto relative = URL::parse("/generate_204?");
    ASSERT_TRUE(relative);
    EXPECT_FALSE(relative->scheme());
    EXPECT_EQ(relative->query(), "");

    EXPECT_FALSE(URL::parse("http://h:99999/")->port());
    EXPECT_EQ(URL::parse("http://h:/")->portText(), "");
    EXPECT_FALSE(URL::parse("http://h:/")->port());
}

}  // namespace
}  // namespace platform::foundation
