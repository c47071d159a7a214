// Reading the DNS configuration from "dns" and "dhcp-option", and the DNS, DHCP-option and fallback
// steps of the tun-properties engine.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/corvane/tun/dns_options.hpp"
#include "core/corvane/tun/tun_prop.hpp"
#include "tests/core/tun/tun_prop_run.hpp"
#include "tests/support/expect_what.hpp"

namespace corvane {
namespace {

using test::RecordingTunBuilder;
using test::run_tun_prop;
using test::TunPropOutcome;
using test::what_of;
using Lines = std::vector<std::string>;

// A failed parse carries this prefix twice: once for the exception that collects the problems,
// then, after a newline, once for the first problem itself. That is why expected texts start with
// DNS + "\n" + DNS. The lines about a server without an address carry no prefix of their own, so a
// failure made up of just such a line reads DNS + "\n" + line.
const std::string DNS = "ERR_INVALID_OPTION_DNS: option_error: ";
// Prefix of the general argument checks on an option: too few arguments, the wrong number, or one
// that is too long. Inside a DNS parse failure it takes the place of the second DNS prefix, after
// the newline.
const std::string VAL = "ERR_INVALID_OPTION_VAL: option_error: ";
// Prefix for a value that was read but cannot be applied, such as an IPv6 WINS address or a
// setting the builder refuses.
const std::string PUSHED = "ERR_INVALID_OPTION_PUSHED: option_error: ";

// The DnsOptions text, or the what() of the parse's exception.
std::string parse(std::string_view push, bool split)
{
    // This stands outside the try block, so an exception from splitting the text into options
    // leaves the helper and fails the test instead of being compared as a parse result. A comma in
    // the text starts the next option.
    const OptionList options = OptionList::parse_pushed_text(push, nullptr);
    try {
        // Success and failure come back as one string, which lets a table row hold either without
        // a flag. They can't be confused: an error starts with an ERR_ prefix, a configuration
        // with one of its own headings or the "Values from" line.
        return DnsOptions::parse(options, split).to_string();
    } catch (const std::exception& e) {
        // Only exceptions derived from std::exception become text here; another kind would end the
        // test as a failure.
        return e.what();
    }
}

// Builds the full rendering around server entries. The body brings its own indentation and a final
// newline for each line. Search domains are printed between the servers and the last line, so a
// case that expects them has to spell out the whole text.
std::string servers(const std::string& body, bool dhcp = false)
{
    return "DNS Servers:\n" + body + "Values from dhcp-options: " + (dhcp ? "true" : "false") + "\n";
}

// The rendering of an empty configuration. A heading is printed only when there is something under
// it, so just the last line remains.
const std::string NO_DNS = "Values from dhcp-options: false\n";

// Each row is parsed without the split flag. The priority rows mark the accepted range and
// spelling: -128 and 127 pass while 128 is refused, and "0127" is read as 127 while "00127" and
// "+5" are refused although their numbers would fit.
TEST(DnsOptions, ParseDnsDirective)
{
    // The fields are std::string and not const char* because several rows are put together with +
    // from the prefixes and from repeated characters.
    struct Case {
        std::string push;
        std::string result;
    };
    // Order in the text matters little for a valid server: its settings may come on several lines
    // and are gathered under its priority, as the three later lines for -5 show. Addresses keep
    // the order they were pushed in, while the servers are sorted by number, giving -5, 10, 127.
    const Case cases[] = {
        {"dns server 1 address 192.0.2.53,dns server 1 resolve-domains example.test",
         servers("  Priority: 1\n  Addresses:\n    192.0.2.53\n  Domains:\n    example.test\n")},
        // With a server from "dns" the DHCP DNS types are not used.
        {"dhcp-option DNS 10.8.0.1,dns server 1 address 192.0.2.53,dhcp-option DOMAIN x.test,"
         "dhcp-option ADAPTER_DOMAIN_SUFFIX y.test",
         servers("  Priority: 1\n  Addresses:\n    192.0.2.53\n")},
        // Servers in ascending priority, every setting.
        {"dns server 10 address 10.0.0.10,dns server -5 address [fd00::53]:853 10.0.0.5,"
         "dns server -5 transport DoT,dns server -5 sni dns.example,dns server -5 dnssec optional,"
         "dns search-domains a.example b.example,dns server 0127 address 10.0.0.127",
         "DNS Servers:\n"
         "  Priority: -5\n  Addresses:\n    [fd00::53]:853\n    10.0.0.5\n"
         "  DNSSEC: Optional\n  Transport: TLS\n  SNI: dns.example\n"
         "  Priority: 10\n  Addresses:\n    10.0.0.10\n"
         "  Priority: 127\n  Addresses:\n    10.0.0.127\n"
         "DNS Search Domains:\n  a.example\n  b.example\n"
         "Values from dhcp-options: false\n"},
        {"dns server -128 address 10.0.0.1", servers("  Priority: -128\n  Addresses:\n    10.0.0.1\n")},
        // Nine addresses are too many; the entry then has none and is dropped too.
        {"dns server 1 address 10.0.0.1 10.0.0.2 10.0.0.3 10.0.0.4 10.0.0.5 10.0.0.6 10.0.0.7 10.0.0.8 "
         "10.0.0.9",
         DNS + "\n" + DNS +
             "dns server 1 option 'address' unknown or too many parameters"
             "\ndns server 1 does not have an address assigned"},
        {"dns server 128 address 192.0.2.1", DNS + "\n" + DNS + "dns server priority '128' invalid"},
        {"dns server +5 address 192.0.2.1", DNS + "\n" + DNS + "dns server priority '+5' invalid"},
        {"dns server 00127 address 192.0.2.1", DNS + "\n" + DNS + "dns server priority '00127' invalid"},
        {"dns server 2 address 10.0.0.2,dns server 2 dnssec maybe",
         DNS + "\n" + DNS + "dns server 2 error: Invalid DNSSEC value 'maybe'"},
        {"dns server 2 address 10.0.0.2,dns server 2 transport DoQ",
         DNS + "\n" + DNS + "dns server 2 error: Invalid transport value 'DoQ'"},
        {"dns server 2 address 10.0.0.2 10.0.0.1:0",
         DNS + "\n" + DNS + "dns server 2 error: Invalid address:port format '10.0.0.1:0'"},
        // Only search domains: no server is left, so the domains go too.
        {"dns search-domains a.test b.test", NO_DNS},
        {"dns search-domains", DNS + "\n" + DNS +
                                   "dns option unknown or invalid number of parameters "
                                   "[dns] [search-domains]"},
        {"dns resolver 1 address 10.0.0.1", DNS + "\n" + DNS +
                                                "dns option unknown or invalid number of "
                                                "parameters [dns] [resolver] [1] [address] [10.0.0.1]"},
        {"dns server 1 bogus x", DNS + "\n" + DNS +
                                     "dns server 1 option 'bogus' unknown or too many parameters"
                                     "\ndns server 1 does not have an address assigned"},
        // Every bad occurrence is reported, each on its own line, and the entries without address last.
        {"dns server 3 sni a b,dns server x address 10.0.0.1,dns server 4 address 10.0.0.4",
         DNS + "\n" + DNS + "dns server 3 option 'sni' unknown or too many parameters\n" + DNS +
             "dns server priority 'x' invalid\ndns server 3 does not have an address assigned"},
        // Long arguments are cut in the message.
        {"dns " + std::string(70, 'a'), DNS + "\n" + DNS +
                                            "dns option unknown or invalid number of parameters [dns] [" +
                                            std::string(64, 'a') + "...]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.push);
        // The comparison covers the whole text, so a change in indentation, in the order of the
        // settings or in the order of the collected errors fails the row.
        EXPECT_EQ(parse(c.push, false), c.result);
    }
}

// How many values each setting of "dns server <n> <setting> ..." takes.
TEST(DnsOptions, DnsSettingCounts)
{
    // values is the number of arguments after the setting's name, and accepted says whether the
    // parse should succeed with that many.
    struct Case {
        const char* setting;
        int values;
        bool accepted;
    };
    // The rows sit on both sides of each limit: eight addresses pass and nine fail, and one value
    // passes for dnssec, transport and sni while two fail. resolve-domains has no upper row, only
    // one showing that 20 are accepted. "Address" fails with a single value because names are
    // matched by case.
    const Case cases[] = {
        {"address", 1, true},
        {"address", 8, true},
        {"address", 9, false},
        {"resolve-domains", 1, true},
        {"resolve-domains", 20, true},
        {"dnssec", 1, true},
        {"dnssec", 2, false},
        {"transport", 1, true},
        {"transport", 2, false},
        {"sni", 1, true},
        {"sni", 2, false},
        {"unknown", 1, false},
        {"Address", 1, false},
    };
    const auto value_of = [](const std::string& setting, int i) -> std::string {
        if (setting == "dnssec")
            return "yes";
        if (setting == "transport")
            return "plain";
        if (setting == "address")
            return "10.0.1." + std::to_string(i);
        return "v" + std::to_string(i) + ".example";
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.setting) + " x" + std::to_string(c.values));
        // The first line gives server 7 an address of its own. Without it a refused setting would
        // also bring the line about a missing address, and the expected error would no longer be
        // the same for each setting. It also shows that the limit of eight holds for one line and
        // not for the server: the row with eight addresses leaves server 7 with nine.
        std::string push = "dns server 7 address 10.0.0.7,dns server 7 " + std::string(c.setting);
        for (int i = 0; i < c.values; ++i)
            push += " " + value_of(c.setting, i);
        const std::string result = parse(push, false);
        // An accepted row is checked only for the heading at the start, since the values differ
        // from row to row; rfind with position 0 matches nowhere but there. A refused row has one
        // exact message, which names the setting as it was pushed.
        if (c.accepted)
            EXPECT_EQ(result.rfind("DNS Servers:\n", 0), 0u) << result;
        else
            EXPECT_EQ(result, DNS + "\n" + DNS + "dns server 7 option '" + c.setting +
                                  "' unknown or too many parameters");
    }
    // No value at all is a malformed "dns" line.
    EXPECT_EQ(
        parse("dns server 7 address", false),
        DNS + "\n" + DNS + "dns option unknown or invalid number of parameters [dns] [server] [7] [address]");
}

// Each text is parsed twice to show what the split flag changes. DOMAIN and DOMAIN-SEARCH values
// are search domains without it and become the server's own domains with it. The addresses of all
// DNS and DNS6 lines go into a single server of priority 0.
TEST(DnsOptions, ParseDhcpTypes)
{
    struct Case {
        const char* push;
        std::string plain;  // without the split flag
        std::string split;  // with it
    };
    // A repeated adapter suffix replaces the earlier one, so old.test is gone and corp.test
    // remains, whereas DNS and DOMAIN values add up. Brackets around an IPv6 address are printed
    // only when a port follows: [fd00::1]:53 keeps them and [fd00::2] becomes fd00::2. Ports 0 and
    // 65536 are both refused. If the refused address was the only one, the server entry exists
    // without an address and adds a second error line.
    const Case cases[] = {
        {"dhcp-option DNS 10.8.0.1,dhcp-option DOMAIN \"a.test b.test\"",
         "DNS Servers:\n  Priority: 0\n  Addresses:\n    10.8.0.1\n"
         "DNS Search Domains:\n  a.test\n  b.test\nValues from dhcp-options: true\n",
         "DNS Servers:\n  Priority: 0\n  Addresses:\n    10.8.0.1\n  Domains:\n    a.test\n    b.test\n"
         "Values from dhcp-options: true\n"},
        {"dhcp-option DOMAIN-SEARCH a.test b.test,dhcp-option DNS6 fd00::1",
         "DNS Servers:\n  Priority: 0\n  Addresses:\n    fd00::1\n"
         "DNS Search Domains:\n  a.test\n  b.test\nValues from dhcp-options: true\n",
         "DNS Servers:\n  Priority: 0\n  Addresses:\n    fd00::1\n  Domains:\n    a.test\n    b.test\n"
         "Values from dhcp-options: true\n"},
        // The adapter suffix goes first among the search domains, whatever the split flag.
        {"dhcp-option DNS 10.0.0.1,dhcp-option ADAPTER_DOMAIN_SUFFIX old.test,dhcp-option DOMAIN x.test,"
         "dhcp-option ADAPTER_DOMAIN_SUFFIX corp.test",
         "DNS Servers:\n  Priority: 0\n  Addresses:\n    10.0.0.1\n"
         "DNS Search Domains:\n  corp.test\n  x.test\nValues from dhcp-options: true\n",
         "DNS Servers:\n  Priority: 0\n  Addresses:\n    10.0.0.1\n  Domains:\n    x.test\n"
         "DNS Search Domains:\n  corp.test\nValues from dhcp-options: true\n"},
        {"dhcp-option DNS 10.8.0.1:5353,dhcp-option DNS [fd00::1]:53,dhcp-option DNS [fd00::2]",
         servers("  Priority: 0\n  Addresses:\n    10.8.0.1:5353\n    [fd00::1]:53\n    fd00::2\n", true),
         servers("  Priority: 0\n  Addresses:\n    10.8.0.1:5353\n    [fd00::1]:53\n    fd00::2\n", true)},
        // Domains alone: without the split flag they are search domains of a configuration without
        // servers; with it they make a server entry without an address.
        {"dhcp-option DOMAIN x.test", "DNS Search Domains:\n  x.test\nValues from dhcp-options: true\n",
         DNS + "\ndns server does not have an address assigned"},
        {"dhcp-option DNS 10.8.0.1:0",
         DNS + "\n" + DNS +
             "[dhcp-option] [DNS] [10.8.0.1:0]dhcp-option DNS error: Invalid address:port format "
             "'10.8.0.1:0'\ndns server does not have an address assigned",
         DNS + "\n" + DNS +
             "[dhcp-option] [DNS] [10.8.0.1:0]dhcp-option DNS error: Invalid address:port format "
             "'10.8.0.1:0'\ndns server does not have an address assigned"},
        {"dhcp-option DNS 10.8.0.1,dhcp-option DNS 10.8.0.1:65536",
         DNS + "\n" + DNS +
             "[dhcp-option] [DNS] [10.8.0.1:65536]dhcp-option DNS error: Invalid address:port "
             "format '10.8.0.1:65536'",
         DNS + "\n" + DNS +
             "[dhcp-option] [DNS] [10.8.0.1:65536]dhcp-option DNS error: Invalid address:port "
             "format '10.8.0.1:65536'"},
        // The count is checked before the entry is made.
        {"dhcp-option DNS 10.8.0.1 10.8.0.2",
         DNS + "\n" + VAL + "option 'dhcp-option' must have exactly 3 arguments",
         DNS + "\n" + VAL + "option 'dhcp-option' must have exactly 3 arguments"},
        {"dhcp-option", DNS + "\n" + VAL + "option 'dhcp-option' must have at least 1 arguments",
         DNS + "\n" + VAL + "option 'dhcp-option' must have at least 1 arguments"},
        // Types of the DHCP-option step are no concern here.
        {"dhcp-option WINS 10.0.0.1,dhcp-option PROXY_HTTP p 1,dhcp-option DISABLE-NBT", NO_DNS, NO_DNS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.push);
        // The same text must give both results. Where the two columns are equal, as with a refused
        // port, the flag has no part in the outcome.
        EXPECT_EQ(parse(c.push, false), c.plain);
        EXPECT_EQ(parse(c.push, true), c.split);
    }
}

// With a server from "dns" the values of the DHCP DNS types are ignored, but their arguments are
// still checked: a domain that would never be used can fail the parse if it is too long.
TEST(DnsOptions, ArgumentChecksStayWithServersFromDns)
{
    // At 257 bytes the domain is over the length the argument check allows. The check fails before
    // the domain is looked at as a name, so the message speaks of the option and not of the
    // domain.
    const std::string long_domain(257, 'd');
    EXPECT_EQ(parse("dns server 0 address 10.0.0.1,dhcp-option DOMAIN " + long_domain, false),
              DNS + "\n" + VAL + "option 'dhcp-option' is too long");
    // Reading marks nothing: the unused-option report still sees these.
    const OptionList options =
        OptionList::parse_pushed_text("dns server 0 address 10.0.0.1,dhcp-option DNS 10.0.0.2", nullptr);
    (void)DnsOptions::parse(options, false);
    // Neither the "dns" line that was used nor the dhcp-option that was passed over may be marked.
    // Code that marks options while parsing would break this loop.
    for (const Option& o : options)
        EXPECT_EQ(o.touched(), Option::NOT_TOUCHED);
}

// Makes the step for one value of the split flag. The inner lambda holds its own copy of the flag,
// as it runs after the outer call has returned. The step's result is appended to the recorded
// calls, so one comparison checks the builder calls, their order and the return value. A step that
// throws leaves no "=>" entry.
const auto DNS_STEP = [](bool split) {
    return [split](RecordingTunBuilder& b, OptionList& o) {
        if (TunProp::add_dns_options(b, o, split))
            b.calls.push_back("=> true");
        else
            b.calls.push_back("=> false");
    };
};

// Three outcomes are told apart here: options handed to the builder give true, nothing to hand
// over gives false with an empty log, and a failure gives false with one log line.
TEST(TunPropDns, Step)
{
    TunPropOutcome out = run_tun_prop("dhcp-option DNS 10.8.0.1", DNS_STEP(false));
    // The recorder writes the options on one line, with "; " where the rendering has a line break
    // and indentation.
    EXPECT_EQ(out.calls,
              (Lines{"tun_builder_set_dns_options(DNS Servers:; Priority: 0; Addresses:; 10.8.0.1; "
                     "Values from dhcp-options: true)",
                     "=> true"}));
    EXPECT_TRUE(out.log.empty());

    // Search domains alone never reach the builder.
    out = run_tun_prop("dns search-domains a.test,dhcp-option DOMAIN b.test", DNS_STEP(false));
    // False with nothing in the log: a push without a DNS server is not an error, and a caller can
    // tell it from a failure only by the log.
    EXPECT_EQ(out.calls, Lines{"=> false"});
    EXPECT_TRUE(out.log.empty());

    // Every problem is in the one log line, which spans several lines.
    out = run_tun_prop(
        "dns server 1 address 10.0.0.1 10.0.0.2 10.0.0.3 10.0.0.4 10.0.0.5 10.0.0.6 10.0.0.7 "
        "10.0.0.8 10.0.0.9,dhcp-option DNS 10.8.0.1",
        DNS_STEP(false));
    // The sound dhcp-option DNS in the same push does not rescue the step. Once a "dns" line is
    // malformed the builder is not called at all, not even with the DHCP server.
    EXPECT_EQ(out.calls, Lines{"=> false"});
    // There is no space after the colon, because the exception text is appended as it is. Its line
    // breaks stay inside the one entry, so the log still has a single element.
    EXPECT_EQ(out.log, Lines{"exception parsing DNS settings:" + DNS + "\n" + DNS +
                             "dns server 1 option 'address' unknown or too many parameters\n"
                             "dns server 1 does not have an address assigned"});

    // A refusing builder is logged the same way.
    out = run_tun_prop("dhcp-option DNS 10.8.0.1", DNS_STEP(false),
                       [](RecordingTunBuilder& b) { b.refuse.insert("tun_builder_set_dns_options"); });
    // Only the last entry is checked, as the refused call itself is recorded too and stands before
    // it.
    EXPECT_EQ(out.calls.back(), "=> false");
    EXPECT_EQ(out.log, Lines{"exception parsing DNS settings:ERR_PROFILE_OPTION: option_error: "
                             "tun_builder_set_dns_options failed"});
    // The refusal ends in the log and in the false result; it does not leave the step as an error.
    EXPECT_EQ(out.error, "");

    // Something outside the standard family passes the guard.
    RecordingTunBuilder b;
    // An int is not derived from std::exception, so a handler for the standard family does not
    // catch it. The step is called directly below, without the runner, so that EXPECT_THROW sees
    // the exception itself.
    b.throw_on["tun_builder_set_dns_options"] = [] { throw 7; };
    OptionList o = OptionList::parse_pushed_text("dhcp-option DNS 10.8.0.1", nullptr);
    EXPECT_THROW(TunProp::add_dns_options(b, o, false), int);
}

// No result is recorded here, unlike in DNS_STEP, so the expected calls hold builder calls alone.
const auto DHCP_STEP = [](RecordingTunBuilder& b, OptionList& o) { TunProp::add_dhcp_options(b, o); };

// Starts the log line of one rejected occurrence. The option follows with each argument in
// brackets, then " : " and the text of the exception.
const std::string TYPE_LOG = "exception parsing dhcp-option: ";

// An occurrence that fails is logged and skipped, and reading goes on with the next: of three WINS
// lines with a bad one in the middle, the first and the third still reach the builder.
TEST(TunPropDhcp, EveryType)
{
    // calls and log are compared separately, so a row fixes the order within each of them but not
    // how the log lines fall between the calls.
    struct Case {
        std::string push;
        Lines calls;
        Lines log;
    };
    // PROXY_BYPASS splits each argument at spaces, so one quoted pair and one plain host make
    // three calls. WINS goes to the builder as soon as it is read, which is why it comes before
    // the proxies although a PROXY_HTTP line precedes it. Types are matched by case: "dns" is an
    // unknown type, logged without the exception prefix, while "DNS" is passed over in silence. A
    // type of 65 characters fails the length check and is cut to 64 in the log.
    const Case cases[] = {
        // The DNS types are the DNS step's.
        {"dhcp-option DNS 10.0.0.1,dhcp-option DNS6 fd00::1,dhcp-option DOMAIN a.test,dhcp-option "
         "DOMAIN-SEARCH b,"
         "dhcp-option ADAPTER_DOMAIN_SUFFIX c,dhcp-option DNS",
         {},
         {}},
        {"dhcp-option PROXY_BYPASS \"a.test b.test\" c.test",
         {"tun_builder_add_proxy_bypass(a.test)", "tun_builder_add_proxy_bypass(b.test)",
          "tun_builder_add_proxy_bypass(c.test)"},
         {}},
        {"dhcp-option PROXY_BYPASS",
         {},
         {TYPE_LOG + "[dhcp-option] [PROXY_BYPASS] : " + VAL +
          "option 'dhcp-option' must have at least 2 arguments"}},
        {"dhcp-option PROXY_AUTO_CONFIG_URL http://a/x.pac,dhcp-option PROXY_AUTO_CONFIG_URL http://b/y.pac",
         {"tun_builder_set_proxy_auto_config_url(http://b/y.pac)"},
         {}},
        // Remembered proxies reach the builder after every occurrence was read, the last one winning.
        {"dhcp-option PROXY_HTTP old.test 3128,dhcp-option PROXY_HTTPS s.test 8443,dhcp-option WINS "
         "10.0.0.20,"
         "dhcp-option PROXY_HTTP proxy.test 8080",
         {"tun_builder_add_wins_server(10.0.0.20)", "tun_builder_set_proxy_http(proxy.test, 8080)",
          "tun_builder_set_proxy_https(s.test, 8443)"},
         {}},
        // A refused port rejects the whole occurrence: the earlier proxy stays.
        {"dhcp-option PROXY_HTTP proxy.test 8080,dhcp-option PROXY_HTTP evil.test 0",
         {"tun_builder_set_proxy_http(proxy.test, 8080)"},
         {TYPE_LOG +
          "[dhcp-option] [PROXY_HTTP] [evil.test] [0] : host_port_error: bad PROXY_HTTP port number: 0"}},
        {"dhcp-option PROXY_HTTPS evil.test 99999",
         {},
         {TYPE_LOG +
          "[dhcp-option] [PROXY_HTTPS] [evil.test] [99999] : host_port_error: bad PROXY_HTTPS port number: "
          "99999"}},
        {"dhcp-option PROXY_HTTP proxy.test",
         {},
         {TYPE_LOG + "[dhcp-option] [PROXY_HTTP] [proxy.test] : " + VAL +
          "option 'dhcp-option' must have exactly 4 arguments"}},
        {"dhcp-option WINS 10.0.0.20,dhcp-option WINS fd00::20,dhcp-option WINS 10.0.0.21",
         {"tun_builder_add_wins_server(10.0.0.20)", "tun_builder_add_wins_server(10.0.0.21)"},
         {TYPE_LOG + "[dhcp-option] [WINS] [fd00::20] : " + PUSHED + "WINS addresses must be IPv4"}},
        {"dhcp-option WINS wins.test",
         {},
         {TYPE_LOG +
          "[dhcp-option] [WINS] [wins.test] : ip_exception: error parsing wins-server-ip IP address "
          "'wins.test' : Invalid argument"}},
        {"dhcp-option DISABLE-NBT,dhcp-option dns 10.0.0.1",
         {},
         {"Unknown pushed DHCP option: [dhcp-option] [DISABLE-NBT]",
          "Unknown pushed DHCP option: [dhcp-option] [dns] [10.0.0.1]"}},
        {"dhcp-option " + std::string(65, 'T'),
         {},
         {TYPE_LOG + "[dhcp-option] [" + std::string(64, 'T') + "...] : " + VAL +
          "option 'dhcp-option' is too long"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.push);
        const TunPropOutcome out = run_tun_prop(c.push, DHCP_STEP);
        EXPECT_EQ(out.calls, c.calls);
        EXPECT_EQ(out.log, c.log);
        // Even the rows with rejected occurrences end without an error; the log is the only trace
        // of them in this test.
        EXPECT_EQ(out.error, "");
    }
}

// Refusals by the builder, as opposed to values that cannot be read. Bypass hosts and WINS are
// refused while the occurrences are read, and proxies afterwards, so the two log lines differ in
// wording: only the first kind can name the occurrence.
TEST(TunPropDhcp, Refusals)
{
    // With nothing stopping early this push makes six builder calls: two bypass hosts, one WINS
    // server and three proxies. The sizes checked below are counted from that.
    const std::string push =
        "dhcp-option PROXY_BYPASS a.test b.test,dhcp-option WINS 10.0.0.20,dhcp-option PROXY_HTTP p.test 1,"
        "dhcp-option PROXY_HTTPS s.test 2,dhcp-option PROXY_AUTO_CONFIG_URL http://u/";
    TunPropOutcome out = run_tun_prop(push, DHCP_STEP, [](RecordingTunBuilder& b) {
        b.refuse = {"tun_builder_add_proxy_bypass", "tun_builder_add_wins_server"};
    });
    // The first refused bypass host ends that occurrence.
    EXPECT_EQ(out.log, (Lines{TYPE_LOG + "[dhcp-option] [PROXY_BYPASS] [a.test] [b.test] : " + PUSHED +
                                  "tun_builder_add_proxy_bypass",
                              TYPE_LOG + "[dhcp-option] [WINS] [10.0.0.20] : " + PUSHED +
                                  "tun_builder_add_wins_server failed"}));
    // A refused call is recorded as well. One bypass call (b.test is never tried), one WINS call
    // and three proxy calls make 5.
    EXPECT_EQ(out.calls.size(), 5u);

    // A refused proxy is left out alone, saying so: the others still reach the builder.
    const std::pair<const char*, const char*> proxies[] = {{"tun_builder_set_proxy_http", "PROXY_HTTP"},
                                                           {"tun_builder_set_proxy_https", "PROXY_HTTPS"},
                                                           {"tun_builder_set_proxy_auto_config_url", "PROXY_AUTO_CONFIG_URL"}};
    for (const auto& [refused, type] : proxies) {
        SCOPED_TRACE(refused);
        // The name is copied into the lambda under a new name because C++17 does not let a lambda
        // capture a structured binding directly.
        out = run_tun_prop(push, DHCP_STEP, [&, name = refused](RecordingTunBuilder& b) { b.refuse.insert(name); });
        EXPECT_EQ(out.log, Lines{"exception setting dhcp-option for proxy: " + PUSHED + refused});
        // The auto-config URL is set last, so it is the last call in each round: in the first two
        // because an earlier refusal does not stop it, in the third because the refused call is
        // recorded.
        EXPECT_EQ(out.calls.back(), "tun_builder_set_proxy_auto_config_url(http://u/)");
        EXPECT_EQ(out.calls.size(), 6u);
        // The log names the builder's method, while the text meant for a reader names the option
        // type that was pushed.
        EXPECT_EQ(out.left_out, Lines{"proxy: " + std::string(type) + ": refused by the tunnel"});
    }

    // A non-standard exception from the builder (the extension's refusal of WINS) passes the guard.
    RecordingTunBuilder b;
    // A thrown string literal has the type const char*, which is the type EXPECT_THROW must name
    // below. It is outside std::exception, so it is neither logged nor turned into a skipped
    // occurrence.
    b.throw_on["tun_builder_add_wins_server"] = [] { throw "not expecting"; };
    OptionList o = OptionList::parse_pushed_text("dhcp-option WINS 10.0.0.20", nullptr);
    EXPECT_THROW(TunProp::add_dhcp_options(b, o), const char*);
}

// What the DNS and DHCP steps leave out is said to the builder, in a reader's words. A server address
// or a domain that cannot be read (too long, no IP address, no DNS name: a C1 control, a bidirectional
// override) goes alone, quoted and cut short, unless it leaves a server without any address or a server
// meant for some domains without any; anything else of DNS fails the whole of it. A proxy whose host is
// no name goes alone too.
TEST(TunProp, SettingsLeftOutAreSaid)
{
    // The length shows up again in the expected texts: an argument that fails the length check is
    // described by its size, "of 300 bytes", and not quoted.
    const std::string long_domain(300, 'd');
    // Raw bytes that no DNS name may hold, kept as separate strings. A hex escape in a literal
    // takes in every hex digit that follows it, so joining with + keeps the letters of the name
    // out of the escape.
    const std::string c1 = "\xc2\x85", bidi = "\xe2\x80\xae", csi = "\xc2\x9b";
    // left_out collects what both steps say, told apart by the "dns: " or "proxy: " at the start
    // of each entry.
    struct Case {
        std::string push;
        bool split;
        Lines calls;
        Lines left_out;
    };
    // The step is more lenient than DnsOptions::parse, which fails as a whole on one bad address
    // or an overlong domain. The name rows sit just past the limits: a label of 64 bytes against
    // 63, a name of 254 against 253. That name is also one long label, yet it is reported for its
    // total length, so this check takes precedence. A final dot, as in "z.test.", is accepted.
    // When everything fails, the reasons are joined by "; " into one entry. A rejected WINS
    // address or an unknown type adds no entry.
    const Case cases[] = {
        {"dhcp-option DNS 10.8.0.1,dhcp-option DOMAIN a.test,dhcp-option DOMAIN " + long_domain, false,
         {"tun_builder_set_dns_options(DNS Servers:; Priority: 0; Addresses:; 10.8.0.1; DNS Search Domains:; a.test; "
          "Values from dhcp-options: true)"},
         {"dns: a pushed domain of 300 bytes: option 'dhcp-option' is too long"}},
        {"dhcp-option DNS 10.8.0.1,dhcp-option DOMAIN a.test,dhcp-option DOMAIN " + long_domain, true,
         {"tun_builder_set_dns_options(DNS Servers:; Priority: 0; Addresses:; 10.8.0.1; Domains:; a.test; "
          "Values from dhcp-options: true)"},
         {"dns: a pushed domain of 300 bytes: option 'dhcp-option' is too long"}},
        // The split-domain server would be left with no domain, and answer for every one.
        {"dhcp-option DNS 10.8.0.1,dhcp-option DOMAIN " + long_domain, true,
         {},
         {"dns: every pushed DNS setting: a pushed domain of 300 bytes: option 'dhcp-option' is too long"}},
        // Bad servers beside sound ones: each goes alone, its text cut short; the sound ones and the
        // domains stay.
        {"dhcp-option DNS 10.8.0.1,dhcp-option DNS 999.1.1.1,dhcp-option DNS6 ::zz,dhcp-option DNS6 fd00::53,"
         "dhcp-option DNS " + std::string(300, '1') + ",dhcp-option DNS " + std::string(80, '9') + ":53,"
         "dhcp-option DOMAIN a.test",
         false,
         {"tun_builder_set_dns_options(DNS Servers:; Priority: 0; Addresses:; 10.8.0.1; fd00::53; DNS Search Domains:; "
          "a.test; Values from dhcp-options: true)"},
         {"dns: a pushed DNS server: Invalid address '999.1.1.1'", "dns: a pushed DNS server: Invalid address '::zz'",
          "dns: a pushed DNS server of 300 bytes: option 'dhcp-option' is too long",
          "dns: a pushed DNS server: Invalid address '" + std::string(64, '9') + "...'"}},
        // Every server gone: nothing is left to answer.
        {"dhcp-option DNS 999.1.1.1,dhcp-option DOMAIN a.test", false,
         {},
         {"dns: every pushed DNS setting: no pushed DNS server can be used (Invalid address '999.1.1.1')"}},
        {"dhcp-option DNS 999.1.1.1,dhcp-option DNS6 ::zz,dhcp-option DNS " + std::string(300, '1'), false,
         {},
         {"dns: every pushed DNS setting: no pushed DNS server can be used (Invalid address '999.1.1.1'; Invalid address "
          "'::zz'; a pushed DNS server of 300 bytes: option 'dhcp-option' is too long)"}},
        // Domains that are no DNS name go alone, the adapter suffix and split domains alike.
        {"dhcp-option DNS 10.8.0.1,dhcp-option DOMAIN \"a.test ev" + bidi + "il.test\",dhcp-option DOMAIN-SEARCH b" + c1 +
             ".test,dhcp-option ADAPTER_DOMAIN_SUFFIX x\x1b[2J.test",
         false,
         {"tun_builder_set_dns_options(DNS Servers:; Priority: 0; Addresses:; 10.8.0.1; DNS Search Domains:; a.test; "
          "Values from dhcp-options: true)"},
         {"dns: a pushed domain \"ev" + bidi + "il.test\": it holds a byte no DNS name holds",
          "dns: a pushed domain \"b" + c1 + ".test\": it holds a byte no DNS name holds",
          "dns: a pushed domain \"x\x1b[2J.test\": it holds a byte no DNS name holds"}},
        {"dhcp-option DNS 10.8.0.1,dhcp-option DOMAIN a.test b" + csi + ".test", true,
         {"tun_builder_set_dns_options(DNS Servers:; Priority: 0; Addresses:; 10.8.0.1; Domains:; a.test; "
          "Values from dhcp-options: true)"},
         {"dns: a pushed domain \"b" + csi + ".test\": it holds a byte no DNS name holds"}},
        {"dhcp-option DNS 10.8.0.1,dhcp-option DOMAIN b" + csi + ".test", true,
         {},
         {"dns: every pushed DNS setting: a pushed domain \"b" + csi + ".test\": it holds a byte no DNS name holds"}},
        // The same of "dns": a server keeps its sound addresses and domains; the search domains show how
        // a name may fail.
        {"dns server 1 address 10.0.0.1 ::zz,dns server 1 resolve-domains corp.test c" + c1 + ".test,"
         "dns server 2 address 10.0.0.2,dns search-domains a.test a..test " + std::string(64, 'l') + ".test " +
             std::string(254, 'n') + " z.test.",
         false,
         {"tun_builder_set_dns_options(DNS Servers:; Priority: 1; Addresses:; 10.0.0.1; Domains:; corp.test; "
          "Priority: 2; Addresses:; 10.0.0.2; DNS Search Domains:; a.test; z.test.; Values from dhcp-options: false)"},
         {"dns: a pushed DNS server: Invalid address '::zz'",
          "dns: a pushed domain \"c" + c1 + ".test\": it holds a byte no DNS name holds",
          "dns: a pushed domain \"a..test\": it has an empty label",
          "dns: a pushed domain \"" + std::string(64, 'l') + "...\": it has a label longer than 63 bytes",
          "dns: a pushed domain \"" + std::string(64, 'n') + "...\": it is longer than 253 bytes"}},
        // A server meant for some domains, all gone, or left without an address: it fails the whole.
        {"dns server 1 address 10.0.0.1,dns server 1 resolve-domains c" + c1 + ".test,dns server 2 address ::zz",
         false,
         {},
         {"dns: every pushed DNS setting: a pushed domain \"c" + c1 + ".test\": it holds a byte no DNS name holds; "
          "dns server 2 has no address that can be used (Invalid address '::zz')"}},
        {"dns server 1 address 10.0.0.1 10.0.0.2 10.0.0.3 10.0.0.4 10.0.0.5 10.0.0.6 10.0.0.7 10.0.0.8 10.0.0.9",
         false,
         {},
         {"dns: every pushed DNS setting: dns server 1 option 'address' unknown or too many parameters; dns server 1 "
          "does not have an address assigned"}},
        {"dhcp-option PROXY_HTTP proxy.test,dhcp-option PROXY_HTTPS s.test 99999,dhcp-option PROXY_AUTO_CONFIG_URL "
         "http://u/,dhcp-option WINS wins.test,dhcp-option DISABLE-NBT",
         false,
         {"tun_builder_set_proxy_auto_config_url(http://u/)"},
         {"proxy: PROXY_HTTP: option 'dhcp-option' must have exactly 4 arguments",
          "proxy: PROXY_HTTPS: host_port_error: bad PROXY_HTTPS port number: 99999"}},
        // A proxy host that is no DNS name or IP address: the earlier proxy of its type stays.
        {"dhcp-option PROXY_HTTP proxy.test 3128,dhcp-option PROXY_HTTP p" + bidi + ".test 8080,"
         "dhcp-option PROXY_HTTPS fd00::8 8443,dhcp-option PROXY_HTTPS \"\" 8443",
         false,
         {"tun_builder_set_proxy_http(proxy.test, 3128)", "tun_builder_set_proxy_https(fd00::8, 8443)"},
         {"proxy: PROXY_HTTP: host \"p" + bidi + ".test\": it holds a byte no DNS name holds",
          "proxy: PROXY_HTTPS: host \"\": it is empty"}},
    };
    for (const Case& c : cases) {
        // Some texts run to hundreds of bytes, so the trace shows the first 80. The first two rows
        // have the same text and differ only in the flag, hence the suffix.
        SCOPED_TRACE(c.push.substr(0, 80) + (c.split ? " (split)" : ""));
        // Both steps run on the same builder and option list, DNS first, which puts the dns
        // entries ahead of the proxy ones. The result of the DNS step is not looked at: the DHCP
        // step runs even when all of the DNS settings were dropped.
        const TunPropOutcome out = run_tun_prop(c.push, [&](RecordingTunBuilder& b, OptionList& o) {
            TunProp::add_dns_options(b, o, c.split);
            TunProp::add_dhcp_options(b, o);
        });
        EXPECT_EQ(out.calls, c.calls);
        EXPECT_EQ(out.left_out, c.left_out);
    }
}

// The fallback takes no options: it hands the builder a fixed configuration of two addresses in
// one server.
TEST(TunPropDns, GoogleFallback)
{
    RecordingTunBuilder b;
    TunProp::add_google_dns(b);
    // ASSERT and not EXPECT, because the test reads dns_calls[0] below and must stop here if
    // nothing was recorded.
    ASSERT_EQ(b.dns_calls.size(), 1u);
    DnsOptions expected;
    // Indexing with 0 makes the entry on first use, and the next line adds to the same one. Both
    // addresses thus belong to one server of priority 0, the priority that DHCP servers get too.
    expected.servers[0].addresses.emplace_back("8.8.8.8");
    expected.servers[0].addresses.emplace_back("8.8.4.4");
    EXPECT_EQ(b.dns_calls[0], expected);

    // A second builder keeps the refusal apart from the call recorded above.
    RecordingTunBuilder refusing;
    refusing.refuse.insert("tun_builder_set_dns_options");
    // A refusal here is thrown to the caller as tun_prop_dns_option_error, whereas add_dns_options
    // logs it and returns false. Whoever calls the fallback has to be ready for the exception.
    EXPECT_EQ(what_of<TunProp::tun_prop_dns_option_error>([&] { TunProp::add_google_dns(refusing); }),
              PUSHED + "tun_builder_set_dns_options failed for Google DNS");
}

}  // namespace
}  // namespace corvane
