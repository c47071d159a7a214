#pragma once
// IPv6 address value with its scope id: parsing RFC 4291 text (with an optional "%scope" suffix),
// rendering the RFC 5952 form, and netmask arithmetic. The scope id names the interface of a link-local
// address; it takes part in equality, so fe80::1%1 and fe80::1%2 are different addresses.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/corvane/foundation/exception.hpp"

namespace corvane::IPv6 {

CRVN_EXCEPTION(ipv6_exception);

class Addr {
public:
    // Longest address text accepted in front of "%"; the parser's working buffer holds this much.
    static constexpr std::size_t max_text_len = 63;

    Addr() noexcept = default;

    // 16 bytes in network order (first byte most significant).
    static Addr from_bytes(const unsigned char bytes[16], std::uint32_t scope_id = 0) noexcept;
    void to_bytes(unsigned char bytes[16]) const noexcept;

    std::uint32_t scope_id() const noexcept { return scope_id_; }
    void set_scope_id(std::uint32_t id) noexcept { scope_id_ = id; }

    // RFC 4291 text with an optional "%scope". For a link-local unicast (fe80::/10) or link-local
    // multicast (ffx2::) address the scope is first looked up as an interface name; otherwise, or when
    // no interface has that name, it is read as a decimal number (text without leading digits gives 0).
    // Failure: ipv6_exception "error parsing IPv6 address '<text>' : <system message>".
    static Addr from_string(std::string_view text);
    // The same parse without throwing: 0 on success (out set), else the errno value (out untouched).
    static int parse(std::string_view text, Addr& out) noexcept;
    // RFC 5952 text, then "%" and the interface name (link-local with a known interface index) or the
    // scope id in decimal when the scope id is not 0. A failing conversion throws std::system_error.
    std::string to_string() const;

    // Treating this address as a netmask: the count of leading one bits (0 to 128). A mask whose ones
    // are not contiguous throws ipv6_exception "malformed netmask".
    unsigned int prefix_len() const;
    // The mask with the n highest bits set; n > 128 throws ipv6_exception "bad prefix len".
    static Addr netmask_from_prefix_len(unsigned int n);
    // ffff:...:ffff, the host mask, scope id 0.
    static Addr from_zero_complement() noexcept;

    // Bitwise AND of the addresses; the result keeps the left operand's scope id.
    friend Addr operator&(const Addr& a, const Addr& b) noexcept;
    // Equal when both the 128-bit values and the scope ids are.
    bool operator==(const Addr& o) const noexcept = default;

private:
    bool is_link_local() const noexcept;

    std::uint32_t u32_[4] = {};  // the 128-bit value, least significant word first
    std::uint32_t scope_id_ = 0;
};

}  // namespace corvane::IPv6
