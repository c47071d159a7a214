#pragma once
// Which traffic the tunnel takes over from the default gateway, read from the "redirect-gateway" and
// "redirect-private" directives. The whole word goes unchanged to the tun builder, which decides from it
// how to route around the server's own address and the local network.

#include <cstdint>
#include <string>

namespace corvane {

class OptionList;

class RedirectGatewayFlags {
public:
    enum Flags : std::uint32_t {
        ENABLE = 0x1,        // some redirect directive is present
        REROUTE_GW = 0x2,    // "redirect-gateway" (cleared again by "redirect-private")
        LOCAL = 0x4,         // "local"
        AUTO_LOCAL = 0x8,    // "autolocal"
        DEF1 = 0x10,         // "def1"
        BYPASS_DHCP = 0x20,  // "bypass-dhcp"
        BYPASS_DNS = 0x40,   // "bypass-dns"
        BLOCK_LOCAL = 0x80,  // "block-local"
        IPv4 = 0x100,        // set from the start; "ipv4" sets it, "!ipv4" clears it
        IPv6 = 0x200,        // "ipv6" sets it, "!ipv6" clears it
    };

    constexpr RedirectGatewayFlags() noexcept = default;
    constexpr explicit RedirectGatewayFlags(std::uint32_t flags) noexcept : flags_(flags) {}
    // From the directives' occurrences, in list order; the lookups mark nothing. A word longer than 64
    // characters or holding a line break throws option_error ERR_INVALID_OPTION_VAL; unknown words are
    // ignored.
    explicit RedirectGatewayFlags(const OptionList& options);

    constexpr std::uint32_t value() const noexcept { return flags_; }

    // ENABLE, REROUTE_GW and the family's flag are all set.
    constexpr bool redirect_gateway_ipv4_enabled() const noexcept
    {
        return all_set(ENABLE | REROUTE_GW | IPv4);
    }
    constexpr bool redirect_gateway_ipv6_enabled() const noexcept
    {
        return all_set(ENABLE | REROUTE_GW | IPv6);
    }

    // "[ ", the name of every known set bit followed by a blank, then "]": 0x103 is "[ ENABLE REROUTE_GW
    // IPv4 ]", no bit at all "[ ]".
    std::string to_string() const;
    static std::string to_string(std::uint32_t flags);

private:
    constexpr bool all_set(std::uint32_t mask) const noexcept { return (flags_ & mask) == mask; }
    void add_flags(const OptionList& options, const char* name, bool redirect_gateway);

    std::uint32_t flags_ = IPv4;
};

}  // namespace corvane
