/*
 * Checks and stores an HTTP reply one byte per call, and words the two errors for a reply that is
 * too large. The caller keeps both the state number and the Reply, so the parser itself remembers
 * nothing between calls. Numbers, reason text and headers go into the Reply as their bytes arrive,
 * so a refused reply leaves a partly filled record behind.
 */
#include "core/corvane/transport/http_proxy_reply.hpp"

#include <limits>

#include "core/corvane/foundation/exception.hpp"

namespace corvane::HTTPProxyTransport {

namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_ctl(unsigned char c) { return c < 0x20; }
bool is_del(unsigned char c) { return c == 0x7f; }
bool is_high(unsigned char c) { return c >= 0x80; }
bool is_separator(unsigned char c)
{
    switch (c) {
    case '\t': case ' ': case '"': case '(': case ')': case ',': case '/': case ':': case ';': case '<':
    case '=': case '>': case '?': case '@': case '[': case '\\': case ']': case '{': case '}':
        return true;
    default:
        return false;
    }
}
bool is_token(unsigned char c) { return !is_ctl(c) && !is_del(c) && !is_high(c) && !is_separator(c); }

// value * 10 + digit; false when that passes 2^31-1 (the status line is outside input).
bool accumulate(std::int32_t& value, unsigned char c)
{
    const std::int32_t digit = c - '0';
    // Tested before multiplying, because signed overflow is undefined. With value 214748364 the
    // bound for digit 7 is 214748364, so 2147483647 is accepted; for digit 8 it is 214748363, so
    // the byte is refused.
    if (value > (std::numeric_limits<std::int32_t>::max() - digit) / 10)
        return false;
    value = value * 10 + digit;
    return true;
}

}  // namespace

int parse_reply_byte(std::uint32_t& state, Reply& reply, unsigned char c)
{
    // Moves to `next` and asks for more input.
    const auto go = [&state](std::uint32_t next) {
        state = next;
        return REPLY_MORE;
    };
    const auto number = [&](std::int32_t& field, std::uint32_t next) {
        return accumulate(field, c) ? go(next) : REPLY_ERROR;
    };
    // States 0-4 match "HTTP/", 5-10 read the three numbers, 11-13 the reason text, 14-19 the
    // headers and 20 the last line feed.
    switch (state) {
    case 0:
        return c == 'H' ? go(1) : REPLY_ERROR;
    case 1:
        return c == 'T' ? go(2) : REPLY_ERROR;
    case 2:
        return c == 'T' ? go(3) : REPLY_ERROR;
    case 3:
        return c == 'P' ? go(4) : REPLY_ERROR;
    case 4:
        if (c != '/')
            return REPLY_ERROR;
        // The version fields are zeroed here, but status_code starts from zero only if the caller
        // passed a fresh Reply.
        reply.http_major = 0;
        reply.http_minor = 0;
        return go(5);
    // The first digit has a state of its own, so "HTTP/.1" fails; state 6 then takes further
    // digits or the dot. The minor version and the status code follow the same pattern.
    case 5:
        return is_digit(c) ? number(reply.http_major, 6) : REPLY_ERROR;
    case 6:
        if (c == '.')
            return go(7);
        return is_digit(c) ? number(reply.http_major, 6) : REPLY_ERROR;
    case 7:
        return is_digit(c) ? number(reply.http_minor, 8) : REPLY_ERROR;
    case 8:
        if (c == ' ')
            return go(9);
        return is_digit(c) ? number(reply.http_minor, 8) : REPLY_ERROR;
    case 9:
        return is_digit(c) ? number(reply.status_code, 10) : REPLY_ERROR;
    case 10:
        if (c == ' ')
            return go(11);
        return is_digit(c) ? number(reply.status_code, 10) : REPLY_ERROR;
    case 11:
        // An immediate CR gives an empty reason. Otherwise the first character must be a token
        // character, while state 12 also lets spaces and separators through.
        if (c == '\r')
            return go(13);
        if (!is_token(c))
            return REPLY_ERROR;
        reply.status_text.push_back(static_cast<char>(c));
        return go(12);
    case 12:
        if (c == '\r')
            return go(13);
        if (is_ctl(c) || is_del(c) || is_high(c))
            return REPLY_ERROR;
        reply.status_text.push_back(static_cast<char>(c));
        return go(12);
    case 13:
        return c == '\n' ? go(14) : REPLY_ERROR;
    case 14:
        if (c == '\r')
            return go(20);
        // A continuation needs an earlier header, which is what makes headers.back() valid in
        // state 15.
        if ((c == ' ' || c == '\t') && !reply.headers.empty())
            return go(15);
        if (!is_token(c))
            return REPLY_ERROR;
        reply.headers.push_back(ReplyHeader{std::string(1, static_cast<char>(c)), {}});
        return go(16);
    case 15:
        if (c == ' ' || c == '\t')
            return go(15);
        if (c == '\r')
            return go(19);
        if (is_ctl(c) || is_del(c))
            return REPLY_ERROR;
        reply.headers.back().value.push_back(static_cast<char>(c));
        return go(18);
    case 16:
        if (c == ':')
            return go(17);
        if (!is_token(c))
            return REPLY_ERROR;
        reply.headers.back().name.push_back(static_cast<char>(c));
        return go(16);
    case 17:
        // One space must follow the colon: "A: b" passes and "A:b" fails. Further spaces are kept
        // as the start of the value.
        return c == ' ' ? go(18) : REPLY_ERROR;
    case 18:
        if (c == '\r')
            return go(19);
        if (is_ctl(c) || is_del(c))
            return REPLY_ERROR;
        reply.headers.back().value.push_back(static_cast<char>(c));
        return go(18);
    case 19:
        return c == '\n' ? go(14) : REPLY_ERROR;
    case 20:
        // The state stays at 20 after completion, so the caller must reset it before feeding
        // another reply.
        return c == '\n' ? REPLY_COMPLETE : REPLY_ERROR;
    default:
        return REPLY_ERROR;
    }
}

void ProxyResponseLimit::bytes_exceeded()
{
    throw Exception("HTTP proxy response too large (> " + std::to_string(max_bytes) + " bytes)");
}

void ProxyResponseLimit::lines_exceeded()
{
    throw Exception("HTTP proxy response too large (> " + std::to_string(max_lines) + " lines)");
}

}  // namespace corvane::HTTPProxyTransport
