#pragma once
// An address of either IP family, as the core passes it around: pushed tunnel addresses and routes,
// DNS servers, resolved server endpoints. Parsing tries IPv6 first, so "::ffff:10.1.2.3" stays IPv6.
// Converts to and from the event-loop library's address type keeping the IPv6 scope id; that type is
// only declared here so that users of addresses do not pay for the library's headers.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/foundation/ipv4_addr.hpp"
#include "core/corvane/foundation/ipv6_addr.hpp"

namespace asio::ip {
class address;
}

namespace corvane::IP {

CRVN_EXCEPTION(ip_exception);

class Addr {
public:
    enum Version : std::uint32_t { UNSPEC = 0, V4 = 1, V6 = 2 };

    // Unspecified, all bytes zero.
    Addr() noexcept : v6_() {}
    explicit Addr(const IPv4::Addr& a) noexcept : v6_(), version_(V4) { v4_ = a; }
    explicit Addr(const IPv6::Addr& a) noexcept : v6_(a), version_(V6) {}

    // Either family; a title names the directive in the error text and is left out when null or
    // empty. Failure: ip_exception "error parsing[ <title>] IP address '<text>' : <system message>".
    static Addr from_string(std::string_view text, const char* title = nullptr);
    static Addr from_string(std::string_view text, const std::string& title);

    // "error parsing[ <title>] IP<version name> address '<text>'[ : <detail>]".
    static std::string error_text(std::string_view version_name, const char* title, std::string_view text,
                                  std::string_view detail);

    // "UNSPEC" for an unspecified address, else the family's text.
    std::string to_string() const;

    Version version() const noexcept { return version_; }
    // "v4", "v6" or "UNSPEC".
    const char* version_string() const noexcept { return version_string_static(version_); }
    static const char* version_string_static(Version v) noexcept;

    // The held address; another version throws ip_exception "to_ipv4: address is not IPv4" (or IPv6).
    const IPv4::Addr& to_ipv4() const;
    const IPv6::Addr& to_ipv6() const;

    // The event-loop library's address (IPv6 with its scope id); unspecified throws ip_exception.
    asio::ip::address to_asio() const;
    static Addr from_asio(const asio::ip::address& a);

    // Treating this address as a netmask: its prefix length by version (unspecified throws).
    unsigned int prefix_len() const;
    static Addr netmask_from_prefix_len(Version v, unsigned int n);
    // The all-ones host mask of a version (/32 or /128).
    static Addr from_zero_complement(Version v);

    // Bitwise AND of two addresses of one version; the network of an address is address & netmask.
    friend Addr operator&(const Addr& a, const Addr& b);
    // Equal versions and equal values (for IPv6 also equal scope ids); two unspecified are equal.
    bool operator==(const Addr& o) const noexcept;

private:
    union {
        IPv4::Addr v4_;
        IPv6::Addr v6_;
    };
    Version version_ = UNSPEC;
};

}  // namespace corvane::IP
