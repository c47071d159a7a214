// The unused-option report: what is accepted quietly, which category takes an option, heading order,
// fatality, the log lines and the error text.
#include "core/corvane/config/unused_options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/log_capture.hpp"
#include "tests/support/profile_options.hpp"

namespace corvane {
namespace {

using test::profile_of;

// What one report produced. The error text stays empty unless the report threw, and the log is
// filled either way.
struct Outcome {
    bool threw = false;
    std::string error;
    std::vector<std::string> log;
};

// Runs the report and turns its exception into data, so fatal and non-fatal profiles can be
// checked alike. The profile is not const because the report marks its options as touched, which
// callers check afterwards.
Outcome run_report(OptionList& profile)
{
    // Built once and shared by the calls; being const, it cannot carry anything from one test into
    // the next.
    static const UnusedOptionNames names;
    Outcome out;
    // Must exist before the report runs, or its lines would not be captured.
    test::LogCapture log;
    try {
        report_unused_options(profile, names);
    } catch (const ErrorCode& e) {
        out.threw = true;
        out.error = e.what();
        // Checked here so that each fatal profile run through this helper also proves the error
        // code and the fatal flag.
        EXPECT_EQ(e.code(), Error::UNUSED_OPTIONS_ERROR);
        EXPECT_TRUE(e.fatal());
    }
    out.log = log.lines;
    return out;
}

// Pins the number of names in each set. Adding or removing a name means changing the count here,
// and a name entered twice in one set would count once.
TEST(UnusedOptions, NameSetSizes)
{
    const UnusedOptionNames n;
    EXPECT_EQ(n.unsupported.size(), 44u);
    EXPECT_EQ(n.server_only.size(), 37u);
    EXPECT_EQ(n.not_implemented.size(), 11u);
    EXPECT_EQ(n.push_only.size(), 14u);
    EXPECT_EQ(n.script_plugin.size(), 15u);
    EXPECT_EQ(n.command_line_ops.size(), 10u);
    EXPECT_EQ(n.removed_deprecated.size(), 6u);
    EXPECT_EQ(n.silently_accepted.size(), 14u);
    // A load factor of at most 1 means there are at least as many buckets as names.
    EXPECT_LE(n.server_only.load_factor(), 1.0f);
}

TEST(UnusedOptions, AllUsedOrQuietlyAccepted)
{
    OptionList profile = profile_of("remote vpn.example.net\nverb 3\nnobind\n# CRVN_PORTWAY_WSHOST=example.net\n");
    // Reading the option marks it as used. The other three lines are left unread and must pass
    // because they are accepted quietly.
    profile.get("remote");
    const Outcome out = run_report(profile);
    EXPECT_FALSE(out.threw);
    // Not even the opening NOTE line may appear when there is nothing to report.
    EXPECT_TRUE(out.log.empty());
    for (const Option& o : profile)
        EXPECT_EQ(o.touched(), Option::TOUCHED);
}

// One option per category; each lands under its heading with its fatality.
TEST(UnusedOptions, Categories)
{
    struct Case {
        const char* line;
        const char* heading;
        bool fatal;
    };
    // In the fatal rows the offending option has to be the last one of the profile, because the
    // expected error text is built from the last option.
    const Case cases[] = {
        {"no-iv", "Removed deprecated option", true},
        {"client-to-client", "Server only option", true},
        {"genkey", "Corvane 2.x command line operation", true},
        {"mlock", "Feature not implemented (option ignored)", false},
        {"ping 10", "Option allowed only to be pushed by the server", true},
        {"up /bin/script", "Ignored (no script/plugin support)", false},
        {"ignore-unknown-option foo bar\nfoo 1", "Ignored by option 'ignore-unknown-option'", false},
        {"persist-tun", "Unsupported option (ignored)", false},
        {"setenv opt frobnicate 1", "Ignored options prefixed with 'setenv opt'", false},
        {"# CRVN_PORTWAY_FROB=1", "Unused ignored meta options", false},
        {"management 127.0.0.1 7505", "Corvane management interface is not supported by this client", true},
        {"management-hold", "Corvane management interface is not supported by this client", true},
        {"daemon", "UNKNOWN/UNSUPPORTED OPTIONS", true},
        // A name set wins over the 'setenv opt' flag, which comes later.
        {"setenv opt mlock", "Feature not implemented (option ignored)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        OptionList profile = profile_of(c.line);
        const Outcome out = run_report(profile);
        EXPECT_EQ(out.threw, c.fatal);
        // The note, a heading and at least one option line. Asserted because the next checks index
        // the log.
        ASSERT_GE(out.log.size(), 3u);
        EXPECT_EQ(out.log[0], "NOTE: This configuration contains options that were not used:\n");
        EXPECT_EQ(out.log[1], std::string(c.heading) + "\n");
        // For "no-iv" the expected text is "Removed deprecated option: no-iv" and a newline.
        // Arguments are left out, so "ping 10" contributes just "ping".
        if (c.fatal) {
            const Option& o = profile.back();
            EXPECT_EQ(out.error, std::string(c.heading) + ": " + o.ref(0) + "\n");
        }
        // Reported options end up touched as well, whether or not the report was fatal.
        for (const Option& o : profile)
            EXPECT_EQ(o.touched(), Option::TOUCHED);
    }
}

TEST(UnusedOptions, ReportTextAndLogLines)
{
    OptionList profile = profile_of(
        "proto tcp\n"
        "proto udp\n"
        "persist-key\n"
        "daemon\n"
        "client-to-client\n"
        "persist-tun\n"
        "ignore-unknown-option frob nicate\n"
        "frob\n"
        "nicate\n"
        "twiddle 1 2\n"
        "<auth-user-pass>\nalice\nhunter2\n</auth-user-pass>\n"
        "secret static.key\n");
    // Marks just one of the two proto lines as used. The log below lists the tcp line as unused,
    // so the later udp line is the one that was read.
    profile.get("proto");
    const Outcome out = run_report(profile);
    // Once one category is fatal, the error text lists the non-fatal ones too, such as the ignored
    // and unsupported options. In byte order "UNKNOWN" sorts before "Unsupported" because 'N'
    // comes before 'n'.
    ASSERT_TRUE(out.threw);
    // Headings in byte order of their texts; names in profile order.
    EXPECT_EQ(out.error,
              "Ignored by option 'ignore-unknown-option': frob,nicate\n"
              "Server only option: client-to-client\n"
              "UNKNOWN/UNSUPPORTED OPTIONS: daemon,twiddle,secret\n"
              "Unsupported option (ignored): persist-key,persist-tun\n"
              "Unused ignored meta options: auth-user-pass\n"
              "Unused options, probably specified multiple times in the configuration file: proto\n");
    // Numbering restarts at 0 under each heading. Arguments are normally shown, as for twiddle,
    // but "secret static.key" appears as the bare name. The ignore-unknown-option line itself is
    // not listed.
    const std::vector<std::string> expected = {
        "NOTE: This configuration contains options that were not used:\n",
        "Ignored by option 'ignore-unknown-option'\n",
        "0 [frob]\n",
        "1 [nicate]\n",
        "Server only option\n",
        "0 [client-to-client]\n",
        "UNKNOWN/UNSUPPORTED OPTIONS\n",
        "0 [daemon]\n",
        "1 [twiddle] [1] [2]\n",
        "2 [secret]\n",
        "Unsupported option (ignored)\n",
        "0 [persist-key]\n",
        "1 [persist-tun]\n",
        // An inline block counts as a meta option; its content is never shown.
        "Unused ignored meta options\n",
        "0 [auth-user-pass]\n",
        "Unused options, probably specified multiple times in the configuration file\n",
        "0 [proto] [tcp]\n",
    };
    EXPECT_EQ(out.log, expected);

    // A name over 64 characters cannot be reported.
    OptionList again = profile_of("daemon\n" + std::string(65, 'n'));
    // Calls the report directly because the expected exception is an option_error rather than the
    // unused-options error that the helper checks for. The 65-character name is cut to its first
    // 32 characters in the message.
    try {
        report_unused_options(again, UnusedOptionNames());
        // Without this the test would pass silently if nothing were thrown.
        ADD_FAILURE() << "no exception";
    } catch (const option_error& e) {
        EXPECT_STREQ(e.what(), ("ERR_INVALID_OPTION_VAL: option_error: option '" + std::string(32, 'n') +
                                "...' is too long")
                                   .c_str());
    }
}

TEST(UnusedOptions, NonFatalReportDoesNotThrow)
{
    OptionList profile = profile_of("mlock\nignore-unknown-option a b\na\nb\n");
    const Outcome out = run_report(profile);
    EXPECT_FALSE(out.threw);
    // One note line, then a heading and one option for mlock, then a heading and two options for a
    // and b: 1 + 2 + 3 = 6.
    EXPECT_EQ(out.log.size(), 6u);
}

}  // namespace
}  // namespace corvane
