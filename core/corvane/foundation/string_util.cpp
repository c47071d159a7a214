/*
 * Works on borrowed views and returns fresh strings, except for add_trailing, which edits its
 * argument. Characters pass to the C library as unsigned values.
 */
#include "core/corvane/foundation/string_util.hpp"

#include <cctype>

namespace corvane::string {

namespace {
bool is_space(char c) noexcept
{
    // The cast matters where char is signed: a byte above 7F would become a negative argument,
    // which is undefined for isspace.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}
}  // namespace

std::string trim_copy(std::string_view text)
{
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && is_space(text[b]))
        ++b;
    // Stopping at b keeps the length from wrapping when the text is all blanks.
    while (e > b && is_space(text[e - 1]))
        --e;
    return std::string(text.substr(b, e - b));
}

std::string strip_leading_space(std::string_view text)
{
    std::size_t b = 0;
    while (b < text.size() && is_space(text[b]))
        ++b;
    return std::string(text.substr(b));
}

bool starts_with(std::string_view text, std::string_view prefix) noexcept
{
    // substr clamps the count, so a text shorter than the prefix simply compares unequal.
    return text.substr(0, prefix.size()) == prefix;
}

void add_trailing(std::string& s, char c)
{
    if (s.empty() || s.back() != c)
        s.push_back(c);
}

std::string to_upper_copy(std::string_view text)
{
    std::string r(text);
    for (char& c : r)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return r;
}

std::string to_lower_copy(std::string_view text)
{
    std::string r(text);
    for (char& c : r)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

std::string join(const std::vector<std::string>& strings, std::string_view sep, bool tail)
{
    std::string r;
    for (std::size_t i = 0; i < strings.size(); ++i) {
        if (i)
            r.append(sep);
        r.append(strings[i]);
    }
    // "a" and "b" with "," give "a,b,"; an empty list stays empty.
    if (tail && !r.empty())
        r.append(sep);
    return r;
}

}  // namespace corvane::string
