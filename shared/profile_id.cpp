/*
 * Tests an identifier's length, ends, inner characters and double dots, in that order.
 */
#include "shared/profile_id.hpp"

namespace {

bool isAsciiAlnum(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

bool isValidProfileId(std::string_view id)
{
    constexpr std::size_t kMaxLength = 128;
    if (id.empty() || id.size() > kMaxLength)
        return false;
    // Relies on the empty check above, since front and back of an empty view are undefined.
    if (!isAsciiAlnum(id.front()) || !isAsciiAlnum(id.back()))
        return false;
    for (char c : id) {
        if (!isAsciiAlnum(c) && c != '-' && c != '.' && c != '_')
            return false;
    }
    return id.find("..") == std::string_view::npos;
}
