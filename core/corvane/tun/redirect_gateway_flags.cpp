/*
 * Translates directive words into flag bits and flag bits into text, both driven by the one WORDS
 * table. The constructor applies "redirect-gateway" first and "redirect-private" second, so when
 * both are present the second one decides REROUTE_GW. The words of both directives accumulate in
 * the same flags_.
 */
#include "core/corvane/tun/redirect_gateway_flags.hpp"

#include <string_view>

#include "core/corvane/foundation/option_list.hpp"

namespace corvane {

namespace {

// An empty `set` marks a bit that the directive itself raises in add_flags, not one of its words.
struct Word {
    std::uint32_t flag;
    const char* name;  // the flag's name in to_string()
    std::string_view set;
    std::string_view clear;  // empty: no word clears it
};

// In the order in which to_string() names them.
constexpr Word WORDS[] = {
    {RedirectGatewayFlags::ENABLE, "ENABLE", {}, {}},
    {RedirectGatewayFlags::REROUTE_GW, "REROUTE_GW", {}, {}},
    {RedirectGatewayFlags::LOCAL, "LOCAL", "local", {}},
    {RedirectGatewayFlags::AUTO_LOCAL, "AUTO_LOCAL", "autolocal", {}},
    {RedirectGatewayFlags::DEF1, "DEF1", "def1", {}},
    {RedirectGatewayFlags::BYPASS_DHCP, "BYPASS_DHCP", "bypass-dhcp", {}},
    {RedirectGatewayFlags::BYPASS_DNS, "BYPASS_DNS", "bypass-dns", {}},
    {RedirectGatewayFlags::BLOCK_LOCAL, "BLOCK_LOCAL", "block-local", {}},
    {RedirectGatewayFlags::IPv4, "IPv4", "ipv4", "!ipv4"},
    {RedirectGatewayFlags::IPv6, "IPv6", "ipv6", "!ipv6"},
};

}  // namespace

RedirectGatewayFlags::RedirectGatewayFlags(const OptionList& options)
{
    add_flags(options, "redirect-gateway", true);
    add_flags(options, "redirect-private", false);
}

void RedirectGatewayFlags::add_flags(const OptionList& options, const char* name, bool redirect_gateway)
{
    // Without either directive the value stays at its initial 0x100, IPv4 alone.
    if (!options.get_index_ptr(name))
        return;
    flags_ |= ENABLE;
    if (redirect_gateway)
        flags_ |= REROUTE_GW;
    else
        flags_ &= ~std::uint32_t{REROUTE_GW};
    // Words apply in order, so a later one overrides an earlier one. "redirect-gateway def1 !ipv4"
    // ends as 0x13: ENABLE, REROUTE_GW and DEF1, with the initial IPv4 bit cleared.
    options.for_each_occurrence(name, [this](const Option& o) {
        for (std::size_t i = 1; i < o.size(); ++i) {
            o.validate_arg(i, 64);
            const std::string& arg = o.ref(i);
            for (const Word& w : WORDS) {
                // The emptiness tests matter: an empty argument would otherwise equal the empty
                // `set` of ENABLE and REROUTE_GW and raise both.
                if (!w.set.empty() && arg == w.set)
                    flags_ |= w.flag;
                else if (!w.clear.empty() && arg == w.clear)
                    flags_ &= ~w.flag;
            }
        }
    });
}

std::string RedirectGatewayFlags::to_string() const
{
    return to_string(flags_);
}

std::string RedirectGatewayFlags::to_string(std::uint32_t flags)
{
    std::string s = "[ ";
    for (const Word& w : WORDS) {
        if (flags & w.flag) {
            s += w.name;
            s += ' ';
        }
    }
    s += ']';
    return s;
}

}  // namespace corvane
