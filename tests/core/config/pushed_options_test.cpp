// The pushed-options filter and the pushed-option list that gathers messages, completes them with the
// profile's push base and applies updates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/corvane/config/option_list_continuation.hpp"
#include "core/corvane/config/pushed_options_filter.hpp"
#include "core/corvane/foundation/profile_parser.hpp"
#include "core/corvane/tun/dns_options.hpp"
#include "tests/support/expect_what.hpp"
#include "tests/support/log_capture.hpp"

namespace corvane {
namespace {

using test::expect_what;
using test::what_of;

OptionList profile_of(const std::string& text)
{
    OptionList list;
    OptionList::parse_from_config(list, text, nullptr);
    list.update_map();
    return list;
}

OptionList push_of(const std::string& text)
{
    return OptionList::parse_pushed_text(text, nullptr);
}

// The list as comma-separated profile lines.
std::string text_of(const OptionList& list)
{
    std::string out;
    for (const Option& o : list)
        out += (out.empty() ? "" : ",") + o.escape(false);
    return out;
}

// What the filter makes of each option of a push: "+" kept, "-" dropped, or the exception text.
std::vector<std::string> verdicts(const PushedOptionsFilter& f, const std::string& push)
{
    std::vector<std::string> out;
    for (const Option& o : push_of(push)) {
        bool keep = false;
        const std::string error = what_of([&] { keep = f.filter(o); }, "");
        out.push_back(error.empty() ? (keep ? "+" : "-") : error);
    }
    return out;
}

TEST(PushedOptionsFilter, ProfileRules)
{
    const std::string VAL = "ERR_INVALID_OPTION_VAL: option_error: ";
    expect_what<option_error>([] { OptionList p = profile_of("pull-filter accept"); PushedOptionsFilter f(p); },
                              VAL + "option 'pull-filter' must have exactly 3 arguments");
    expect_what<option_error>([] { OptionList p = profile_of("pull-filter ignore a b"); PushedOptionsFilter f(p); },
                              VAL + "option 'pull-filter' must have exactly 3 arguments");
    expect_what<option_error>([] { OptionList p = profile_of("pull-filter Accept route"); PushedOptionsFilter f(p); },
                              VAL + "invalid pull-filter action: Accept");

    OptionList p = profile_of("pull-filter ignore \"route 10.\"\npull-filter accept ''\nroute-nopull\n");
    const PushedOptionsFilter f(p);
    EXPECT_TRUE(f.route_nopull());
    ASSERT_EQ(f.pull_filters().size(), 2u);
    EXPECT_EQ(f.pull_filters()[0].action, PushedOptionsFilter::PullFilter::IGNORE);
    EXPECT_EQ(f.pull_filters()[0].match.data(), (std::vector<std::string>{"route", "10."}));
    EXPECT_TRUE(f.pull_filters()[1].match.empty());  // an empty text: a rule that matches nothing
    for (const Option& o : p)
        EXPECT_EQ(o.touched(), Option::TOUCHED);
}

TEST(PushedOptionsFilter, RuleMatch)
{
    struct Case {
        const char* rule;
        const char* option;
        bool match;
    };
    const Case cases[] = {
        {"route 10.", "route 10.1.0.0 255.255.0.0", true},
        {"route 10", "route 100.1.0.0 255.255.0.0", true},  // a prefix of the text, not of the address
        {"route 10.", "route 11.0.0.0 255.0.0.0", false},
        {"route 10.", "route-ipv6 10.0.0.0", false},        // earlier terms match exactly
        {"route 10.", "route", false},                      // the option is shorter than the rule
        {"ifconfig", "ifconfig-ipv6 fd00::2/64 fd00::1", true},
        {"ifconfig", "ifconfig 10.8.0.2 255.255.255.0", true},
        {"\"dhcp-option DNS\"", "dhcp-option DNS 10.0.0.1", false},  // one term holding a blank
        {"dhcp-option DNS", "dhcp-option DNS6 fd00::1", true},
        {"", "route 10.0.0.0", false},
        {"''", "route 10.0.0.0", true},  // one empty term is a prefix of everything
        {"route 10.0.0.0 255.0.0.0 extra", "route 10.0.0.0 255.0.0.0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rule) + " / " + c.option);
        Option rule;
        OptionList::lex_config_line(rule, c.rule, nullptr);
        const OptionList push = push_of(c.option);
        ASSERT_EQ(push.size(), 1u);
        EXPECT_EQ(PushedOptionsFilter::pull_filter_match(push[0], rule), c.match);
    }
}

TEST(PushedOptionsFilter, Decisions)
{
    const std::string push =
        "route 10.1.0.0 255.255.0.0,route 192.168.0.0 255.255.0.0,redirect-gateway def1,dhcp-option DNS 10.0.0.1,"
        "dns server 0 address 10.0.0.1,ifconfig 10.8.0.2 255.255.255.0,route-ipv6 fd00::/8";
    struct Case {
        const char* profile;
        std::vector<std::string> verdicts;
    };
    const Case cases[] = {
        {"", {"+", "+", "+", "+", "+", "+", "+"}},
        // The first matching rule decides, whatever later rules say.
        {"pull-filter ignore \"route 10.\"\npull-filter accept route\npull-filter reject route",
         {"-", "+", "+", "+", "+", "+", "+"}},
        // route-nopull drops routing and DHCP options that no rule decided.
        {"route-nopull", {"-", "-", "-", "-", "+", "+", "-"}},
        {"route-nopull\npull-filter accept route", {"+", "+", "-", "-", "+", "+", "+"}},
        {"pull-filter reject \"dhcp-option DNS\"",
         {"+", "+", "+", "dhcp-option DNS 10.0.0.1", "+", "+", "+"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        OptionList p = profile_of(c.profile);
        const PushedOptionsFilter f(p);
        EXPECT_EQ(verdicts(f, push), c.verdicts);
    }

    // A negative DNS priority is refused before any rule; a malformed one fails its own parse.
    OptionList p = profile_of("pull-filter ignore dns");
    const PushedOptionsFilter f(p);
    EXPECT_EQ(verdicts(f, "dns server -1 address 10.0.0.1,dns server 0 address 10.0.0.1,dns server x address 1.2.3.4,"
                          "dns search-domains example.net"),
              (std::vector<std::string>{
                  "ERR_INVALID_CONFIG: option_error: dns server -1 address 10.0.0.1", "-",
                  what_of([] { DnsServer::parse_priority("x"); }), "-"}));
}

TEST(PushedOptionsFilter, LogLinesAndRedaction)
{
    OptionList p = profile_of(
        "pull-filter ignore ping\npull-filter ignore auth-token-user\npull-filter reject auth-token\n"
        "pull-filter reject echo\nroute-nopull\n");
    const PushedOptionsFilter f(p);
    test::LogCapture log;
    const std::string long_arg(70, 'x');
    EXPECT_EQ(verdicts(f, "ping 10,auth-token-user dXNlcg==,route 10.0.0.0 255.0.0.0,echo \"a b\" " + long_arg +
                              ",auth-token SESS_ID_abc"),
              (std::vector<std::string>{"-", "-", "-", "echo \"a b\" " + long_arg, "auth-token [redacted]"}));
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "Ignored due to pull-filter: [ping] [10]\n",
                             "Ignored due to pull-filter: [auth-token-user] [redacted]\n",
                             "Ignored due to route-nopull: [route] [10.0.0.0] [255.0.0.0]\n",
                             "Rejected due to pull-filter: [echo] [a b] [" + std::string(64, 'x') + "...]\n",
                             "Rejected due to pull-filter: [auth-token] [redacted]\n",
                         }));
    EXPECT_EQ(log.text().find("SESS_ID"), std::string::npos);
}

PushOptionsBase::Ptr push_base()
{
    auto base = make_rc<PushOptionsBase>();
    base->multi = push_of("route 172.16.0.0 255.240.0.0,dhcp-option DOMAIN corp.example");
    base->singleton = push_of("route-metric 50,block-ipv6,redirect-dns");
    return base;
}

TEST(OptionListContinuation, MessagesAndCompletion)
{
    const PushOptionsBase::Ptr base = push_base();
    OptionListContinuation list(base);
    EXPECT_EQ(text_of(list), "route 172.16.0.0 255.240.0.0,dhcp-option DOMAIN corp.example");
    EXPECT_FALSE(list.partial());

    list.add(push_of("route 10.0.0.0 255.0.0.0,push-continuation 2"), nullptr);
    EXPECT_TRUE(list.partial());
    EXPECT_FALSE(list.complete());
    list.add(push_of("route-metric 10,push-continuation 2"), nullptr);
    EXPECT_FALSE(list.complete());
    list.add(push_of("ifconfig 10.8.0.2 255.255.255.0,push-continuation 1"), nullptr);
    EXPECT_TRUE(list.complete());
    // The singletons the server did not push come last, and only at completion.
    EXPECT_EQ(text_of(list),
              "route 172.16.0.0 255.240.0.0,dhcp-option DOMAIN corp.example,route 10.0.0.0 255.0.0.0,"
              "push-continuation 2,route-metric 10,push-continuation 2,ifconfig 10.8.0.2 255.255.255.0,"
              "push-continuation 1,block-ipv6,redirect-dns");
    EXPECT_EQ(base->singleton[0].touched(), Option::NOT_TOUCHED);
    EXPECT_EQ(base->singleton[1].touched(), Option::TOUCHED);
    EXPECT_EQ(list.get_index("route").size(), 2u);  // the index is current

    expect_what<OptionListContinuation::olc_complete>([&] { list.add(push_of("route 1.0.0.0 255.0.0.0"), nullptr); },
                                                      "olc_complete");

    // Without a push base a single message completes the list as it is.
    OptionListContinuation plain;
    plain.add(push_of("ping 10,push-continuation 3"), nullptr);
    EXPECT_TRUE(plain.complete());
    EXPECT_EQ(text_of(plain), "ping 10,push-continuation 3");
}

TEST(OptionListContinuation, RejectedOptionRestoresTheList)
{
    OptionList p = profile_of("pull-filter reject \"route 10.\"\npull-filter accept dns\n");
    const PushedOptionsFilter f(p);
    OptionListContinuation list(push_base());
    list.add(push_of("ping 10,push-continuation 2"), &f);
    expect_what<Option::RejectedException>(
        [&] { list.add(push_of("route 11.0.0.0 255.0.0.0,route 10.0.0.0 255.0.0.0"), &f); }, "route 10.0.0.0 255.0.0.0");
    EXPECT_EQ(text_of(list), "route 172.16.0.0 255.240.0.0,dhcp-option DOMAIN corp.example");
    EXPECT_TRUE(list.partial());
    EXPECT_FALSE(list.complete());

    // Other failures keep what was appended before them.
    EXPECT_THROW(list.add(push_of("ping 5,dns server -2 address 10.0.0.1"), &f), option_error);
    EXPECT_EQ(text_of(list), "route 172.16.0.0 255.240.0.0,dhcp-option DOMAIN corp.example,ping 5");
}

TEST(OptionListContinuation, Updates)
{
    OptionListContinuation list;
    list.add(push_of("route 10.0.0.0 255.0.0.0,ping 10,route 11.0.0.0 255.0.0.0,dns server 0 address 10.0.0.1,"
                     "route-ipv6 fd00::/8"),
             nullptr);
    ASSERT_TRUE(list.complete());

    // A plain name replaces every option of that name; later messages of the same update add to it.
    list.reset_completion();
    list.add(push_of("route 12.0.0.0 255.0.0.0,push-continuation 2"), nullptr, true);
    list.add(push_of("route 13.0.0.0 255.0.0.0,-route-ipv6"), nullptr, true);
    ASSERT_TRUE(list.complete());
    EXPECT_EQ(text_of(list),
              "ping 10,dns server 0 address 10.0.0.1,route 12.0.0.0 255.0.0.0,push-continuation 2,"
              "route 13.0.0.0 255.0.0.0");
    list.clear_updated_names();

    // A mandatory name outside the updatable set refuses the update and changes nothing, not even what
    // the next message of the sequence replaces.
    list.reset_completion();
    const std::string before = text_of(list);
    expect_what<OptionListContinuation::push_update_unsupported_option>(
        [&] { list.add(push_of("-route,ping 5,?echo hi,peer-id 3,ping 6"), nullptr, true); },
        "push_update_unsupported_option: ping,peer-id");
    EXPECT_EQ(text_of(list), before);
    EXPECT_FALSE(list.complete());
    list.add(push_of("route 14.0.0.0 255.0.0.0"), nullptr, true);
    EXPECT_EQ(text_of(list), "ping 10,dns server 0 address 10.0.0.1,push-continuation 2,route 14.0.0.0 255.0.0.0");
    list.clear_updated_names();

    // "-?" removes an optional name; "?-" is not a removal; '?' names outside the set are kept and noted.
    list.reset_completion();
    test::LogCapture log;
    list.add(push_of("-?route,?-dns x,?echo hi,?dns server 1 address 10.0.0.2"), nullptr, true);
    EXPECT_EQ(log.lines, std::vector<std::string>{"Unsupported optional options: -dns,echo\n"});
    EXPECT_EQ(text_of(list), "ping 10,push-continuation 2,-dns x,echo hi,dns server 1 address 10.0.0.2");
}

}  // namespace
}  // namespace corvane
