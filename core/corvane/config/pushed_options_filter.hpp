#pragma once
// Decides, option by option, which options a server pushes are taken into the client's pushed-option
// list. The profile configures it:
//   - "pull-filter <accept|ignore|reject> <text>" rules, tried in profile order, the first match deciding.
//     The text is split into terms like a profile line; a rule matches an option whose leading strings
//     equal the terms, the last term matching as a prefix ("route 10." takes every route into 10.x).
//     "ignore" drops the option, "reject" refuses the whole push (Option::RejectedException);
//   - "route-nopull", which drops routing and DHCP-related options that no rule decided.
// A pushed DNS server with a negative priority is always refused, before any rule is tried.
//
// Log lines and the rejection text show session tokens ("auth-token", "auth-token-user") as
// "[redacted]". Immutable after construction; used on the client's event-loop thread.

#include <cstdint>
#include <vector>

#include "core/corvane/foundation/option_list.hpp"

namespace corvane {

class PushedOptionsFilter : public OptionList::FilterBase {
public:
    using Ptr = RCPtr<PushedOptionsFilter>;

    struct PullFilter {
        enum Action : std::int32_t {
            NONE = 0,  // the answer when no rule matched
            ACCEPT = 1,
            IGNORE = 2,
            REJECT = 3,
        };
        Action action;
        Option match;  // the rule's terms
    };

    // Reads "route-nopull" and the "pull-filter" rules (marking them used). Throws option_error
    // ERR_INVALID_OPTION_VAL for a rule without exactly two arguments or with another action
    // ("invalid pull-filter action: <action>").
    explicit PushedOptionsFilter(OptionList& profile);

    // True keeps the pushed option, false drops it. Throws option_error ERR_INVALID_CONFIG for a "dns
    // server" with a negative priority (or that priority's own parse error), and Option::RejectedException
    // for an option a reject rule matched.
    bool filter(const Option& option) const override;

    bool route_nopull() const noexcept { return route_nopull_; }
    const std::vector<PullFilter>& pull_filters() const noexcept { return pull_filters_; }

    // Whether the rule's terms match the option (see the top of this file); a rule without terms
    // matches nothing.
    static bool pull_filter_match(const Option& option, const Option& match) noexcept;

private:
    static void check_dns_priority(const Option& option);
    // The action of the first matching rule, or NONE.
    PullFilter::Action pull_filter(const Option& option) const;
    bool route_nopull_filter(const Option& option) const;

    bool route_nopull_;
    std::vector<PullFilter> pull_filters_;
};

}  // namespace corvane
