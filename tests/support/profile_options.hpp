#pragma once
// A profile text parsed as the client API parses it: directives and inline blocks, the meta comments of
// the product's prefix, "setenv opt" unwrapped, and the name index built.

#include <string_view>

#include "core/corvane/foundation/option_list.hpp"
#include "core/corvane/foundation/profile_parser.hpp"

namespace corvane::test {

inline OptionList profile_of(std::string_view text)
{
    OptionList list;
    OptionList::parse_from_config(list, text, nullptr);
    OptionList::parse_meta_from_config(list, text, "CRVN_PORTWAY", nullptr);
    OptionList::unwrap_setenv_opt(list);
    list.update_map();
    return list;
}

}  // namespace corvane::test
