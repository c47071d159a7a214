#pragma once
// A fixed set of option names, looked up by string_view without building a string.

#include <initializer_list>
#include <string>
#include <unordered_set>

#include "core/corvane/foundation/option_list.hpp"

namespace corvane {

using OptionNameSet = std::unordered_set<std::string, OptionList::NameHash, std::equal_to<>>;

// A set of the given names, with a maximum load factor of 1.0.
inline OptionNameSet option_name_set(std::initializer_list<const char*> names)
{
    OptionNameSet s;
    s.max_load_factor(1.0f);
    s.reserve(names.size());
    for (const char* n : names)
        s.emplace(n);
    return s;
}

// True when the option has a name and it is in `set`.
inline bool has_name_in(const Option& option, const OptionNameSet& set)
{
    return !option.empty() && set.contains(std::string_view(option.ref(0)));
}

}  // namespace corvane
