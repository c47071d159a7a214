/*
 * Converts IPv6 addresses between text, network-order bytes and four 32-bit words, and computes
 * masks on those words. Word 3 holds the first four address bytes and word 0 the last four, so
 * text passes through from_bytes and to_bytes, while the mask functions walk from word 3 down.
 * from_string wraps parse and turns its errno value into an exception. For link-local addresses
 * the scope is exchanged with the system as an interface name, so the same text can give different
 * results on hosts with different interfaces.
 */
#include "core/corvane/foundation/ipv6_addr.hpp"

#include <arpa/inet.h>
#include <net/if.h>

#include <bit>
#include <cerrno>
#include <system_error>

#include "core/corvane/foundation/ip_addr.hpp"

namespace corvane::IPv6 {

namespace {

// Reads the leading decimal digits of a scope text; text without them is 0. A number too large for the
// 32-bit scope id fails instead of wrapping into another interface's index.
bool scope_number(std::string_view text, std::uint32_t& out) noexcept
{
    std::uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            break;
        v = v * 10 + static_cast<unsigned>(c - '0');
        // Testing after each digit keeps v below 2^32 before the next multiplication, so the
        // 64-bit sum cannot overflow: 4294967295 passes, 4294967296 fails.
        if (v > UINT32_MAX)
            return false;
    }
    out = static_cast<std::uint32_t>(v);
    return true;
}

}  // namespace

Addr Addr::from_bytes(const unsigned char bytes[16], std::uint32_t scope_id) noexcept
{
    Addr a;
    for (int w = 0; w < 4; ++w) {
        // For fe80::1, bytes 0 to 3 give u32_[3] = 0xfe800000 and bytes 12 to 15 give u32_[0] = 1.
        const unsigned char* p = bytes + 4 * (3 - w);
        a.u32_[w] = std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
    }
    a.scope_id_ = scope_id;
    return a;
}

void Addr::to_bytes(unsigned char bytes[16]) const noexcept
{
    for (int w = 0; w < 4; ++w) {
        unsigned char* p = bytes + 4 * (3 - w);
        p[0] = static_cast<unsigned char>(u32_[w] >> 24);
        p[1] = static_cast<unsigned char>(u32_[w] >> 16);
        p[2] = static_cast<unsigned char>(u32_[w] >> 8);
        p[3] = static_cast<unsigned char>(u32_[w]);
    }
}

bool Addr::is_link_local() const noexcept
{
    const unsigned b0 = u32_[3] >> 24;
    const unsigned b1 = (u32_[3] >> 16) & 0xff;
    return (b0 == 0xfe && (b1 & 0xc0) == 0x80) || (b0 == 0xff && (b1 & 0x0f) == 0x02);
}

int Addr::parse(std::string_view text, Addr& out) noexcept
{
    // The platform calls stop at a NUL; text with one inside would otherwise pass on its prefix.
    if (text.find('\0') != std::string_view::npos)
        return EINVAL;
    const std::size_t pct = text.find('%');
    const std::string_view head = text.substr(0, pct);
    if (head.size() > max_text_len)
        return EINVAL;
    char buf[max_text_len + 1];
    head.copy(buf, head.size());
    buf[head.size()] = '\0';
    unsigned char bytes[16];
    if (::inet_pton(AF_INET6, buf, bytes) != 1)
        return EINVAL;
    Addr a = from_bytes(bytes);
    if (pct != std::string_view::npos) {
        const std::string_view scope = text.substr(pct + 1);
        unsigned int index = 0;
        // A text too long for an interface name cannot name one.
        if (a.is_link_local() && scope.size() < IF_NAMESIZE) {
            char name[IF_NAMESIZE];
            scope.copy(name, scope.size());
            name[scope.size()] = '\0';
            index = ::if_nametoindex(name);
        }
        // Index 0 means that no lookup was made or no interface matched. "fe80::1%7" then gets
        // scope id 7, and "2001:db8::1%eth0" gets 0.
        if (index)
            a.scope_id_ = index;
        else if (!scope_number(scope, a.scope_id_))
            return EINVAL;
    }
    out = a;
    return 0;
}

Addr Addr::from_string(std::string_view text)
{
    Addr a;
    if (const int err = parse(text, a))
        throw ipv6_exception(IP::Addr::error_text("v6", nullptr, text, std::system_category().message(err)));
    return a;
}

std::string Addr::to_string() const
{
    unsigned char bytes[16];
    to_bytes(bytes);
    char buf[max_text_len + 1];
    if (!::inet_ntop(AF_INET6, bytes, buf, sizeof(buf)))
        throw std::system_error(errno, std::system_category());
    std::string s(buf);
    // Scope id 0 prints no suffix, so "fe80::1%0" comes back as "fe80::1".
    if (scope_id_) {
        s += '%';
        char name[IF_NAMESIZE];
        if (is_link_local() && ::if_indextoname(scope_id_, name))
            s += name;
        else
            s += std::to_string(scope_id_);
    }
    return s;
}

unsigned int Addr::prefix_len() const
{
    // From the most significant word down: all-ones words, then at most one partial word, then zeros.
    unsigned int len = 0;
    int w = 3;
    while (w >= 0 && u32_[w] == 0xffffffffu) {
        len += 32;
        --w;
    }
    if (w >= 0) {
        // A valid partial word inverts to a run of low ones, which shares no bit with its
        // successor: 0xfffff000 gives 0xfff & 0x1000 = 0. A zero word passes too, because host + 1
        // wraps to 0, and it adds nothing to the length.
        const std::uint32_t host = ~u32_[w];
        if (host & (host + 1))
            throw ipv6_exception("malformed netmask");
        len += static_cast<unsigned int>(std::popcount(u32_[w]));
        for (--w; w >= 0; --w)
            if (u32_[w])
                throw ipv6_exception("malformed netmask");
    }
    return len;
}

Addr Addr::netmask_from_prefix_len(unsigned int n)
{
    if (n > 128)
        throw ipv6_exception("bad prefix len");
    Addr a;
    // For n = 52, word 3 becomes all ones and word 2 becomes 0xfffff000; the rest stay zero.
    // Stopping at n = 0 also keeps the shift below the undefined 32.
    for (int w = 3; w >= 0 && n; --w) {
        const unsigned int bits = n < 32 ? n : 32;
        a.u32_[w] = bits == 32 ? 0xffffffffu : ~std::uint32_t{0} << (32 - bits);
        n -= bits;
    }
    return a;
}

Addr Addr::from_zero_complement() noexcept
{
    Addr a;
    for (auto& w : a.u32_)
        w = 0xffffffffu;
    return a;
}

Addr operator&(const Addr& a, const Addr& b) noexcept
{
    Addr r;
    for (int w = 0; w < 4; ++w)
        r.u32_[w] = a.u32_[w] & b.u32_[w];
    // Operand order matters: address & netmask keeps the address's interface, while the reverse
    // takes the mask's scope id.
    r.scope_id_ = a.scope_id_;
    return r;
}

}  // namespace corvane::IPv6
