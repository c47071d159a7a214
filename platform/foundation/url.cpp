/*
 * Splits a URI reference into its components by peeling them off a shrinking view of the text:
 * fragment, query, scheme, authority, and what is left is the path. Each piece is checked against
 * its permitted characters, and the first failure drops the partly filled URL and returns nullopt.
 * The order matters, because each step relies on the delimiters of the earlier ones being gone.
 * Components are stored as written, with no decoding.
 */
#include "platform/foundation/url.hpp"

#include <arpa/inet.h>

#include <string>

namespace platform::foundation {

namespace {

bool isAlpha(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isHex(char c)
{
    return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool isUnreserved(char c)
{
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isSubDelim(char c)
{
    return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Every character of `s` is unreserved, a sub-delim, one of `extra`, or part of a percent-encoding.
bool allOf(std::string_view s, std::string_view extra)
{
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '%') {
            // A percent sign needs two hex digits after it. With "%4" the remaining size is 2, so
            // the test fails before s[i + 2] is read.
            if (s.size() - i < 3 || !isHex(s[i + 1]) || !isHex(s[i + 2]))
                return false;
            i += 2;
        } else if (!isUnreserved(c) && !isSubDelim(c) && extra.find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

bool isScheme(std::string_view s)
{
    if (s.empty() || !isAlpha(s.front()))
        return false;
    for (char c : s)
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.')
            return false;
    return true;
}

// path-abempty, path-absolute, path-rootless and path-empty all reduce to segments of pchars.
bool isPath(std::string_view path)
{
    return allOf(path, ":@/");
}

bool isIPLiteral(std::string_view inside)
{
    // No IPv6 address begins with "v", so the first character settles which of the two forms
    // applies.
    if (!inside.empty() && (inside.front() == 'v' || inside.front() == 'V')) {
        // IPvFuture = "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
        std::size_t i = 1;
        while (i < inside.size() && isHex(inside[i]))
            ++i;
        // At least one hex digit, the dot and at least one character after it are required: "v1.a"
        // passes, while "v.a" and "v1." do not.
        if (i == 1 || i >= inside.size() || inside[i] != '.' || i + 1 >= inside.size())
            return false;
        for (char c : inside.substr(i + 1))
            if (!isUnreserved(c) && !isSubDelim(c) && c != ':')
                return false;
        return true;
    }
    in6_addr address{};
    return ::inet_pton(AF_INET6, std::string(inside).c_str(), &address) == 1;
}

}  // namespace

std::optional<int> URL::port() const
{
    // Parsing has admitted only digits, and the cap of five keeps the value at 99999 or less, so
    // std::stoi can neither throw nor overflow. Values from 65536 up are then refused.
    if (!port_ || port_->empty() || port_->size() > 5)
        return std::nullopt;
    const int value = std::stoi(*port_);
    return value <= 65535 ? std::optional<int>(value) : std::nullopt;
}

std::optional<URL> URL::parse(std::string_view text)
{
    URL url;
    url.text_ = std::string(text);
    std::string_view rest = text;

    // The fragment goes first because it may itself contain "?", "/" and ":". In "a#b?c" the
    // fragment is "b?c" and there is no query.
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        const std::string_view fragment = rest.substr(hash + 1);
        if (!allOf(fragment, ":@/?"))
            return std::nullopt;
        url.fragment_ = std::string(fragment);
        rest = rest.substr(0, hash);
    }
    // The query goes before the scheme and the path for the same reason: the colon in "a?b:c" must
    // not be taken for the end of a scheme.
    if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
        const std::string_view query = rest.substr(question + 1);
        if (!allOf(query, ":@/?"))
            return std::nullopt;
        url.query_ = std::string(query);
        rest = rest.substr(0, question);
    }

    // A colon before the first slash ends the scheme; a relative reference may not have one there.
    const std::size_t colon = rest.find(':');
    // Without a slash find gives npos, which is larger than any colon position, so "mailto:x" has
    // a scheme. In "./a:b" the slash comes first and the colon stays in the path.
    if (colon != std::string_view::npos && colon < rest.find('/')) {
        const std::string_view scheme = rest.substr(0, colon);
        if (!isScheme(scheme))
            return std::nullopt;
        url.scheme_ = std::string(scheme);
        rest = rest.substr(colon + 1);
    }

    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        const std::size_t slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        // What remains is empty or begins with a slash, as a path after an authority must.
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

        // Splitting at the first "@" is enough: a second one stays in the host or port and is
        // refused there.
        if (const std::size_t at = authority.find('@'); at != std::string_view::npos) {
            const std::string_view userInfo = authority.substr(0, at);
            if (!allOf(userInfo, ":"))
                return std::nullopt;
            url.userInfo_ = std::string(userInfo);
            authority = authority.substr(at + 1);
        }
        std::string_view host = authority;
        std::optional<std::string_view> port;
        // The colons inside the brackets belong to the address, so the port is looked for only
        // after the closing one.
        if (!authority.empty() && authority.front() == '[') {
            const std::size_t close = authority.find(']');
            if (close == std::string_view::npos || !isIPLiteral(authority.substr(1, close - 1)))
                return std::nullopt;
            host = authority.substr(0, close + 1);
            const std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after.front() != ':')
                    return std::nullopt;
                port = after.substr(1);
            }
        } else {
            // In "a:b:80" the last colon splits off "80" and leaves "a:b", which the host check
            // refuses, as it allows no colon.
            if (const std::size_t c = authority.rfind(':'); c != std::string_view::npos) {
                host = authority.substr(0, c);
                port = authority.substr(c + 1);
            }
            if (!allOf(host, ""))
                return std::nullopt;
        }
        if (port) {
            for (char c : *port)
                if (!isDigit(c))
                    return std::nullopt;
            url.port_ = std::string(*port);
        }
        url.host_ = std::string(host);
    }

    if (!isPath(rest))
        return std::nullopt;
    url.path_ = std::string(rest);
    return url;
}

}  // namespace platform::foundation
