// Option lists from pushed text: the comma split with its quote rules, the lexing of each term, and the
// session's budget for pushed options.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/corvane/foundation/option_list.hpp"
#include "tests/support/expect_what.hpp"

namespace corvane {
namespace {

using test::expect_what;
using Strings = std::vector<std::vector<std::string>>;

Strings strings_of(const OptionList& list)
{
    Strings out;
    for (const Option& o : list)
        out.push_back(o.data());
    return out;
}

// The budget of a session's pushed options.
OptionList::Limits push_limits()
{
    return OptionList::Limits("server-pushed options data too large", 786432, 64, 16, 0, 64);
}

TEST(PushedText, SplitsAndLexes)
{
    struct Case {
        std::string text;
        Strings options;
    };
    const Case cases[] = {
        {"", {}},
        {",,, ,", {}},
        {"route 10.0.0.0 255.0.0.0,ping 10", {{"route", "10.0.0.0", "255.0.0.0"}, {"ping", "10"}}},
        {"  topology   subnet ,", {{"topology", "subnet"}}},
        // A comma inside quotes does not split; the lexer removes the quotes.
        {"dhcp-option DOMAIN 'a.test,b.test',x", {{"dhcp-option", "DOMAIN", "a.test,b.test"}, {"x"}}},
        {"echo \"a, b\",y", {{"echo", "a, b"}, {"y"}}},
        {"echo \"it's, fine\",z", {{"echo", "it's, fine"}, {"z"}}},
        {"echo 'say \"hi, there\"',z", {{"echo", "say \"hi, there\""}, {"z"}}},
        // A backslash escapes a quote but not a comma: the backslash stays with the first term.
        {"echo a\\,b", {{"echo", "a"}, {"b"}}},
        {"echo a\\\",b\",c", {{"echo", "a\""}, {"b,c"}}},
        // '#' and ';' are ordinary characters in pushed text.
        {"echo #1;2", {{"echo", "#1;2"}}},
        // An unterminated quote runs to the end.
        {"echo 'a,b", {{"echo", "a,b"}}},
        {"auth-token \"\"", {{"auth-token", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const OptionList list = OptionList::parse_pushed_text(c.text, nullptr);
        EXPECT_EQ(strings_of(list), c.options);
        for (std::size_t i = 0; i < list.size(); ++i)
            EXPECT_EQ(list.get_index_ptr(list[i].ref(0))->back(), i);  // the index is built
    }
    // A backslash before a comma splits too, leaving the backslash on the first term.
    OptionList::Limits limits = push_limits();
    const OptionList raw = OptionList::parse_pushed_text("a\\\\,b", &limits);
    EXPECT_EQ(strings_of(raw), (Strings{{"a\\"}, {"b"}}));
}

TEST(PushedText, Budget)
{
    // Charges: the text's bytes, 16 per comma term, 16 per word, 64 per kept option.
    OptionList::Limits limits = push_limits();
    const std::string text = "ping 10,, route 10.0.0.0";
    (void)OptionList::parse_pushed_text(text, &limits);
    EXPECT_EQ(limits.bytes, text.size() + 3 * 16 + 4 * 16 + 2 * 64);

    // Reaching the maximum fails; one byte below passes. "x <n-2 bytes>" costs n + 16 + 2 * 16 + 64.
    const std::string CFG = "ERR_INVALID_CONFIG: option_error: server-pushed options data too large";
    const auto option_of = [](std::size_t n) { return "x " + std::string(n - 2, 'y'); };
    const std::size_t fits = 786432 - 1 - 112;
    OptionList::Limits below = push_limits();
    EXPECT_EQ(OptionList::parse_pushed_text(option_of(fits), &below).size(), 1u);
    EXPECT_EQ(below.bytes, 786431u);
    OptionList::Limits at = push_limits();
    expect_what<option_error>([&] { OptionList::parse_pushed_text(option_of(fits + 1), &at); }, CFG);
    // The running total spans calls: many small pushes together exhaust it.
    OptionList::Limits running = push_limits();
    running.bytes = 786432 - 20;
    expect_what<option_error>([&] { OptionList::parse_pushed_text("a", &running); }, CFG);
    // Without a budget nothing is limited.
    EXPECT_EQ(OptionList::parse_pushed_text(option_of(800000), nullptr).size(), 1u);

    // Option names: 64 characters pass, 65 or a line break fail.
    OptionList::Limits names = push_limits();
    EXPECT_EQ(OptionList::parse_pushed_text(std::string(64, 'n') + " v", &names).size(), 1u);
    expect_what<option_error>(
        [&] { OptionList::parse_pushed_text(std::string(65, 'n'), &names); },
        "ERR_INVALID_OPTION_VAL: option_error: option '" + std::string(32, 'n') + "...' is too long");
    expect_what<option_error>([&] { OptionList::parse_pushed_text("\"a\nb\" v", &names); },
                              "ERR_INVALID_OPTION_VAL: option_error: option 'a b' is multiline");
    // Arguments are not limited by the name check.
    EXPECT_EQ(OptionList::parse_pushed_text("n " + std::string(1000, 'v'), &names).size(), 1u);
}

}  // namespace
}  // namespace corvane
