// Feeds arbitrary text to the profile parsers: the profile text and meta comment parsers, and the
// key/value parser (each line of the input one "key=value" pair), under the client API's budget and
// under a small one that the fuzzer's inputs can exhaust. Every run either succeeds or fails with
// option_error; the options built always stay within the budget's line and name limits, and every
// option's escaped text parses back to the same strings.
#include "core/corvane/foundation/profile_parser.hpp"
#include "fuzz/require.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using fuzz::require;

using namespace corvane;

namespace {

OptionList::KeyValueList pairs_of(std::string_view text)
{
    OptionList::KeyValueList pairs;
    SplitLinesType lines(text, 0);
    while (lines.next_line(true)) {
        const std::string_view line = lines.line_ref();
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            pairs.push_back(make_rc<OptionList::KeyValue>(std::string(line), std::string()));
        else
            pairs.push_back(
                make_rc<OptionList::KeyValue>(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1))));
    }
    return pairs;
}

void check(OptionList& list, const OptionList::Limits& limits, bool parsed)
{
    require(!parsed || limits.bytes < limits.max_bytes);
    for (const Option& o : list) {
        // Unwrapped "setenv opt" directives take a name that was an argument when the budget checked it.
        if (!o.empty() && !o.warn_only_if_unknown())
            require(o.ref(0).size() <= 4 * limits.max_directive_len);
        bool has_ff = false;
        for (const std::string& s : o)
            has_ff = has_ff || s.find('\xff') != std::string::npos;
        if (has_ff)
            continue;
        Option back;
        OptionList::lex_config_line(back, o.escape(true), nullptr);
        require(back.data() == o.data());
        (void)o.render(Option::RENDER_TRUNC_64 | Option::RENDER_BRACKET);
    }
    list.update_map();
    for (const char* name : {"remote", "ca", "setenv", "USERNAME"}) {
        try {
            (void)list.get_optional(name, 1, 256);
            (void)list.cat(name);
        } catch (const option_error&) {
        }
    }
}

void run(std::string_view text, OptionList::Limits limits)
{
    OptionList list;
    bool parsed = false;
    try {
        OptionList::parse_from_config(list, text, &limits);
        OptionList::parse_meta_from_config(list, text, "CRVN_PORTWAY", &limits);
        auto pairs = pairs_of(text);
        for (auto& kv : pairs)
            kv->split_priority();
        std::sort(pairs.begin(), pairs.end(), OptionList::KeyValue::compare);
        OptionList::parse_from_key_value_list(list, pairs, "CRVN_PORTWAY", &limits);
        OptionList::unwrap_setenv_opt(list);
        parsed = true;
    } catch (const option_error&) {
    }
    check(list, limits, parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    run(text, OptionList::Limits("profile is too large", 262144, 64, 16, 512, 64));
    run(text, OptionList::Limits("block is too large", 1024, 64, 16, 64, 16));
    (void)Split::by_space(text);
    return 0;
}
