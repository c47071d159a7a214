#pragma once
// IPv4 address value: parsing from and rendering to dotted-decimal text, and netmask arithmetic. The
// tunnel configuration reads pushed addresses, routes and DNS servers with it; IP::Addr wraps it together
// with IPv6 for code that takes either family.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/corvane/foundation/exception.hpp"

namespace corvane::IPv4 {

CRVN_EXCEPTION(ipv4_exception);

class Addr {
public:
    Addr() noexcept = default;

    // The address as a number in host byte order: the first dotted part is the most significant byte.
    static Addr from_uint32(std::uint32_t value) noexcept
    {
        Addr a;
        a.u_ = value;
        return a;
    }
    std::uint32_t to_uint32() const noexcept { return u_; }

    // Dotted-decimal text (four decimal parts, nothing else). Failure: ipv4_exception
    // "error parsing IPv4 address '<text>' : <system message>".
    static Addr from_string(std::string_view text);
    // The same parse without throwing: 0 on success (out set), else the errno value that explains the
    // failure (out untouched).
    static int parse(std::string_view text, Addr& out) noexcept;
    // Dotted-decimal text; a failing conversion throws std::system_error.
    std::string to_string() const;

    // Treating this address as a netmask: the count of leading one bits (0 to 32). A mask whose ones
    // are not contiguous throws ipv4_exception "malformed netmask".
    unsigned int prefix_len() const;
    // The mask with the n highest bits set; n > 32 throws ipv4_exception "bad prefix len".
    static Addr netmask_from_prefix_len(unsigned int n);
    // 255.255.255.255, the host mask.
    static Addr from_zero_complement() noexcept { return from_uint32(0xffffffffu); }

    friend Addr operator&(const Addr& a, const Addr& b) noexcept { return from_uint32(a.u_ & b.u_); }
    bool operator==(const Addr& o) const noexcept = default;

private:
    std::uint32_t u_ = 0;
};

}  // namespace corvane::IPv4
