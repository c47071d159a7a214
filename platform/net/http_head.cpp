/*
 * Finds where a received response head ends and turns that head into a status code and a list of
 * fields. endOfHead takes the bytes gathered so far and gives a length; parseResponseHead wants
 * exactly that many bytes. Parsing is all or nothing: the first malformed line gives nullopt, and
 * the result owns copies of its strings.
 */
#include "platform/net/http_head.hpp"

#include <algorithm>

namespace platform::net {

namespace {

bool isTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    // A space is not among these, so "Name : x" is refused, and so is a folded line, whose name
    // would begin with a space or tab.
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Visible characters, spaces and tabs, and anything beyond ASCII (obsolete text).
bool isFieldValue(std::string_view v)
{
    return std::all_of(v.begin(), v.end(), [](char c) {
        // As a signed char, a byte from 0x80 up would be negative and fail the 0x20 test.
        const auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u != 0x7f);
    });
}

}  // namespace

std::optional<std::string> HTTPURLResponse::valueForHTTPHeaderField(std::string_view name) const
{
    // Sizes are compared first because std::equal reads as many characters of `name` as the field
    // has.
    for (const auto& [field, value] : headerFields)
        if (field.size() == name.size() &&
            std::equal(field.begin(), field.end(), name.begin(), [](char a, char b) { return lower(a) == lower(b); }))
            return value;
    return std::nullopt;
}

std::optional<std::size_t> endOfHead(std::string_view received)
{
    const auto at = received.find("\r\n\r\n");
    if (at == std::string_view::npos)
        return std::nullopt;
    // For "HTTP/1.1 200\r\n\r\n" the match is at 12 and the head is 16 bytes long.
    return at + 4;
}

std::optional<HTTPURLResponse> parseResponseHead(std::string_view head)
{
    const auto lineEnd = [&](std::string_view rest) { return rest.find("\r\n"); };
    auto end = lineEnd(head);
    if (end == std::string_view::npos)
        return std::nullopt;
    const std::string_view status = head.substr(0, end);
    head.remove_prefix(end + 2);
    // "HTTP/" DIGIT "." DIGIT SP 3DIGIT, then SP and the reason, or nothing.
    if (status.size() < 12 || status.substr(0, 5) != "HTTP/" || !isDigit(status[5]) || status[6] != '.' ||
        !isDigit(status[7]) || status[8] != ' ' || !isDigit(status[9]) || !isDigit(status[10]) || !isDigit(status[11]))
        return std::nullopt;
    // Twelve characters end at the code; a thirteenth must be a space, and the reason after it may
    // be empty.
    if (status.size() > 12 && (status[12] != ' ' || !isFieldValue(status.substr(13))))
        return std::nullopt;
    HTTPURLResponse response;
    response.statusCode = (status[9] - '0') * 100 + (status[10] - '0') * 10 + (status[11] - '0');

    for (;;) {
        end = lineEnd(head);
        if (end == std::string_view::npos)
            return std::nullopt;
        const std::string_view line = head.substr(0, end);
        head.remove_prefix(end + 2);
        if (line.empty())
            break;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return std::nullopt;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = line.substr(colon + 1);
        if (!std::all_of(name.begin(), name.end(), isTokenChar) || !isFieldValue(value))
            return std::nullopt;
        response.headerFields.emplace_back(std::string(name), std::string(trim(value)));
    }
    // Bytes past the blank line belong to the body, which the caller must cut off first.
    if (!head.empty())
        return std::nullopt;
    return response;
}

}  // namespace platform::net
