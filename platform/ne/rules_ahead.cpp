#include "platform/ne/rules_ahead.hpp"

#include <linux/rtnetlink.h>

#include <algorithm>
#include <optional>

namespace platform::ne {

namespace {

// How many destinations one rule is said to take; a rule that takes more says how many more.
constexpr std::size_t kTakenNamed = 4;

const IpPrefix& longer(const IpPrefix& a, const IpPrefix& b)
{
    return a.length >= b.length ? a : b;
}

bool ownRule(const Rule& rule, const IpTarget& target)
{
    return (rule.priority == target.rulePriority && rule.looksUpAll(target.table)) ||
           (rule.priority == target.guardRulePriority && rule.looksUpAll(target.guardTable));
}

// A lookup that may send elsewhere: of a table other than the tunnel's own.
bool looksUpAnother(const Rule& rule, const IpTarget& target)
{
    return rule.isLookup() && rule.table != target.table && rule.table != target.guardTable;
}

// The first rule of priority `priority`, where a goto to it lands; rules.size() where none is.
std::size_t landing(const std::vector<Rule>& rules, unsigned priority)
{
    const auto at = std::find_if(rules.begin(), rules.end(), [&](const Rule& r) { return r.priority == priority; });
    return static_cast<std::size_t>(at - rules.begin());
}

// The lookups that a packet that a goto at `from` sends on meets from where it lands until the
// tunnel's own rules, which take it back (past the tunnel's rules: to the end).
template <typename Visit>
void lookupsAfterGoto(const std::vector<Rule>& rules, std::size_t from, std::size_t tunnel, const IpTarget& target, Visit&& visit)
{
    const std::size_t to = landing(rules, rules[from].gotoTarget);
    // A goto that lands before the tunnel's rule, or on it, passes nothing of the tunnel's.
    if (to <= tunnel)
        return;
    for (std::size_t i = to; i < rules.size() && !ownRule(rules[i], target); ++i)
        if (looksUpAnother(rules[i], target))
            visit(rules[i]);
}

// A unicast route through another device than the tunnel's: a lookup that finds it sends elsewhere.
bool sendsElsewhere(const Route& route)
{
    if (!route.type.empty())
        return false;
    if (route.nexthopId)
        return true;
    if (!route.nexthops.empty())
        return std::any_of(route.nexthops.begin(), route.nexthops.end(), [](const NextHop& h) { return !h.device.empty(); });
    return !route.device.empty();
}

}  // namespace

std::size_t tunnelRuleIndex(const std::vector<Rule>& rules, const IpTarget& target)
{
    for (const auto& own_ : {std::pair{target.rulePriority, target.table}, std::pair{target.guardRulePriority, target.guardTable}}) {
        const auto [priority, table] = own_;
        const auto own = std::find_if(rules.begin(), rules.end(), [&, priority = priority, table = table](const Rule& r) {
            return r.priority == priority && r.looksUpAll(table);
        });
        if (own != rules.end())
            return static_cast<std::size_t>(own - rules.begin());
    }
    const auto after = std::find_if(rules.begin(), rules.end(), [&](const Rule& r) { return r.priority > target.guardRulePriority; });
    return static_cast<std::size_t>(after - rules.begin());
}

std::set<unsigned> tablesAhead(const std::vector<Rule>& rules, const IpTarget& target)
{
    std::set<unsigned> out;
    const std::size_t tunnel = tunnelRuleIndex(rules, target);
    for (std::size_t i = 0; i < tunnel; ++i) {
        if (ownRule(rules[i], target))
            continue;
        if (looksUpAnother(rules[i], target))
            out.insert(rules[i].table);
        else if (rules[i].isGoto())
            lookupsAfterGoto(rules, i, tunnel, target, [&](const Rule& r) { out.insert(r.table); });
    }
    return out;
}

std::vector<RuleAhead> rulesAhead(const std::vector<Rule>& rules, const std::map<unsigned, std::vector<Route>>& tables,
                                  const IpTarget& target, const std::vector<Route>& carried)
{
    std::vector<IpPrefix> into;
    for (const auto& r : carried)
        if (r.intoDevice())
            if (auto p = IpPrefix::parse(r.destination))
                into.push_back(std::move(*p));
    std::vector<RuleAhead> out;
    if (into.empty())
        return out;
    const std::size_t tunnel = tunnelRuleIndex(rules, target);
    // What a lookup of `lookup` takes of what a packet matching `selector` (and `lookup` itself) carries.
    const auto take = [&](const Rule& selector, const Rule& lookup, std::vector<std::string>& taken) {
        const auto found = tables.find(lookup.table);
        if (found == tables.end())
            return;
        std::optional<IpPrefix> to, also;
        if (!selector.destination.empty() && !selector.invert)
            to = IpPrefix::parse(selector.destination);
        if (&lookup != &selector && !lookup.destination.empty() && !lookup.invert)
            also = IpPrefix::parse(lookup.destination);
        for (const auto& route : found->second) {
            if (!sendsElsewhere(route))
                continue;
            const auto by = IpPrefix::parse(route.destination);
            // A route of this prefix length or shorter is passed over by the lookup.
            if (!by || by->length <= lookup.suppressPrefixLength)
                continue;
            for (const auto& d : into) {
                if (!d.overlaps(*by))
                    continue;
                IpPrefix met = longer(d, *by);
                bool meets = true;
                for (const auto* limit : {&to, &also})
                    if (*limit) {
                        meets = meets && met.overlaps(**limit);
                        met = longer(met, **limit);
                    }
                if (meets && std::find(taken.begin(), taken.end(), met.text) == taken.end())
                    taken.push_back(met.text);
            }
        }
    };
    for (std::size_t i = 0; i < tunnel; ++i) {
        const Rule& rule = rules[i];
        if (ownRule(rule, target))
            continue;
        std::vector<std::string> taken;
        if (looksUpAnother(rule, target))
            take(rule, rule, taken);
        else if (rule.isGoto())
            lookupsAfterGoto(rules, i, tunnel, target, [&](const Rule& lookup) { take(rule, lookup, taken); });
        if (taken.empty())
            continue;
        std::string takes;
        for (std::size_t n = 0; n < std::min(taken.size(), kTakenNamed); ++n)
            takes += (n ? ", " : "") + taken[n];
        if (taken.size() > kTakenNamed)
            takes += " and " + std::to_string(taken.size() - kTakenNamed) + " more";
        RuleAhead ahead{ruleText(rule), takes, std::move(taken)};
        ahead.atTunnelPriority = rule.priority == target.rulePriority;
        out.push_back(std::move(ahead));
    }
    return out;
}

}  // namespace platform::ne
