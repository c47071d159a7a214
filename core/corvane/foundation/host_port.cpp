/*
 * Checks ports and hosts character by character, stopping at the first bad one. Both checks report
 * through fail, which names the setting and throws host_port_error with a shortened, printable
 * copy of the text.
 */
#include "core/corvane/foundation/host_port.hpp"

#include <string>

#include "core/corvane/foundation/unicode.hpp"

namespace corvane::HostPort {

namespace {
bool is_digit(char c) noexcept
{
    return c >= '0' && c <= '9';
}

bool is_host_char(char c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' || c == '.' ||
           c == ':';
}

[[noreturn]] void fail(std::string_view title, std::string_view what, std::string_view text, std::size_t max)
{
    std::string detail = "bad ";
    detail.append(title).append(what).append(Unicode::utf8_printable(text, max));
    throw host_port_error(detail);
}
}  // namespace

void validate_port(std::string_view port, std::string_view title, unsigned int* value)
{
    unsigned int v = 0;
    // Five digits at most keep the value at or below 99999, so the sum cannot overflow.
    bool ok = !port.empty() && port.size() <= 5;
    for (std::size_t i = 0; ok && i < port.size(); ++i) {
        ok = is_digit(port[i]);
        if (ok)
            v = v * 10 + static_cast<unsigned>(port[i] - '0');
    }
    // Leading zeros pass, so "00080" gives 80, while "0" and "65536" are refused by the range.
    if (!ok || v < 1 || v > 65535)
        fail(title, " port number: ", port, 16);
    // Written only after every check passed; on failure the caller's variable keeps its old value.
    if (value)
        *value = v;
}

void validate_host(std::string_view host, std::string_view title)
{
    bool ok = !host.empty() && host.size() <= 256;
    for (std::size_t i = 0; ok && i < host.size(); ++i)
        ok = is_host_char(host[i]);
    if (!ok)
        fail(title, " host: ", host, 64);
}

}  // namespace corvane::HostPort
