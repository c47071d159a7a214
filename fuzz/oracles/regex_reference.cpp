/*
 * Compiles an expression once, when the object is made, and runs it on each text given to match.
 */
#include "fuzz/oracles/regex_reference.hpp"

// libstdc++ 12's regex compiler trips gcc's false -Wmaybe-uninitialized inside its own headers.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#pragma GCC diagnostic pop

namespace fuzz_oracle {

struct RegexReference::Compiled {
    std::regex re;
};

RegexReference::RegexReference(std::string_view expression)
    : compiled_(std::make_unique<Compiled>(Compiled{std::regex(std::string(expression))}))
{
}

// Defined here, where Compiled is complete, because unique_ptr needs the full type to delete it.
RegexReference::~RegexReference() = default;

std::optional<std::pair<std::string, std::string>> RegexReference::match(const std::string& text) const
{
    std::smatch groups;
    if (!std::regex_match(text, groups, compiled_->re))
        return std::nullopt;
    // A group that took no part gives an empty string: (a)|(b) on "b" yields "" and "b".
    return std::make_pair(groups[1].str(), groups[2].str());
}

}  // namespace fuzz_oracle
