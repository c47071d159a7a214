#include "core/corvane/foundation/ipv4_addr.hpp"

#include <arpa/inet.h>

#include <bit>
#include <cerrno>
#include <system_error>

#include "core/corvane/foundation/ip_addr.hpp"

namespace corvane::IPv4 {

int Addr::parse(std::string_view text, Addr& out) noexcept
{
    // The platform parser stops at a NUL; text with one inside would otherwise pass on its prefix.
    if (text.find('\0') != std::string_view::npos)
        return EINVAL;
    // Longest valid form is "255.255.255.255"; anything longer is refused without copying it.
    char buf[16];
    if (text.size() >= sizeof(buf))
        return EINVAL;
    text.copy(buf, text.size());
    buf[text.size()] = '\0';
    in_addr a{};
    if (::inet_pton(AF_INET, buf, &a) != 1)
        return EINVAL;
    out.u_ = ntohl(a.s_addr);
    return 0;
}

Addr Addr::from_string(std::string_view text)
{
    Addr a;
    if (const int err = parse(text, a))
        throw ipv4_exception(IP::Addr::error_text("v4", nullptr, text, std::system_category().message(err)));
    return a;
}

std::string Addr::to_string() const
{
    in_addr a{};
    a.s_addr = htonl(u_);
    char buf[INET_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET, &a, buf, sizeof(buf)))
        throw std::system_error(errno, std::system_category());
    return buf;
}

unsigned int Addr::prefix_len() const
{
    // Contiguous exactly when the inverted mask is one less than a power of two.
    const std::uint32_t host = ~u_;
    if (host & (host + 1))
        throw ipv4_exception("malformed netmask");
    return static_cast<unsigned int>(std::popcount(u_));
}

Addr Addr::netmask_from_prefix_len(unsigned int n)
{
    if (n > 32)
        throw ipv4_exception("bad prefix len");
    // A shift by 32 is undefined, so /0 is answered directly.
    return from_uint32(n ? ~std::uint32_t{0} << (32 - n) : 0);
}

}  // namespace corvane::IPv4
