#include "core/corvane/client/pushed_option_screen.hpp"

#include <cstdio>

#include "core/corvane/foundation/option_list.hpp"
#include "core/corvane/foundation/profile_parser.hpp"
#include "core/corvane/foundation/unicode.hpp"

namespace corvane::ClientProto {

namespace {

// How much of an option's name a refusal shows.
constexpr std::size_t kNameShown = 64;

bool readable(std::string_view text) noexcept
{
    return Unicode::is_valid_utf8(text, Unicode::UTF8_NO_CTRL);
}

// A byte that changes how the lexer reads the text: see the header.
bool changesTheReading(std::string_view term) noexcept
{
    for (const char c : term)
        if (c == '\0' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == '\xff')
            return true;
    return false;
}

// The arguments [first, end) of `o` that the tunnel's settings check as a name or an address and leave
// out alone when they are none; first == end when it has none.
std::pair<std::size_t, std::size_t> leftOutAlone(const Option& o)
{
    const std::size_t n = o.size();
    const auto is = [&](std::size_t i, std::initializer_list<std::string_view> names) {
        if (i >= n)
            return false;
        for (const std::string_view name : names)
            if (o.ref(i) == name)
                return true;
        return false;
    };
    if (is(0, {"dhcp-option"})) {
        if (is(1, {"DOMAIN", "DOMAIN-SEARCH", "ADAPTER_DOMAIN_SUFFIX", "DNS", "DNS6"}))
            return {2, n};
        if (is(1, {"PROXY_HTTP", "PROXY_HTTPS"}))
            return {2, std::min<std::size_t>(3, n)};  // the host; its port is no name
    } else if (is(0, {"dns"})) {
        if (is(1, {"search-domains"}))
            return {2, n};
        if (is(1, {"server"}) && is(3, {"address", "resolve-domains"}))
            return {4, n};
    }
    return {0, 0};
}

std::string shownName(std::string_view name)
{
    std::string out;
    for (const char c : name.substr(0, kNameShown)) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' || c == '_' || c == '.') {
            out += c;
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", u);
            out += escaped;
        }
    }
    return out;
}

}  // namespace

std::string unsafe_pushed_option(std::string_view text)
{
    std::size_t index = 0;
    std::string found;
    Split::pushed_terms(text, [&](std::string_view term) {
        if (!found.empty())
            return;
        Option o;
        Split::by_space_option(o, term);
        if (readable(term)) {
            index += o.empty() ? 0 : 1;
            return;
        }
        if (o.empty() || changesTheReading(term)) {
            found = "option " + std::to_string(index) + (o.empty() ? std::string() : " (" + shownName(o.ref(0)) + ")");
            return;
        }
        const auto [first, end] = leftOutAlone(o);
        for (std::size_t i = 0; i < o.size(); ++i)
            if ((i < first || i >= end) && !readable(o.ref(i))) {
                found = "option " + std::to_string(index) + " (" + shownName(o.ref(0)) + ")";
                return;
            }
        ++index;
    });
    return found;
}

}  // namespace corvane::ClientProto
