/*
 * Judges whether text can serve as a DNS name and prepares text for display. fault gives an empty
 * view for a usable name, otherwise a phrase from a string literal, which stays valid after the
 * call. quoted accepts text that fault would reject, including broken UTF-8.
 */
#include "core/corvane/tun/dns_name.hpp"

#include <algorithm>

#include "core/corvane/foundation/unicode.hpp"

namespace corvane::DnsName {

namespace {

constexpr std::size_t kQuotedLength = 64;

bool is_name_byte(char c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string_view fault(std::string_view text) noexcept
{
    if (text.empty())
        return "it is empty";
    for (const char c : text)
        if (c != '.' && !is_name_byte(c))
            return "it holds a byte no DNS name holds";
    // One closing dot is allowed and not counted in the length. A lone "." becomes empty here, and
    // the loop reports an empty label.
    if (text.back() == '.')
        text.remove_suffix(1);
    if (text.size() > kMaxNameLength)
        return "it is longer than 253 bytes";
    while (true) {
        const std::size_t dot = text.find('.');
        const std::string_view label = text.substr(0, dot);
        if (label.empty())
            return "it has an empty label";
        if (label.size() > kMaxLabelLength)
            return "it has a label longer than 63 bytes";
        if (dot == std::string_view::npos)
            return {};
        text.remove_prefix(dot + 1);
    }
}

std::string quoted(std::string_view text, char quote)
{
    std::size_t end = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    while (end < text.size()) {
        // A broken sequence counts one byte: whoever shows it escapes that byte alone.
        const std::size_t length = std::max<std::size_t>(1, Unicode::well_formed_length(p + end, text.size() - end));
        // Cuts between characters: after 63 ASCII bytes a two-byte character would reach 65, so
        // the text ends at 63.
        if (end + length > kQuotedLength)
            break;
        end += length;
    }
    std::string out(1, quote);
    out.append(text.substr(0, end));
    if (end < text.size())
        out += "...";
    out += quote;
    return out;
}

}  // namespace corvane::DnsName
