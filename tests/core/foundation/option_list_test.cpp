// Options and option lists: argument checks and their texts, numbers, rendering and escaping, lookups with
// their marking, the parse budget, and the duration and MTU readers.
#include "core/corvane/foundation/option_list.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "tests/support/expect_what.hpp"

namespace corvane {
namespace {

using test::expect_what;

// VAL starts the text for bad arguments, CFG the text for a missing option or a used-up budget.
// Both arrive as option_error, so the tests must compare the text to tell them apart.
const std::string VAL = "ERR_INVALID_OPTION_VAL: option_error: ";
const std::string CFG = "ERR_INVALID_CONFIG: option_error: ";

// Builds the list through add_item, which keeps the name index current, so lookups work on the
// result without a call to update_map.
OptionList list_of(std::initializer_list<Option> options)
{
    OptionList l;
    for (const Option& o : options)
        l.add_item(o);
    return l;
}

TEST(Option, ArgumentChecks)
{
    const Option route("route", "10.0.0.0");
    // Both checks count the name as a string, but their texts differ: min_args(3) reports 2,
    // leaving out the name, while exact_args(3) reports 3 as passed.
    expect_what<option_error>([&] { route.min_args(3); },
                              VAL + "option 'route' must have at least 2 arguments");
    expect_what<option_error>([&] { route.exact_args(3); },
                              VAL + "option 'route' must have exactly 3 arguments");
    route.min_args(2);
    route.exact_args(2);
    // An option without strings has no name to quote, so the text says just "option", and 1 - 1
    // gives 0 arguments.
    expect_what<option_error>([] { Option().min_args(1); }, VAL + "option must have at least 0 arguments");

    const std::string a64(64, 'a');
    // String 1 is exactly at the limit of 64, string 2 is one character over it, and string 3 is
    // short but holds a line feed.
    Option o("x", a64, a64 + "a", "l1\nl2");
    o.validate_arg(1, 64);
    expect_what<option_error>([&] { o.validate_arg(2, 64); }, VAL + "option 'x' is too long");
    expect_what<option_error>([&] { o.validate_arg(3, 64); }, VAL + "option 'x' is multiline");
    // MULTILINE is a flag combined with the limit in one argument; with it set, string 3 passes
    // despite its line feed.
    o.validate_arg(3, 64 | Option::MULTILINE);
    o.validate_arg(2, 0);   // no limit
    o.validate_arg(9, 64);  // no such string
    // The line-break check comes first.
    expect_what<option_error>([] { Option::validate_string("cert", std::string(100, 'a') + "\r", 64); },
                              VAL + "cert is multiline");
    expect_what<option_error>([] { Option::validate_string("cert", std::string(65, 'a'), 64); },
                              VAL + "cert is too long");
    // Length in characters: 64 two-byte characters pass a limit of 64.
    std::string wide;
    for (int i = 0; i < 64; ++i)
        wide += "\xC3\xA9";
    // The string takes 128 bytes, so a check that counted bytes would refuse it.
    Option::validate_string("w", wide, 64);

    EXPECT_EQ(o.get(1, 64), a64);
    expect_what<option_error>([&] { o.get(4, 64); }, VAL + "option 'x' must have at least 4 arguments");
    // get throws when the string is missing, while get_optional returns an empty string. A string
    // that is present is still held to the limit, as the next check shows.
    EXPECT_EQ(o.get_optional(9, 64), "");
    expect_what<option_error>([&] { o.get_optional(2, 64); }, VAL + "option 'x' is too long");
}

TEST(Option, ReferenceIsPrintableAndCut)
{
    const Option tab(std::string("a\tb"));
    EXPECT_EQ(tab.err_ref(), "option 'a b'");
    // The name is cut after 32 characters and "..." is added, so the unprintable byte at position
    // 41 does not reach the text.
    const Option lng(std::string(40, 'n') + "\xFF");
    EXPECT_EQ(lng.err_ref(), "option '" + std::string(32, 'n') + "...'");
    EXPECT_EQ(Option().err_ref(), "option");
}

TEST(Option, Numbers)
{
    struct Case {
        const char* text;
        std::int64_t value;  // -1000 = error below
        const char* error;
    };
    // Only a lower-case "0x" selects hex. "0X1F" is read as decimal and fails with the decimal
    // message. A hex value one past 32 bits fails with the hex message, so the text shows which
    // reader refused the input.
    const Case unsigned_cases[] = {
        {"0x1F", 31, nullptr},     {"0xffffffff", 0xffffffffLL, nullptr},
        {"4294967295", 4294967295LL, nullptr},
        {"0x", -1000, "expecting a hex number"},   {"0xg", -1000, "expecting a hex number"},
        {"0x100000000", -1000, "expecting a hex number"},
        {"0X1F", -1000, "must be a number"},       {"", -1000, "must be a number"},
        {"+1", -1000, "must be a number"},         {"12a", -1000, "must be a number"},
        {"-5", -1000, "must be a number"},         {"4294967296", -1000, "must be a number"},
    };
    for (const auto& c : unsigned_cases) {
        SCOPED_TRACE(c.text);
        const Option o("n", c.text);
        if (!c.error)
            EXPECT_EQ(o.get_num<std::uint32_t>(1), static_cast<std::uint32_t>(c.value));
        else
            expect_what<option_error>([&] { o.get_num<std::uint32_t>(1); },
                                      VAL + "option 'n'[1] " + c.error);
    }
    // Hex digits are not taken as a bit pattern: 0x80000000 is refused instead of becoming
    // INT32_MIN, which has to be written in decimal with its minus sign.
    const Case signed_cases[] = {
        {"-5", -5, nullptr},
        {"-2147483648", INT32_MIN, nullptr},
        {"0x7fffffff", INT32_MAX, nullptr},
        {"2147483648", -1000, "must be a number"},
        {"0x80000000", -1000, "expecting a hex number"},
        {"-", -1000, "must be a number"},
    };
    for (const auto& c : signed_cases) {
        SCOPED_TRACE(c.text);
        const Option o("n", c.text);
        if (!c.error)
            EXPECT_EQ(o.get_num<std::int32_t>(1), c.value);
        else
            expect_what<option_error>([&] { o.get_num<std::int32_t>(1); }, VAL + "option 'n'[1] " + c.error);
    }
    expect_what<option_error>([] { Option("n").get_num<std::int32_t>(1); },
                              VAL + "option 'n' must have at least 1 arguments");
    // The length is checked before the digits are read, so 65 ones give "is too long" and not
    // "must be a number".
    expect_what<option_error>([] { Option("n", std::string(65, '1')).get_num<std::int32_t>(1); },
                              VAL + "option 'n' is too long");
    // range_error throws whenever it is called. It builds its text from the index and bounds
    // passed in, so the option needs no argument at that index.
    expect_what<option_error>([] { Option("tun-mtu").range_error<std::uint32_t>(1, 576, 65535); },
                              VAL + "option 'tun-mtu'[1] must be in the range [576,65535]");
    expect_what<option_error>([] { Option("m").range_error<std::int32_t>(3, -1, 1000000); },
                              VAL + "option 'm'[3] must be in the range [-1,1000000]");
}

TEST(Option, Render)
{
    // The three strings each exercise one rule: a tab, a text over 64 characters and a byte that
    // is not valid text. With no flags the tab turns into a blank and nothing is cut.
    const Option o("a\tb", std::string(70, 'x'), "\xFF");
    EXPECT_EQ(o.render(0), "a b " + std::string(70, 'x') + " ?");
    // RENDER_PASS_FMT lets the tab through, yet the bad byte still becomes "?". Truncation keeps
    // 64 characters and adds "...", inside the brackets.
    EXPECT_EQ(o.render(Option::RENDER_TRUNC_64 | Option::RENDER_PASS_FMT | Option::RENDER_BRACKET),
              "[a\tb] [" + std::string(64, 'x') + "...] [?]");
    EXPECT_EQ(Option().render(Option::RENDER_BRACKET), "");
}

TEST(Option, Escape)
{
    struct Case {
        Option option;
        bool comma;
        const char* text;
    };
    // A blank forces quotes, while a double quote or backslash in a string without blanks gets
    // just a backslash before it. The comma flag adds the comma to the characters that need
    // quoting.
    const Case cases[] = {
        {Option("a", "b c", "d\"e"), false, R"(a "b c" d\"e)"},
        {Option("x,y"), false, "x,y"},
        {Option("x,y"), true, R"("x,y")"},
        {Option("p", "a\\b"), false, R"(p a\\b)"},
        // Strings the profile lexer would otherwise drop or change are quoted, so that escaped text
        // parses back to the same strings.
        {Option("p", ""), false, R"(p "")"},
        {Option("p", "a#b", "c;d", "it's"), false, R"(p "a#b" "c;d" "it's")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.option.escape(c.comma), c.text);
    }
}

TEST(OptionList, LastOccurrenceWinsAndMarks)
{
    // Two options named "a" surround one "b". The lookup returns the later "a" and marks it
    // TOUCHED, marks the earlier one TOUCHED_BUT_NOT_USED, and leaves "b" alone.
    OptionList l = list_of({Option("a", "1"), Option("b"), Option("a", "2")});
    EXPECT_EQ(l.get("a").ref(1), "2");
    EXPECT_EQ(l[0].touched(), Option::TOUCHED_BUT_NOT_USED);
    EXPECT_EQ(l[2].touched(), Option::TOUCHED);
    EXPECT_EQ(l[1].touched(), Option::NOT_TOUCHED);
    l.get("a");
    EXPECT_EQ(l[0].touched(), Option::TOUCHED_BUT_NOT_USED);

    // A used occurrence stays used when another lookup marks the others.
    l[0].touch();
    EXPECT_TRUE(l.exists("a"));
    EXPECT_EQ(l[0].touched(), Option::TOUCHED);

    // A missing name gives null from get_ptr and false from exists, while get and get_index throw.
    EXPECT_EQ(l.get_ptr("missing"), nullptr);
    EXPECT_FALSE(l.exists("missing"));
    // The not-found text quotes the requested name as it is, tab included, unlike err_ref, which
    // turns a tab into a blank.
    expect_what<option_error>([&] { l.get("miss\ting"); }, CFG + "option 'miss\ting' not found");
    expect_what<option_error>([&] { l.get_index("x"); }, CFG + "option 'x' not found");

    // The index holds positions in list order, so the last entry is the occurrence that get
    // returns.
    const OptionList::IndexList want{0, 2};
    EXPECT_EQ(l.get_index("a"), want);
    EXPECT_EQ(l.get_index_ptr("b")->size(), 1u);
    EXPECT_EQ(l[1].touched(), Option::NOT_TOUCHED);  // index reads mark nothing

    // Options without strings are never indexed; update_map rebuilds what direct appends left stale.
    l.add_item(Option());
    // push_back bypasses the index, so "c" stays invisible to lookups until update_map runs.
    l.push_back(Option("c"));
    l.push_back(Option());
    EXPECT_FALSE(l.exists("c"));
    l.update_map();
    EXPECT_TRUE(l.exists("c"));
    // The three names are a, b and c. Two options named "a" share one entry, and the two options
    // without strings have none.
    EXPECT_EQ(l.map().size(), 3u);
    l.clear();
    EXPECT_TRUE(l.empty());
    EXPECT_TRUE(l.map().empty());
}

TEST(OptionList, StaleIndexDoesNotReachPastTheEnd)
{
    OptionList l = list_of({Option("a", "1"), Option("a", "2")});
    // The index still lists positions 0 and 1 for "a" although the list now holds one option. get
    // and cat must skip position 1, or they would read past the end.
    l.pop_back();
    EXPECT_EQ(l.get("a").ref(1), "1");
    EXPECT_EQ(l.cat("a"), "1\n");
}

TEST(OptionList, GetOptional)
{
    OptionList l = list_of({Option("v", "x"), Option("short")});
    // Optional refers to the option, not to its argument: an absent option gives an empty string,
    // but "short", which is present without the argument, throws.
    EXPECT_EQ(l.get_optional("absent", 1, 16), "");
    EXPECT_EQ(l.get_optional("v", 1, 16), "x");
    EXPECT_EQ(l[0].touched(), Option::TOUCHED);
    expect_what<option_error>([&] { l.get_optional("short", 1, 16); },
                              VAL + "option 'short' must have at least 1 arguments");
}

TEST(OptionList, Cat)
{
    // cat joins the argument of each occurrence and adds a line feed just where one is missing.
    // "one" gains it and "two\n" is left as it is.
    OptionList l = list_of({Option("ca", "one"), Option("ca", "two\n"), Option("x", "1", "2")});
    EXPECT_EQ(l.cat("ca"), "one\ntwo\n");
    // Each occurrence contributes to the result, so both are marked TOUCHED, and none is marked as
    // unused.
    EXPECT_EQ(l[0].touched(), Option::TOUCHED);
    EXPECT_EQ(l[1].touched(), Option::TOUCHED);
    EXPECT_EQ(l.cat("absent"), "");
    // The 3 in the text counts all strings, the name included: x, 1 and 2.
    expect_what<option_error>([&] { l.cat("x"); }, VAL + "option 'x' (3) must have exactly one parameter");
}

TEST(OptionList, ExtendCopiesThenMarksTheSource)
{
    OptionList src = list_of({Option("r", "1"), Option("s"), Option("r", "2")});
    // Set so that the copy can be seen to carry the meta flag along.
    src[2].set_meta();
    OptionList dst;
    EXPECT_EQ(dst.extend(src, "r"), 2u);
    ASSERT_EQ(dst.size(), 2u);
    EXPECT_EQ(dst[1].ref(1), "2");
    EXPECT_TRUE(dst[1].meta());
    // The copy is made before the source is marked. In the other order the new option would look
    // used before anyone had read it.
    EXPECT_EQ(dst[1].touched(), Option::NOT_TOUCHED);
    EXPECT_EQ(src[0].touched(), Option::TOUCHED);
    EXPECT_EQ(src[2].touched(), Option::TOUCHED);
    EXPECT_FALSE(dst.exists("r"));  // index left stale
    EXPECT_EQ(dst.extend(src, "none"), 0u);

    // Extending a list from itself.
    EXPECT_EQ(src.extend(src, "r"), 2u);
    // The list grows while it is being read: three options plus two copies make five. The copies
    // must not be picked up again, or the call would not end.
    EXPECT_EQ(src.size(), 5u);
}

TEST(OptionList, CopyKeepsOptionsAndStartsItsOwnCount)
{
    // The reference count lives inside the object. Were it copied too, the list on the stack would
    // start with a count of 1 that no pointer holds.
    OptionList::Ptr p(new OptionList(list_of({Option("a")})));
    OptionList copy(*p);
    EXPECT_EQ(p.use_count(), 1);
    EXPECT_EQ(copy.use_count(), 0);
    EXPECT_TRUE(copy.exists("a"));
}

TEST(OptionListLimits, FailsWhenTheChargeReachesTheMaximum)
{
    // The numbers are the maximum 100, 10 per option, 1 per term, 0 for the line length, and 8 for
    // the directive name.
    OptionList::Limits lim("too much", 100, 10, 1, 0, 8);
    lim.add_bytes(89);
    lim.add_opt();  // 99
    expect_what<option_error>([&] { lim.add_term(); }, CFG + "too much");
    // 89 + 10 + 1 = 100 reaches the maximum, which is already an error. The failing charge stays
    // recorded.
    EXPECT_EQ(lim.bytes, 100u);

    OptionList::Limits huge("huge", 100, 0, 0, 0, 8);
    huge.add_bytes(50);
    // A plain 64-bit sum would wrap to 49 and look well within the budget. The total sticks at the
    // top instead, so even a charge of 0 fails afterwards.
    expect_what<option_error>([&] { huge.add_bytes(UINT64_MAX); }, CFG + "huge");
    expect_what<option_error>([&] { huge.add_bytes(0); }, CFG + "huge");  // saturated, never wraps back

    // Eight characters fit the limit of eight. The budget of lim is already used up, yet this
    // passes, so the name check does not look at the charge.
    lim.validate_directive(Option("12345678"));
    expect_what<option_error>([&] { lim.validate_directive(Option("123456789")); },
                              VAL + "option '123456789' is too long");
    expect_what<option_error>([&] { lim.validate_directive(Option("a\nb")); },
                              VAL + "option 'a b' is multiline");
}

TEST(OptionReaders, Durations)
{
    // Returns the name of the option that was read and the resulting ticks. The time starts at 7,
    // an otherwise unlikely value, so a 7 in the result proves that it was left untouched.
    const auto ticks = [](std::initializer_list<Option> opts, std::uint32_t min, bool allow_ms) {
        OptionList l = list_of(opts);
        Time t = Time::from_raw(7);
        const Option* used = parse_duration_option(l, "tls-timeout", min, 0, allow_ms, t);
        return std::make_pair(used ? used->ref(0) : std::string(), t.raw());
    };
    // The minimum of 100 is meant for milliseconds and does not raise the 2 seconds: 2 * 1024 =
    // 2048.
    EXPECT_EQ(ticks({Option("tls-timeout", "2")}, 100, true), std::make_pair(std::string("tls-timeout"), 2048ul));
    // "-ms" wins; the minimum applies to milliseconds.
    EXPECT_EQ(ticks({Option("tls-timeout-ms", "1"), Option("tls-timeout", "2")}, 100, true),
              std::make_pair(std::string("tls-timeout-ms"), 102ul));
    // With milliseconds not allowed, the "-ms" option is ignored: the reader returns null and
    // keeps the time.
    EXPECT_EQ(ticks({Option("tls-timeout-ms", "1")}, 100, false), std::make_pair(std::string(), 7ul));
    // Seconds use a minimum of 1 when milliseconds are allowed, the given one otherwise.
    EXPECT_EQ(ticks({Option("tls-timeout", "1")}, 5, false), std::make_pair(std::string("tls-timeout"), 5120ul));
    EXPECT_EQ(ticks({}, 5, true), std::make_pair(std::string(), 7ul));

    OptionList bad = list_of({Option("tls-timeout-ms", "5x")});
    Time t;
    // The text names the option as passed in, without "-ms"; the word "milliseconds" tells which
    // form was read.
    expect_what<option_error>([&] { parse_duration_option(bad, "tls-timeout", 100, 0, true, t); },
                              VAL + "tls-timeout: error parsing number of milliseconds");
    OptionList none = list_of({Option("tls-timeout")});
    // An option that is present but has no value is an error; it is not treated like an absent
    // one.
    expect_what<option_error>([&] { parse_duration_option(none, "tls-timeout", 100, 0, true, t); },
                              VAL + "option 'tls-timeout' must have at least 1 arguments");
}

TEST(OptionReaders, MtuDefaultsAndRanges)
{
    struct Case {
        // Each row brings its own reader, so readers with different parameters share one loop.
        std::function<std::uint32_t(OptionList&)> read;
        Option option;
        std::int64_t want;  // -1 = range error
    };
    const auto mtu = [](OptionList& l) { return parse_tun_mtu(l, 0); };
    // For tun-mtu, 0 is accepted although it lies below the lower bound of 576; 575 and 65536 fall
    // just outside the range. An option without a value, or no such option, does not fail: tun-mtu
    // then reads as 0 and mssfix-ctrl as 1280.
    const Case cases[] = {
        {mtu, Option("tun-mtu", "0"), 0},
        {mtu, Option("tun-mtu", "576"), 576},
        {mtu, Option("tun-mtu", "575"), -1},
        {mtu, Option("tun-mtu", "65536"), -1},
        {mtu, Option("tun-mtu"), 0},
        {mtu, Option("other", "1"), 0},
        {[](OptionList& l) { return parse_tun_mtu_max(l, 1600); }, Option("tun-mtu-max", "65535"), 65535},
        {[](OptionList& l) { return parse_mssfix_ctrl(l); }, Option("mssfix-ctrl"), 1280},
        {[](OptionList& l) { return parse_mssfix_ctrl(l); }, Option("mssfix-ctrl", "255"), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option.escape(false));
        OptionList l = list_of({c.option});
        if (c.want >= 0) {
            EXPECT_EQ(c.read(l), static_cast<std::uint32_t>(c.want));
        } else {
            try {
                c.read(l);
                ADD_FAILURE() << "accepted";
            } catch (const option_error& e) {
                // The bounds in the text differ between readers, so just the shared part is
                // compared.
                EXPECT_NE(std::string(e.what()).find("must be in the range"), std::string::npos) << e.what();
            }
        }
    }
}

}  // namespace
}  // namespace corvane
