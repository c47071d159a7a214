// HTTP proxy settings read from a profile: the directive checks in their order, the auth words, the
// sub-options, and the credentials directive in both forms a profile may give it.
#include <gtest/gtest.h>

#include <string>

#include "core/corvane/config/profile_merge.hpp"
#include "core/corvane/transport/http_proxy_options.hpp"
#include "tests/core/transport/remote_list_fixture.hpp"
#include "tests/support/expect_what.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane {
namespace {

using HTTPProxyTransport::Options;
using test::profile_options;
using test::what_of;

TEST(HTTPProxyOptions, ProfileWithoutProxyGivesNoneAndMarksNothing)
{
    OptionList opt = profile_options(
        "http-proxy-option VERSION 1.1\n"
        "<http-proxy-user-pass>\nalice\nsecret\n</http-proxy-user-pass>\n");
    EXPECT_FALSE(Options::new_from_options(opt));
    for (const Option& o : opt)
        EXPECT_EQ(o.touched(), Option::NOT_TOUCHED) << o.render(0);
}

TEST(HTTPProxyOptions, ReadsTheLastProxyLineAndItsSubOptions)
{
    OptionList opt = profile_options(
        "http-proxy first.example 1111\n"
        "http-proxy proxy.example 8080 basic\n"
        "http-proxy-option VERSION 1.0\n"
        "http-proxy-option VERSION 1.1\n"
        "http-proxy-option AGENT \"Agent 7\"\n"
        "http-proxy-option EXT1 \"X-Line: whole\"\n"
        "http-proxy-option CUSTOM-HEADER X-Name \"a value\"\n"
        "http-proxy-option EXT2 X-Name again\n"
        "http-proxy-option version 2.0\n"
        "<http-proxy-user-pass>\nalice\n</http-proxy-user-pass>\n");
    const Options::Ptr o = Options::new_from_options(opt);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->proxy_list->size(), 1u);
    const RemoteList::Item& item = *o->proxy_list->get_item(0);
    EXPECT_EQ(item.server_host, "proxy.example");
    EXPECT_EQ(item.server_port, "8080");
    EXPECT_EQ(item.transport_protocol.type(), std::uint32_t{Protocol::TCP});
    EXPECT_EQ(o->auth_method, HTTPProxyTransport::BASIC);
    EXPECT_TRUE(o->cleartext_allowed);
    EXPECT_EQ(o->http_version, "1.1");
    EXPECT_EQ(o->user_agent, "Agent 7");
    ASSERT_EQ(o->custom_headers.size(), 3u);
    EXPECT_EQ(o->custom_headers[0]->name, "X-Line: whole");
    EXPECT_EQ(o->custom_headers[0]->value, "");
    EXPECT_EQ(o->custom_headers[1]->name, "X-Name");
    EXPECT_EQ(o->custom_headers[1]->value, "a value");
    EXPECT_EQ(o->custom_headers[2]->value, "again");
    EXPECT_EQ(o->username, "alice");
    EXPECT_TRUE(o->password.empty());

    EXPECT_EQ(opt[0].touched(), Option::TOUCHED_BUT_NOT_USED);
    EXPECT_EQ(opt[1].touched(), Option::TOUCHED);
    for (std::size_t i = 2; i <= 7; ++i)
        EXPECT_EQ(opt[i].touched(), Option::TOUCHED) << opt[i].render(0);
    EXPECT_EQ(opt[8].touched(), Option::NOT_TOUCHED);  // lower-case sub-option: left for the unused report
}

TEST(HTTPProxyOptions, AuthWords)
{
    struct Case {
        const char* line;
        HTTPProxyTransport::AuthMethod method;
        bool cleartext;
        const char* error;
    };
    const Case cases[] = {
        {"http-proxy p 80", HTTPProxyTransport::ANY, false, nullptr},
        {"http-proxy p 80 \"\"", HTTPProxyTransport::ANY, false, nullptr},
        {"http-proxy p 80 auto", HTTPProxyTransport::ANY, true, nullptr},
        {"http-proxy p 80 auto-nct", HTTPProxyTransport::ANY, false, nullptr},
        {"http-proxy p 80 basic", HTTPProxyTransport::BASIC, true, nullptr},
        {"http-proxy p 80 digest", HTTPProxyTransport::DIGEST, false, nullptr},
        {"http-proxy p 80 ntlm", HTTPProxyTransport::NTLM, false, nullptr},
        {"http-proxy p 80 none", HTTPProxyTransport::NONE, false, nullptr},
        {"http-proxy p 80 Basic", HTTPProxyTransport::ANY, false, "Unsupported HTTP proxy auth method: Basic"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        OptionList opt = profile_options(std::string(c.line) + "\n");
        if (c.error) {
            EXPECT_EQ(what_of([&] { Options::new_from_options(opt); }), c.error);
            continue;
        }
        const Options::Ptr o = Options::new_from_options(opt);
        ASSERT_TRUE(o);
        EXPECT_EQ(o->auth_method, c.method);
        EXPECT_EQ(o->cleartext_allowed, c.cleartext);
    }
}

TEST(HTTPProxyOptions, ChecksRunInOrderAndTheFirstFailureIsReported)
{
    const std::string h256(256, 'h');
    const std::string prefix = "ERR_INVALID_OPTION_VAL: option_error: option ";
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {"http-proxy\n", prefix + "'http-proxy' must have at least 1 arguments"},
        {"http-proxy " + h256 + "h\n", prefix + "'http-proxy' is too long"},
        {"http-proxy " + h256 + "\n", prefix + "'http-proxy' must have at least 2 arguments"},
        {"http-proxy " + h256 + " 80\n", ""},
        {"http-proxy p 12345678901234567 basic\n", prefix + "'http-proxy' is too long"},
        {"http-proxy p 0\n", "host_port_error: bad http proxy port port number: 0"},
        {"http-proxy p 65535\n", ""},
        {"http-proxy p 65536\n", "host_port_error: bad http proxy port port number: 65536"},
        {"http-proxy p 8a\n", "host_port_error: bad http proxy port port number: 8a"},
        // The port is checked before the credentials, the credentials before the auth word.
        {"http-proxy p 0 Basic\nhttp-proxy-user-pass a b\n", "host_port_error: bad http proxy port port number: 0"},
        {"http-proxy p 80 Basic\nhttp-proxy-user-pass a b\n",
         "creds_error: http-proxy-user-pass : credentials option incorrectly specified"},
        {"http-proxy p 80 " + std::string(17, 'a') + "\n", prefix + "'http-proxy' is too long"},
        {"http-proxy p 80 Basic\nhttp-proxy-option\n", "Unsupported HTTP proxy auth method: Basic"},
        {"http-proxy p 80\nhttp-proxy-option\n", prefix + "'http-proxy-option' must have at least 1 arguments"},
        {"http-proxy p 80\nhttp-proxy-option EXT1\n", prefix + "'http-proxy-option' must have at least 2 arguments"},
        {"http-proxy p 80\nhttp-proxy-option VERSION " + std::string(17, '1') + "\n",
         prefix + "'http-proxy-option' is too long"},
        {"http-proxy p 80\nhttp-proxy-option AGENT " + std::string(257, 'a') + "\n",
         prefix + "'http-proxy-option' is too long"},
        {"http-proxy p 80\nhttp-proxy-option EXT2 n " + std::string(513, 'v') + "\n",
         prefix + "'http-proxy-option' is too long"},
        {"http-proxy p 80\nhttp-proxy-option " + std::string(65, 'X') + " v\n",
         prefix + "'http-proxy-option' is too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        OptionList opt = profile_options(c.text);
        EXPECT_EQ(what_of([&] { Options::new_from_options(opt); }, ""), c.error);
    }
}

TEST(HTTPProxyOptions, CredentialsComeThroughTheCredentialsDirective)
{
    // Inline block with two lines, and a one-line block.
    {
        OptionList opt = profile_options(
            "http-proxy p 80 auto\n<http-proxy-user-pass>\nDOM\\alice\ns3cret pass\nignored\n</http-proxy-user-pass>\n");
        const Options::Ptr o = Options::new_from_options(opt);
        EXPECT_EQ(o->username, "DOM\\alice");
        EXPECT_EQ(o->password, std::string_view("s3cret pass"));
    }
    // A credentials file named in the auth word's place: the profile loader inlines it.
    test::TempDir dir;
    dir.write("creds.txt", "bob\nhunter2\n");
    const ProfileMerge merged = ProfileMerge::from_text("http-proxy proxy.example 3128 creds.txt\n",
                                                        dir.path().string(), ProfileMerge::REFS_SAME_DIR,
                                                        ProfileMerge::DEFAULT_MAX_LINE_LEN,
                                                        ProfileMerge::DEFAULT_MAX_SIZE);
    ASSERT_EQ(merged.status(), ProfileMerge::MERGE_SUCCESS) << merged.error();
    OptionList opt = profile_options(merged.merged_text());
    const Options::Ptr o = Options::new_from_options(opt);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->username, "bob");
    EXPECT_EQ(o->password, std::string_view("hunter2"));
    EXPECT_EQ(o->auth_method, HTTPProxyTransport::ANY);
    EXPECT_TRUE(o->cleartext_allowed);
}

}  // namespace
}  // namespace corvane
