// The profile parsers: line reading with its length limit, the lexer, profile text with inline blocks,
// meta comments, key/value input, "setenv opt" unwrapping and the budget of a whole profile parse.
#include "core/corvane/foundation/profile_parser.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/expect_what.hpp"

namespace corvane {
namespace {

using test::expect_what;
using Strings = std::vector<std::string>;

// VAL starts the text for malformed input, CFG the text for a used-up budget.
const std::string VAL = "ERR_INVALID_OPTION_VAL: option_error: ";
const std::string CFG = "ERR_INVALID_CONFIG: option_error: ";
// Has no trailing underscore: the parsers add it themselves, whereas KeyValue::split, called
// directly below, is given the prefix with its underscore.
constexpr const char* PREFIX = "CRVN_PORTWAY";

// The budget the client API gives a profile and its key/value input.
OptionList::Limits profile_limits()
{
    // The numbers are the maximum charge, the cost of an option, the cost of a term, the longest
    // line with its line feed, and the longest directive name. Charges add up in the object, so a
    // new parse needs a new one.
    return OptionList::Limits("profile is too large", 262144, 64, 16, 512, 64);
}

Strings strings_of(const Option& o)
{
    return o.data();
}

std::vector<Strings> strings_of(const OptionList& l)
{
    std::vector<Strings> out;
    for (const Option& o : l)
        out.push_back(o.data());
    return out;
}

// The client API's order: text, meta comments, sorted key/value pairs, unwrapping, index.
OptionList parse_profile(std::string_view text, OptionList::KeyValueList pairs, OptionList::Limits* limits)
{
    OptionList l;
    l.clear();
    // Lookups return the last occurrence, so whatever is appended later overrides the text. That
    // is why the key/value pairs follow it.
    OptionList::parse_from_config(l, text, limits);
    OptionList::parse_meta_from_config(l, text, PREFIX, limits);
    if (!pairs.empty()) {
        // Must run before the sort, because compare works on the key without its suffix and on the
        // priority taken from that suffix.
        for (auto& kv : pairs)
            kv->split_priority();
        std::sort(pairs.begin(), pairs.end(), OptionList::KeyValue::compare);
        OptionList::parse_from_key_value_list(l, pairs, PREFIX, limits);
    }
    // Unwrapping changes option names, so the index can be built only after it. Until then lookups
    // by name find nothing, since the parsers do not fill the index.
    OptionList::unwrap_setenv_opt(l);
    l.update_map();
    return l;
}

TEST(SplitLines, LengthLimitCountsTheLineFeed)
{
    // With its line feed the first line takes exactly 512 bytes and fits. The second has 512
    // before its line ending and is cut.
    const std::string l511(511, 'a'), l512(512, 'b');
    {
        const std::string text = l511 + "\n" + l512 + "\r\n";
        SplitLinesType s(text, 512);
        ASSERT_TRUE(s.next_line());
        EXPECT_FALSE(s.line_overflow());
        EXPECT_EQ(s.checked_line(), l511);
        ASSERT_TRUE(s.next_line());
        EXPECT_TRUE(s.line_overflow());
        // The cut line is still readable through line_ref, which holds its first 512 bytes;
        // checked_line throws instead of returning a partial line.
        EXPECT_EQ(s.line_ref(), l512);
        // The error names the line, never its text: the line may be a key or a password.
        expect_what<SplitLinesType::overflow_error>([&] { s.checked_line(); }, "overflow_error: line 2 is too long");
        // The rest of the cut line is read next, under the same number.
        ASSERT_TRUE(s.next_line());
        // What remains of the line is "\r\n", which is trimmed to an empty string. The number
        // stays 2 because no line feed had been passed yet.
        EXPECT_EQ(s.checked_line(), "");
        EXPECT_EQ(s.line_number(), 2u);
        EXPECT_FALSE(s.next_line());
        // Once next_line has returned false there is no current line, and asking for one throws.
        expect_what<SplitLinesType::moved_error>([&] { s.checked_line(); }, "moved_error");
    }
    {
        // A last line of 512 bytes without line feed fits.
        SplitLinesType s(l512, 512);
        ASSERT_TRUE(s.next_line());
        EXPECT_FALSE(s.line_overflow());
    }
    {
        // next_line(false) keeps the line ending with both carriage returns, and next_line(true)
        // removes it. The blank line comes back as an empty string and must not be taken for the
        // end of the text.
        SplitLinesType s("a\r\r\n\nb", 0);
        ASSERT_TRUE(s.next_line(false));
        EXPECT_EQ(s.line_ref(), "a\r\r\n");
        ASSERT_TRUE(s.next_line(true));
        EXPECT_EQ(s.line_ref(), "");
        ASSERT_TRUE(s.next_line(true));
        EXPECT_EQ(s.line_ref(), "b");
    }
    SplitLinesType empty("", 0);
    EXPECT_FALSE(empty.next_line());
    expect_what<SplitLinesType::moved_error>([&] { empty.checked_line(); }, "moved_error");
}

TEST(ProfileLexer, Table)
{
    struct Case {
        const char* name;
        std::string line;
        Strings config;  // lex_config_line
        Strings space;   // by_space / by_space_option
    };
    const Case cases[] = {
        {"quoted with comment", R"(remote "my host" 1194 # comment)", {"remote", "my host", "1194"},
         {"remote", "my host", "1194", "#", "comment"}},
        {"escaped blank still separates", R"(a\ b)", {"a", "b"}, {"a", "b"}},
        {"escaped hash", R"(a\#b)", {"a#b"}, {"a#b"}},
        {"empty double quotes", R"(x "")", {"x", ""}, {"x", ""}},
        {"empty single quotes", "''", {""}, {""}},
        {"double quote in single quotes", R"('a"b')", {"a\"b"}, {"a\"b"}},
        {"single quote in double quotes", R"("it's")", {"it's"}, {"it's"}},
        {"unterminated quote", R"(a "b c)", {"a", "b c"}, {"a", "b c"}},
        {"semicolon comment mid term", "x;y", {"x"}, {"x;y"}},
        {"comment chars quoted", R"("a#b" 'c;d')", {"a#b", "c;d"}, {"a#b", "c;d"}},
        {"quotes join neighbours", R"(a"b"c)", {"abc"}, {"abc"}},
        {"byte FF dropped", "a\xFF" "b \xFF", {"ab"}, {"ab"}},
        {"FF inside quotes", "\"\xFF\"", {""}, {""}},
        {"backslash in quotes", R"("a\"b\\c")", {"a\"b\\c"}, {"a\"b\\c"}},
        {"backslash n is n", R"(a\nb)", {"anb"}, {"anb"}},
        {"trailing backslash", "a\\", {"a"}, {"a"}},
        {"white space runs", " \t a \t b\t", {"a", "b"}, {"a", "b"}},
        {"blank in quotes kept", R"(" a ")", {" a "}, {" a "}},
        {"empty", "", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Option o;
        OptionList::lex_config_line(o, c.line, nullptr);
        EXPECT_EQ(strings_of(o), c.config);
        // by_space and by_space_option must agree, so both are compared with the same column.
        EXPECT_EQ(Split::by_space(c.line), c.space);
        Option s;
        Split::by_space_option(s, c.line, nullptr);
        EXPECT_EQ(strings_of(s), c.space);
    }
}

TEST(ProfileLexer, EscapedTextParsesBack)
{
    // Picks strings that plain text would lose or change: an empty one, a backslash, comment
    // characters, a lone tab, and quotes of both kinds.
    const Option cases[] = {
        Option("a", "b c", "d\"e"),
        Option("p", "", "x\\y"),
        Option("p", "a#b", "c;d", "it's"),
        Option("p", "\t", "\"\"", "'"),
    };
    for (const Option& o : cases) {
        const std::string text = o.escape(true);
        SCOPED_TRACE(text);
        Option back;
        OptionList::lex_config_line(back, text, nullptr);
        EXPECT_EQ(strings_of(back), strings_of(o));
    }
}

TEST(ProfileLexer, ChargesEveryTerm)
{
    // At 16 per term, three terms cost 48 and stay below 49. The fourth brings the total to 64 and
    // throws.
    OptionList::Limits lim("budget", 49, 0, 16, 0, 64);
    Option o;
    OptionList::lex_config_line(o, "a b c", &lim);
    EXPECT_EQ(lim.bytes, 48u);
    expect_what<option_error>([&] { Split::by_space_option(o, "d", &lim); }, CFG + "budget");
    // The failing term is charged before it is appended.
    EXPECT_EQ(o.size(), 3u);

    // Two terms cost 32 and pass under 33, and the third fails at 48. The terms split off before
    // the failure stay in the option.
    OptionList::Limits split_lim("split", 33, 0, 16, 0, 64);
    Option s;
    expect_what<option_error>([&] { Split::by_char(s, "a,b,c", ',', 0, Split::NO_LIMIT, &split_lim); },
                              CFG + "split");
    EXPECT_EQ(strings_of(s), (Strings{"a", "b"}));
    Option t;
    // The last argument limits the number of splits: with 1, the text is cut at the first "=" and
    // the rest, "y=z", stays whole.
    Split::by_char(t, " x=y=z", '=', Split::TRIM_LEADING_SPACES, 1);
    EXPECT_EQ(strings_of(t), (Strings{"x", "y=z"}));
}

TEST(ProfileText, DirectivesCommentsAndBlocks)
{
    const std::string text =
        "client\n"
        "  # note\n"
        "; note\n"
        "\n"
        "   \t\n"
        "remote \"my host\" 1194 # comment\r\n"
        "<ca>\n"
        "line 1 # not a comment\r\n"
        "  \"line 2\"\n"
        "</ca>\n"
        "</ca>\n"
        "<tls-auth>\n"
        "</tls-auth>\n";
    OptionList l;
    OptionList::parse_from_config(l, text, nullptr);
    // Inside a block, quotes, blanks and # are kept as text; just the carriage return before a
    // line feed goes. The second </ca> has no open block, so it becomes an ordinary directive. An
    // empty block still yields a second, empty string.
    EXPECT_EQ(strings_of(l), (std::vector<Strings>{
                                 {"client"},
                                 {"remote", "my host", "1194"},
                                 {"ca", "line 1 # not a comment\n  \"line 2\"\n"},
                                 {"</ca>"},
                                 {"tls-auth", ""},
                             }));
    EXPECT_FALSE(l[1].meta());
    // Options made from blocks carry the meta flag, and those from single lines do not.
    EXPECT_TRUE(l[2].meta());
    EXPECT_TRUE(l[4].meta());
    EXPECT_FALSE(l.exists("ca"));  // the parser leaves the index to the caller
}

TEST(ProfileText, Errors)
{
    struct Case {
        std::string text;
        std::string what;
        // Options are appended as they are read and are not taken back on an error, so the caller
        // finds those from before the failing line.
        std::size_t kept;  // options appended before the failure
    };
    // An unclosed block is noticed at the end of the text, so its message has no line number. "</
    // ca>" does not close the block, because the tag must match exactly. In the fourth row the cut
    // after 32 characters counts the "<", which leaves 31 of the 40 letters. In the last row the
    // quotes are removed before the tag is recognised, so a quoted tag opens a block too.
    const Case cases[] = {
        {"<ca> x\n", VAL + "line 1: option <<ca>> is followed by extraneous text", 0},
        {"dev tun\n\n<ca>\ncert\n", VAL + "option <ca> was not properly closed out", 1},
        {"<ca>\n</ ca>\n", VAL + "option <ca> was not properly closed out", 0},
        {"a\n<" + std::string(40, 'n') + "> x\n",
         VAL + "line 2: option <<" + std::string(31, 'n') + "...> is followed by extraneous text", 1},
        {"\"<a\tb>\"\n", VAL + "option <a b> was not properly closed out", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        OptionList l;
        expect_what<option_error>([&] { OptionList::parse_from_config(l, c.text, nullptr); }, c.what);
        EXPECT_EQ(l.size(), c.kept);
    }
}

TEST(ProfileText, DirectiveNameChecks)
{
    auto lim = profile_limits();
    OptionList l;
    // 65 characters exceed the name limit of 64, and the message shows the first 32 of them.
    expect_what<option_error>(
        [&] { OptionList::parse_from_config(l, std::string(65, 'd') + " x\n", &lim); },
        VAL + "option '" + std::string(32, 'd') + "...' is too long");
    auto lim2 = profile_limits();
    // A carriage return in the middle of a line is not part of the line ending, so it reaches the
    // name and counts as a line break. The message shows it as a blank.
    expect_what<option_error>([&] { OptionList::parse_from_config(l, "\"a\rb\"\n", &lim2); },
                              VAL + "option 'a b' is multiline");
    auto lim3 = profile_limits();
    OptionList::parse_from_config(l, std::string(64, 'd') + "\n", &lim3);
    EXPECT_EQ(l.size(), 1u);
}

TEST(ProfileText, LineLengthLimit)
{
    const std::string l511(511, 'a');
    {
        auto lim = profile_limits();
        OptionList l;
        // 2 + 509 characters and the line feed make 512, the longest line allowed.
        OptionList::parse_from_config(l, "client\n# " + std::string(509, 'c') + "\n", &lim);
        EXPECT_EQ(l.size(), 1u);
    }
    {
        // 511 characters of a block line plus its line feed pass; the block body keeps them.
        auto lim = profile_limits();
        OptionList l;
        OptionList::parse_from_config(l, "<ca>\n" + l511 + "\n</ca>\n", &lim);
        ASSERT_EQ(l.size(), 1u);
        EXPECT_EQ(l[0].ref(1), l511 + "\n");
    }
    {
        auto lim = profile_limits();
        OptionList l;
        expect_what<option_error>(
            [&] { OptionList::parse_from_config(l, "client\n\n" + l511 + "b\n", &lim); },
            VAL + "line 3 is too long");
    }
    {
        // Comment lines count against the limit too, and the meta parser applies the same limit.
        auto lim = profile_limits();
        OptionList l;
        expect_what<option_error>(
            [&] { OptionList::parse_meta_from_config(l, "# " + std::string(510, 'c') + "\n", PREFIX, &lim); },
            VAL + "line 1 is too long");
    }
}

TEST(ProfileText, BudgetOfAWholeProfile)
{
    {
        auto lim = profile_limits();
        OptionList l;
        // The whole text is charged first. 262144 bytes reach the maximum by themselves, and the
        // overlong single line is not even looked at.
        expect_what<option_error>([&] { OptionList::parse_from_config(l, std::string(262144, '#'), &lim); },
                                  CFG + "profile is too large");
        EXPECT_TRUE(l.empty());  // failed before reading a line
    }
    {
        // A full-size profile just under the limit: 200 short directives, one block, meta options and
        // comment padding.
        std::string text;
        for (int i = 0; i < 200; ++i)
            text += "route 10.0." + std::to_string(i) + ".0 255.255.255.0\n";
        text += "<ca>\n";
        for (int i = 0; i < 100; ++i)
            text += std::string(64, 'C') + "\n";
        text += "</ca>\n# CRVN_PORTWAY_USERNAME=joe\n";
        // Measured before the padding goes in, because comment lines cost their bytes and nothing
        // else.
        const std::size_t fixed = text.size();
        // Charges: the text, 202 options * 64, 601 terms * 16 plus the meta option's 2 terms.
        const std::size_t charges = 202 * 64 + (200 * 3 + 1 + 2) * 16;
        // 1 + 510 + 1 = 512 bytes, the longest line that passes the line limit.
        const std::string pad_line = "#" + std::string(510, 'p') + "\n";
        // One byte less than the maximum, since reaching it is already an error.
        std::size_t room = 262144 - 1 - charges - fixed;
        while (room >= pad_line.size()) {
            text += pad_line;
            room -= pad_line.size();
        }
        // Fills the rest exactly: room - 1 characters plus the line feed. With room at 1 this is
        // an empty line.
        if (room > 0)
            text += std::string(room - 1, '#') + "\n";
        auto lim = profile_limits();
        OptionList l = parse_profile(text, {}, &lim);
        // The meta parser reads the same text again, but its bytes are charged once; a second
        // charge would break this total.
        EXPECT_EQ(lim.bytes, 262143u);
        EXPECT_EQ(l.size(), 202u);
        EXPECT_EQ(l.get("USERNAME").ref(1), "joe");

        // One more byte brings the charge to 262144 and fails, although the line feed adds no
        // option and no term.
        auto over = profile_limits();
        expect_what<option_error>([&] { parse_profile(text + "\n", {}, &over); }, CFG + "profile is too large");
    }
    {
        // Many tiny directives cost more than their bytes.
        std::string text;
        // The text costs 8000, and each directive another 64 + 16 = 80. After 3176 directives the
        // charge is 262080, so the next one fails, far from the end of the list.
        for (int i = 0; i < 4000; ++i)
            text += "a\n";
        auto lim = profile_limits();
        OptionList l;
        expect_what<option_error>([&] { OptionList::parse_from_config(l, text, &lim); },
                                  CFG + "profile is too large");
        EXPECT_LT(l.size(), 4000u);
    }
}

TEST(MetaComments, Table)
{
    struct Case {
        const char* name;
        std::string text;
        std::vector<Strings> options;
    };
    // A meta comment has to start in the first column with "# ", the prefix and an underscore. The
    // value runs from the first "=" to the end of the line, trailing blank included. "X=" gives an
    // empty second string, but no "=" gives none. Between START and STOP, lines without "# " are
    // dropped, one "# " is removed from the others, and a line that looks like a meta directive is
    // plain body text.
    const Case cases[] = {
        {"directive", "# CRVN_PORTWAY_USERNAME=joe\n", {{"USERNAME", "joe"}}},
        {"no value", "# CRVN_PORTWAY_AUTOLOGIN\n", {{"AUTOLOGIN"}}},
        {"further = kept", "# CRVN_PORTWAY_X=a=b \n", {{"X", "a=b "}}},
        {"empty value", "# CRVN_PORTWAY_X=\n", {{"X", ""}}},
        {"no blank", "#CRVN_PORTWAY_X=1\n", {}},
        {"not first column", " # CRVN_PORTWAY_X=1\n", {}},
        {"other prefix", "# CRVN_PORTWAYX=1\n# OTHER_X=1\nremote a\n", {}},
        {"block",
         "# CRVN_PORTWAY_PROFILE_START\n# line one\nnot meta\n#  two\n# CRVN_PORTWAY_X=1\n"
         "# CRVN_PORTWAY_PROFILE_STOP\n",
         {{"PROFILE", "line one\n two\nCRVN_PORTWAY_X=1\n"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OptionList l;
        OptionList::parse_meta_from_config(l, c.text, PREFIX, nullptr);
        EXPECT_EQ(strings_of(l), c.options);
        for (const Option& o : l)
            EXPECT_TRUE(o.meta());
    }
}

TEST(MetaComments, Errors)
{
    OptionList l;
    expect_what<option_error>(
        [&] { OptionList::parse_meta_from_config(l, "\n# CRVN_PORTWAY_PROFILE_START=1\n", PREFIX, nullptr); },
        VAL + "line 2: meta option <PROFILE_START> is followed by extraneous text");
    expect_what<option_error>(
        [&] { OptionList::parse_meta_from_config(l, "# CRVN_PORTWAY_PROFILE_START\n# x\n", PREFIX, nullptr); },
        VAL + "meta option <PROFILE> was not properly closed out");
    auto lim = profile_limits();
    expect_what<option_error>(
        [&] {
            // The length limit applies to the name after the prefix: 65 letters are one too many,
            // and the message shows the name without the prefix.
            OptionList::parse_meta_from_config(l, "# CRVN_PORTWAY_" + std::string(65, 'N') + "=1\n", PREFIX, &lim);
        },
        VAL + "option '" + std::string(32, 'N') + "...' is too long");
}

TEST(KeyValue, Options)
{
    struct Case {
        const char* key;
        const char* value;
        Strings strings;
        bool meta;
        int priority;
    };
    // A suffix is a priority if it is a number that fits: ".2" and ".-3" are removed from the key,
    // while "." and ".99999999999" stay part of it. An upper-case key keeps its value as one
    // string, even the word NOARGS, which otherwise means no value. Other values are split at
    // blanks, and # is an ordinary character there.
    const Case cases[] = {
        {"remote", "host 1194", {"remote", "host", "1194"}, false, 0},
        {"CRVN_PORTWAY_USERNAME", "a b", {"USERNAME", "a b"}, true, 0},
        {"route.2", "NOARGS", {"route"}, false, 2},
        {"ca", R"(line1\nline2)", {"ca", "line1\nline2"}, false, 0},
        {"x.y", "1", {"x.y", "1"}, false, 0},
        {"x.", "1", {"x.", "1"}, false, 0},
        {"x.-3", "1", {"x", "1"}, false, -3},
        {"x.99999999999", "1", {"x.99999999999", "1"}, false, 0},
        // Upper case needs a letter and no lower-case one; digits alone are not upper case.
        {"AB_1", "a b", {"AB_1", "a b"}, false, 0},
        {"Ab", "a b", {"Ab", "a", "b"}, false, 0},
        {"12", "a b", {"12", "a", "b"}, false, 0},
        {"UPPER", "NOARGS", {"UPPER", "NOARGS"}, false, 0},
        // Unescaping comes before lexing, so a backslash reaches the option only when written four times.
        {"k", R"(a\\\\b "c d" #e)", {"k", "a\\b", "c d", "#e"}, false, 0},
        {"k", "", {"k"}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        OptionList::KeyValue kv(c.key, c.value);
        // Must come before split, which builds the option from the key as it then stands; with
        // ".2" still attached, the option would be named "route.2".
        kv.split_priority();
        EXPECT_EQ(kv.key_priority, c.priority);
        const Option o = kv.split("CRVN_PORTWAY_", nullptr);
        EXPECT_EQ(strings_of(o), c.strings);
        EXPECT_EQ(o.meta(), c.meta);
    }
}

TEST(KeyValue, Unescape)
{
    struct Case {
        const char* in;
        const char* out;
        bool multiline;
    };
    const Case cases[] = {
        {R"(a\\b)", R"(a\b)", false},
        {R"(a\nb)", "a\nb", true},
        {R"(a\tb)", R"(a\tb)", false},
        {R"(a\)", R"(a\)", false},
        {R"(\\n)", R"(\n)", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // Starts as true so that the rows without a line feed prove that unescape also writes
        // false.
        bool ml = true;
        EXPECT_EQ(OptionList::KeyValue::unescape(c.in, ml), c.out);
        EXPECT_EQ(ml, c.multiline);
    }
}

TEST(KeyValue, SortByKeyThenPriority)
{
    using KV = OptionList::KeyValue;
    // The priority counts just between equal keys: "ab" with -9 still comes after "a" with 5. The
    // key \xC3 must sort last, which holds when bytes compare as unsigned; as a signed char it
    // would be negative and come first.
    OptionList::KeyValueList pairs{make_rc<KV>("b", "", 0), make_rc<KV>("a", "", 5), make_rc<KV>("a", "", -1),
                                   make_rc<KV>("ab", "", -9), make_rc<KV>("\xC3", "", 0)};
    std::sort(pairs.begin(), pairs.end(), KV::compare);
    std::vector<std::pair<std::string, int>> got;
    for (const auto& p : pairs)
        got.emplace_back(p->key, p->key_priority);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{
                       {"a", -1}, {"a", 5}, {"ab", -9}, {"b", 0}, {"\xC3", 0}}));
}

TEST(KeyValue, OverridesTheProfileAndIsCharged)
{
    using KV = OptionList::KeyValue;
    auto lim = profile_limits();
    OptionList l = parse_profile("remote a 1\nverb 3\n",
                                 {make_rc<KV>("remote.2", "late 2"), make_rc<KV>("remote.1", "early 1"),
                                  make_rc<KV>("CRVN_PORTWAY_USERNAME", "joe")},
                                 &lim);
    // Sorting puts priority 1 before 2, and both follow the text. "late 2" is therefore the last
    // of three occurrences and wins.
    EXPECT_EQ(strings_of(l.get("remote")), (Strings{"remote", "late", "2"}));
    EXPECT_EQ(l.get_index("remote").size(), 3u);
    EXPECT_TRUE(l.get("USERNAME").meta());
    // Text, then each pair's key + value, options and terms.
    const std::uint64_t text = 18;
    // Keys are charged without their priority suffix, "remote" as 6, but with the prefix, which
    // makes 21 for the user name key. The sum is 49.
    const std::uint64_t pairs = (6 + 6) + (6 + 7) + (21 + 3);
    // Five options cost 320. The text has five terms, and the two split values add two each; keys
    // and the unsplit user name value cost no term. That is 18 + 49 + 320 + 144 = 531.
    EXPECT_EQ(lim.bytes, text + pairs + 5 * 64 + (5 + 4) * 16);

    // Key and value together take 1 + 99 = 100 bytes and reach the maximum, so the pair fails
    // before its option is appended.
    OptionList::Limits small("too large", 100, 64, 16, 0, 64);
    OptionList l2;
    expect_what<option_error>(
        [&] { OptionList::parse_from_key_value_list(l2, {make_rc<KV>("k", std::string(99, 'v'))}, PREFIX, &small); },
        CFG + "too large");
    EXPECT_TRUE(l2.empty());
}

TEST(SetenvOpt, Unwrap)
{
    OptionList l;
    // Covers the three forms: with a directive after "opt", with nothing after it, and setenv with
    // another name. Just the first is unwrapped; the others must stay as written.
    OptionList::parse_from_config(l, "setenv opt block-outside-dns\nsetenv opt\nsetenv x y\n", nullptr);
    OptionList::unwrap_setenv_opt(l);
    l.update_map();
    EXPECT_EQ(strings_of(l), (std::vector<Strings>{{"block-outside-dns"}, {"setenv", "opt"}, {"setenv", "x", "y"}}));
    // The mark stays with the unwrapped option, so code that meets an unknown directive can warn
    // instead of failing.
    EXPECT_TRUE(l.get("block-outside-dns").warn_only_if_unknown());
    EXPECT_FALSE(l[1].warn_only_if_unknown());
}

TEST(ProfileText, TagHelpers)
{
    // The whole line has to match, so a trailing blank is enough to make it something else.
    EXPECT_TRUE(OptionList::is_close_tag("</ca>", "ca"));
    EXPECT_FALSE(OptionList::is_close_tag("</ca> ", "ca"));
    EXPECT_FALSE(OptionList::is_close_tag("<ca>", "ca"));
    // The expected line is the prefix, the name and "_STOP" joined together, with nothing after
    // it.
    EXPECT_TRUE(OptionList::is_meta_close_tag("P_X_STOP", "P_", "X"));
    EXPECT_FALSE(OptionList::is_meta_close_tag("P_X_STOP=", "P_", "X"));
    // With nothing between the brackets there is no name to extract, and the string is left
    // unchanged.
    std::string s = "<>";
    OptionList::untag_open_tag(s);
    EXPECT_EQ(s, "<>");
    s = "<a>";
    OptionList::untag_open_tag(s);
    EXPECT_EQ(s, "a");
    // The suffix includes the underscore: "START" alone is not one and stays, while "_START" is
    // nothing but the suffix and leaves an empty string.
    s = "START";
    OptionList::strip_start_suffix(s);
    EXPECT_EQ(s, "START");
    s = "_START";
    OptionList::strip_start_suffix(s);
    EXPECT_EQ(s, "");
}

}  // namespace
}  // namespace corvane
