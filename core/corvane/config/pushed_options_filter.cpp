#include "core/corvane/config/pushed_options_filter.hpp"

#include <string>

#include "core/corvane/config/option_name_set.hpp"
#include "core/corvane/foundation/log.hpp"
#include "core/corvane/tun/dns_options.hpp"

namespace corvane {

namespace {

// Routing and DHCP-related options that "route-nopull" drops.
const OptionNameSet& route_nopull_names()
{
    static const OptionNameSet names = option_name_set({
        "block-ipv6", "client-nat", "dhcp-renew", "dhcp-option", "dhcp-pre-release", "dhcp-release",
        "ip-win32", "route", "route-ipv6", "route-metric", "redirect-gateway", "redirect-private",
        "register-dns", "route-delay", "route-method", "tap-sleep",
    });
    return names;
}

// Options whose arguments are session credentials.
bool is_token_option(const Option& o)
{
    return !o.empty() && (o.ref(0) == "auth-token" || o.ref(0) == "auth-token-user");
}

// The option as a log line: each string printable, cut to 64 characters and in brackets.
std::string render(const Option& o)
{
    constexpr unsigned flags = Option::RENDER_TRUNC_64 | Option::RENDER_BRACKET;
    if (!is_token_option(o))
        return o.render(flags);
    std::string text = Option(o.ref(0)).render(flags);
    for (std::size_t i = 1; i < o.size(); ++i)
        text += " [redacted]";
    return text;
}

// The option as a profile line, for the rejection text.
std::string escape(const Option& o)
{
    if (!is_token_option(o))
        return o.escape(false);
    Option shown(o.ref(0));
    for (std::size_t i = 1; i < o.size(); ++i)
        shown.push_back("[redacted]");
    return shown.escape(false);
}

}  // namespace

PushedOptionsFilter::PushedOptionsFilter(OptionList& profile) : route_nopull_(profile.exists("route-nopull"))
{
    if (!profile.exists("pull-filter"))
        return;
    for (const std::uint32_t pos : profile.get_index("pull-filter")) {
        if (pos >= profile.size())
            continue;
        Option& o = profile[pos];
        o.exact_args(3);
        o.touch();
        const std::string& action = o.get(1, 0);
        PullFilter rule{PullFilter::NONE, Option()};
        if (action == "accept")
            rule.action = PullFilter::ACCEPT;
        else if (action == "ignore")
            rule.action = PullFilter::IGNORE;
        else if (action == "reject")
            rule.action = PullFilter::REJECT;
        else
            throw option_error(ERR_INVALID_OPTION_VAL, "invalid pull-filter action: " + action);
        OptionList::lex_config_line(rule.match, o.get(2, 0), nullptr);
        pull_filters_.push_back(std::move(rule));
    }
}

bool PushedOptionsFilter::filter(const Option& option) const
{
    check_dns_priority(option);
    switch (pull_filter(option)) {
    case PullFilter::ACCEPT:
        return true;
    case PullFilter::IGNORE:
        CRVN_LOG("Ignored due to pull-filter: " << render(option));
        return false;
    case PullFilter::REJECT:
        CRVN_LOG("Rejected due to pull-filter: " << render(option));
        throw Option::RejectedException(escape(option));
    case PullFilter::NONE:
        break;
    }
    return route_nopull_filter(option);
}

void PushedOptionsFilter::check_dns_priority(const Option& option)
{
    if (option.size() >= 3 && option.ref(0) == "dns" && option.ref(1) == "server" &&
        DnsServer::parse_priority(option.ref(2)) < 0)
        throw option_error(ERR_INVALID_CONFIG, option.escape(false));
}

PushedOptionsFilter::PullFilter::Action PushedOptionsFilter::pull_filter(const Option& option) const
{
    for (const PullFilter& rule : pull_filters_) {
        if (pull_filter_match(option, rule.match))
            return rule.action;
    }
    return PullFilter::NONE;
}

bool PushedOptionsFilter::pull_filter_match(const Option& option, const Option& match) noexcept
{
    const std::size_t k = match.size();
    if (k == 0 || option.size() < k)
        return false;
    for (std::size_t i = 0; i + 1 < k; ++i) {
        if (option.ref(i) != match.ref(i))
            return false;
    }
    return option.ref(k - 1).starts_with(match.ref(k - 1));
}

bool PushedOptionsFilter::route_nopull_filter(const Option& option) const
{
    if (route_nopull_ && has_name_in(option, route_nopull_names())) {
        CRVN_LOG("Ignored due to route-nopull: " << render(option));
        return false;
    }
    return true;
}

}  // namespace corvane
