#include "platform/ne/rules_ahead.hpp"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

namespace platform::ne {

namespace {

// How many destinations one rule is said to take by name (the rest are counted), and how many of them
// the kernel is asked about.
constexpr std::size_t kTakenNamed = 4;
constexpr std::size_t kTakenProbed = 8;

// A prefix as a key: its address's 16 bytes, then its length.
using PrefixKey = std::array<std::uint8_t, 17>;

PrefixKey keyOf(const std::array<std::uint8_t, 16>& bytes, int length)
{
    PrefixKey key{};
    std::memcpy(key.data(), bytes.data(), 16);
    key[16] = static_cast<std::uint8_t>(length);
    return key;
}

int bitsOf(int family)
{
    return family == AF_INET6 ? 128 : 32;
}

// `bytes` with every bit past `length` cleared, or set.
std::array<std::uint8_t, 16> masked(std::array<std::uint8_t, 16> bytes, int length)
{
    for (int i = length / 8; i < 16; ++i)
        bytes[i] &= static_cast<std::uint8_t>(i == length / 8 ? 0xff00u >> (length % 8) : 0);
    return bytes;
}

std::array<std::uint8_t, 16> filled(std::array<std::uint8_t, 16> bytes, int length, int bits)
{
    for (int i = length / 8; i < bits / 8; ++i)
        bytes[i] |= static_cast<std::uint8_t>(i == length / 8 ? 0xffu >> (length % 8) : 0xff);
    return bytes;
}

// The prefix of `family` of `length` whose network is `bytes`, with its text.
IpPrefix prefixAt(int family, const std::array<std::uint8_t, 16>& bytes, int length)
{
    IpPrefix p;
    p.family = family;
    p.bytes = bytes;
    p.length = length;
    char text[INET6_ADDRSTRLEN] = "?";
    ::inet_ntop(family, bytes.data(), text, sizeof text);
    p.text = std::string(text) + "/" + std::to_string(length);
    return p;
}

// How many routes of the local table are named each by itself (beside what they take): past them,
// what the local table takes is its rule's.
constexpr std::size_t kLocalRoutesNamed = 8;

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

// Where the packets that a goto sends on end up, past the lookups they meet on the way.
enum class AfterGoto { passesNothing, lookups, guard };

// The lookups that a packet that a goto at `from` sends on meets from where it lands until the
// tunnel's own rules, which take it back (past them: to the end). A goto that lands at or before
// `position` (the rule it stands ahead of) passes nothing that the rules it passes over would not
// weigh themselves. One that lands past the tunnel's rule and reaches its guard's (on it, or after
// lookups between them) gives the guard what those lookups do not take: the guard refuses it.
template <typename Visit>
AfterGoto lookupsAfterGoto(const std::vector<Rule>& rules, std::size_t from, std::size_t position, const IpTarget& target, Visit&& visit)
{
    const std::size_t to = landing(rules, rules[from].gotoTarget);
    if (to <= position)
        return AfterGoto::passesNothing;
    std::size_t i = to;
    for (; i < rules.size() && !ownRule(rules[i], target); ++i)
        if (looksUpAnother(rules[i], target))
            visit(rules[i]);
    return i < rules.size() && rules[i].priority == target.guardRulePriority ? AfterGoto::guard : AfterGoto::lookups;
}

// Within IPv6's link-local or multicast addresses: a packet to one is sent by the device its sender
// names (the kernel looks it up for that device alone), never by the tunnel's table, whatever stands
// ahead of it.
bool linkScoped(const IpPrefix& p)
{
    static const IpPrefix linkLocal = *IpPrefix::parse("fe80::/10");
    static const IpPrefix multicast = *IpPrefix::parse("ff00::/8");
    return p.family == AF_INET6 && ((p.length >= linkLocal.length && linkLocal.contains(p.bytes)) ||
                                    (p.length >= multicast.length && multicast.contains(p.bytes)));
}

enum class Effect { none, takes, refuses };

// What a lookup that finds `route` does with the packet.
Effect effectOf(const Route& route)
{
    if (route.type.empty()) {
        // Unicast: elsewhere unless into the tunnel's device.
        if (route.nexthopId)
            return Effect::takes;
        if (!route.nexthops.empty())
            return std::any_of(route.nexthops.begin(), route.nexthops.end(), [](const NextHop& h) { return !h.device.empty(); })
                       ? Effect::takes
                       : Effect::none;
        return route.device.empty() ? Effect::none : Effect::takes;
    }
    // A throw route sends the lookup on to the next rule.
    if (route.type == "throw")
        return Effect::none;
    if (route.type == "unreachable" || route.type == "blackhole" || route.type == "prohibit")
        return Effect::refuses;
    // A local route delivers to this host, wherever its device; broadcast, anycast and multicast
    // routes send through theirs. Any other type the host does not know to keep the packet.
    if (route.type == "broadcast" || route.type == "anycast" || route.type == "multicast")
        return route.device.empty() ? Effect::none : Effect::takes;
    return Effect::takes;
}

// The carried destinations of one family, found by what they share with a route: those that hold it
// (by the lengths they have) and those it holds (by their addresses, in order).
class Carried {
public:
    explicit Carried(std::vector<IpPrefix> prefixes) : prefixes_(std::move(prefixes))
    {
        for (std::size_t i = 0; i < prefixes_.size(); ++i) {
            byKey_.emplace_back(keyOf(prefixes_[i].bytes, prefixes_[i].length), i);
            lengths_.insert(prefixes_[i].length);
        }
        std::sort(byKey_.begin(), byKey_.end());
    }

    const std::vector<IpPrefix>& prefixes() const { return prefixes_; }

    // The indices of the carried prefixes that share an address with `p`, in the settings' order.
    void overlapping(const IpPrefix& p, std::vector<std::size_t>& out) const
    {
        out.clear();
        for (const int length : lengths_) {
            if (length > p.length)
                break;
            const PrefixKey key = keyOf(masked(p.bytes, length), length);
            for (auto at = std::lower_bound(byKey_.begin(), byKey_.end(), std::pair{key, std::size_t(0)});
                 at != byKey_.end() && at->first == key; ++at)
                out.push_back(at->second);
        }
        // Those it holds: their addresses lie within it, and they are longer.
        const PrefixKey first = keyOf(masked(p.bytes, p.length), 0);
        const PrefixKey last = keyOf(filled(p.bytes, p.length, bitsOf(p.family)), 255);
        for (auto at = std::lower_bound(byKey_.begin(), byKey_.end(), std::pair{first, std::size_t(0)});
             at != byKey_.end() && at->first <= last; ++at)
            if (prefixes_[at->second].length > p.length)
                out.push_back(at->second);
        std::sort(out.begin(), out.end());
    }

private:
    std::vector<IpPrefix> prefixes_;
    std::vector<std::pair<PrefixKey, std::size_t>> byKey_;
    std::set<int> lengths_;
};

}  // namespace

bool kernelsOwnLocalRoute(const Route& route, const std::vector<IpPrefix>& addresses)
{
    if (route.protocol != RTPROT_KERNEL)
        return false;
    const auto d = IpPrefix::parse(route.destination);
    if (!d)
        return false;
    if (route.type == "multicast")
        return d->family == AF_INET6 && d->length == 8 && d->bytes[0] == 0xff;
    const auto source = route.preferredSource.empty() ? std::nullopt : IpPrefix::parse(route.preferredSource);
    const int bits = bitsOf(d->family);
    return std::any_of(addresses.begin(), addresses.end(), [&](const IpPrefix& a) {
        if (a.family != d->family)
            return false;
        const bool fromIt = source && source->bytes == a.bytes;
        if (route.type == "local")
            return (d->length == bits && d->bytes == a.bytes) || (fromIt && d->length == a.length && a.contains(d->bytes));
        if (route.type == "broadcast")
            return fromIt && d->length == bits && a.contains(d->bytes);
        if (route.type == "anycast")
            return d->family == AF_INET6 && d->length == bits && a.length < bits && d->bytes == masked(a.bytes, a.length);
        return false;
    });
}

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

struct AheadWalk::State {
    // What one rule is found to take, or refuse.
    struct Finding {
        std::vector<PrefixKey> keys;      // every prefix, repeats and all until the end
        std::vector<IpPrefix> named;      // the first few distinct ones, in the order found
        std::vector<char> whole;          // by carried prefix: met whole by a packet of any kind
        std::size_t wholeCount = 0;

        void add(const IpPrefix& met, std::size_t carried, bool wholly)
        {
            const PrefixKey key = keyOf(met.bytes, met.length);
            keys.push_back(key);
            if (named.size() < kTakenProbed &&
                std::none_of(named.begin(), named.end(), [&](const IpPrefix& n) { return keyOf(n.bytes, n.length) == key; }))
                named.push_back(met);
            if (wholly && !whole[carried]) {
                whole[carried] = 1;
                ++wholeCount;
            }
        }
    };

    // One rule ahead (or between the tunnel's rule and its guard's) and what it was found to do; or
    // one route of the local table that such a rule looks up (`route`, `parent` the rule's).
    struct Weighed {
        std::size_t index = 0;
        std::string route;
        std::optional<std::size_t> parent;
        RuleAhead::Place place = RuleAhead::Place::ahead;
        std::set<unsigned> tables;
        Finding takes;
        Finding refuses;
    };

    // One lookup that the packets of a rule meet: the rule whose packets they are, the lookup (the rule
    // itself, or one after a goto's target), and what they limit.
    struct Pass {
        std::size_t weighed = 0;
        std::optional<IpPrefix> to;
        std::optional<IpPrefix> also;
        int suppressPrefixLength = -1;
        // An inverted rule's destination: the rule takes what lies outside it.
        std::optional<IpPrefix> notTo;
        // The packets are of every kind (no selector beyond their destination): a carried prefix met
        // whole is taken whole.
        bool everyKind = true;
        // The lookup is the local table's for every packet (rule 0's): each route of it that takes
        // something is named by itself.
        bool namesRoutes = false;
    };

    State(const std::vector<Rule>& rules_, const IpTarget& target_, std::vector<IpPrefix> carried_, std::vector<IpPrefix> addresses_)
        : rules(rules_), target(target_), carried(std::move(carried_)), addresses(std::move(addresses_))
    {
    }

    // The walk's caller keeps these while it lasts.
    const std::vector<Rule>& rules;
    const IpTarget& target;
    Carried carried;
    std::vector<IpPrefix> addresses;
    std::set<unsigned> tables;
    std::vector<Weighed> weighed;
    std::map<unsigned, std::vector<Pass>> passes;
    std::vector<std::size_t> overlap;  // reused by each route
    // The routes of the local table named by themselves, by their text: the Weighed of each.
    std::map<std::string, std::size_t> localRoutes;

    // The Weighed that what `pass` finds through `route` of `table` goes to.
    Weighed& weighedFor(const Pass& pass, unsigned table, const Route& route)
    {
        if (!pass.namesRoutes)
            return weighed[pass.weighed];
        const std::string text = routeText(route, "", table);
        auto at = localRoutes.find(text);
        if (at == localRoutes.end()) {
            if (localRoutes.size() >= kLocalRoutesNamed)
                return weighed[pass.weighed];
            Weighed w;
            w.index = weighed[pass.weighed].index;
            w.place = weighed[pass.weighed].place;
            w.tables = {table};
            w.route = text;
            w.parent = pass.weighed;
            w.takes.whole.assign(carried.prefixes().size(), 0);
            w.refuses.whole.assign(carried.prefixes().size(), 0);
            at = localRoutes.emplace(text, weighed.size()).first;
            weighed.push_back(std::move(w));
        }
        return weighed[at->second];
    }

    // Adds what a packet that `pass` limits, to carried prefix `d`, meeting `by`, is to `finding`.
    void meet(const Pass& pass, const IpPrefix& by, std::size_t d, Finding& finding)
    {
        const IpPrefix& carriedPrefix = carried.prefixes()[d];
        const IpPrefix* met = &longer(carriedPrefix, by);
        for (const auto* limit : {&pass.to, &pass.also})
            if (*limit) {
                if (!met->overlaps(**limit))
                    return;
                met = &longer(*met, **limit);
            }
        if (pass.notTo && met->overlaps(*pass.notTo)) {
            const IpPrefix& outside = *pass.notTo;
            // Within what the inverted rule does not take: nothing; holding it: the parts beside it,
            // one at each length from the met prefix's to its.
            for (int length = met->length; length < outside.length; ++length) {
                auto bytes = masked(outside.bytes, length + 1);
                bytes[length / 8] ^= static_cast<std::uint8_t>(0x80 >> (length % 8));
                finding.add(prefixAt(outside.family, bytes, length + 1), d, false);
            }
            return;
        }
        finding.add(*met, d, pass.everyKind && met->length == carriedPrefix.length);
    }
};

AheadWalk::AheadWalk(const std::vector<Rule>& rules, const IpTarget& target, const std::vector<Route>& carried,
                     std::vector<IpPrefix> addresses)
{
    std::vector<IpPrefix> into;
    for (const auto& r : carried)
        if (r.intoDevice())
            if (auto p = IpPrefix::parse(r.destination))
                into.push_back(std::move(*p));
    state_ = std::make_unique<State>(rules, target, std::move(into), std::move(addresses));
    State& s = *state_;

    const std::size_t tunnel = tunnelRuleIndex(rules, target);
    const bool hasTunnelRule = tunnel < rules.size() && rules[tunnel].priority == target.rulePriority && rules[tunnel].looksUpAll(target.table);
    // The guard's rule, or where it would be: the rules between the tunnel's and it take what the
    // tunnel's table does not answer.
    std::size_t guard = tunnel;
    if (hasTunnelRule) {
        guard = tunnel + 1;
        while (guard < rules.size() && rules[guard].priority <= target.guardRulePriority &&
               !(rules[guard].priority == target.guardRulePriority && rules[guard].looksUpAll(target.guardTable)))
            ++guard;
    }
    const auto limits = [](const Rule& r) {
        return r.destination.empty() || r.invert ? std::optional<IpPrefix>() : IpPrefix::parse(r.destination);
    };
    for (std::size_t i = 0; i < guard; ++i) {
        const Rule& rule = rules[i];
        if (i == tunnel || ownRule(rule, target))
            continue;
        State::Weighed w;
        w.index = i;
        w.place = i > tunnel                                ? RuleAhead::Place::beforeGuard
                  : rule.priority == target.rulePriority ? RuleAhead::Place::atTunnelPriority
                                                           : RuleAhead::Place::ahead;
        w.takes.whole.assign(s.carried.prefixes().size(), 0);
        w.refuses.whole.assign(s.carried.prefixes().size(), 0);
        const std::size_t at = s.weighed.size();
        // An inverted rule of a destination alone takes what lies outside it; one of no selector
        // matches nothing. Of other selectors, what they do not match is not weighed: it may take
        // every destination its lookups find, said as such.
        const bool byDestination = !rule.selectsBeyondDestination();
        if (rule.invert && byDestination && rule.destination.empty())
            continue;
        const auto notTo = rule.invert && byDestination ? IpPrefix::parse(rule.destination) : std::nullopt;
        const bool plain = byDestination && (!rule.invert || notTo);
        const auto pass = [&](const Rule& lookup) {
            State::Pass p;
            p.weighed = at;
            p.to = limits(rule);
            p.notTo = notTo;
            if (&lookup != &rule)
                p.also = limits(lookup);
            p.suppressPrefixLength = lookup.suppressPrefixLength;
            p.namesRoutes = &lookup == &rule && rule.table == RT_TABLE_LOCAL && rule.looksUpAll(RT_TABLE_LOCAL);
            p.everyKind = plain && (&lookup == &rule || (!lookup.selectsBeyondDestination() && !lookup.invert));
            s.passes[lookup.table].push_back(std::move(p));
            s.tables.insert(lookup.table);
            w.tables.insert(lookup.table);
        };
        // Refused ahead of the tunnel: what it matches of what the tunnel carries (`wholly`: of every
        // kind). Between the tunnel's rule and its guard's a refusal is what the guard does anyway.
        const auto refuses = [&](bool wholly) {
            State::Pass p;
            p.to = limits(rule);
            p.notTo = notTo;
            p.everyKind = wholly;
            for (std::size_t d = 0; d < s.carried.prefixes().size(); ++d)
                s.meet(p, s.carried.prefixes()[d], d, w.refuses);
        };
        if (looksUpAnother(rule, target)) {
            pass(rule);
        } else if (rule.isGoto()) {
            // A goto past the tunnel's rule onto its guard's refuses what the guard refuses: what the
            // tunnel carries, but for what lookups on the way take.
            bool onTheWay = false;
            const auto after = lookupsAfterGoto(rules, i, w.place == RuleAhead::Place::beforeGuard ? guard : tunnel, target,
                                                [&](const Rule& lookup) {
                                                    onTheWay = true;
                                                    pass(lookup);
                                                });
            if (after == AfterGoto::guard && w.place != RuleAhead::Place::beforeGuard)
                refuses(plain && !onTheWay);
        } else if (rule.refuses() && w.place != RuleAhead::Place::beforeGuard) {
            refuses(plain);
        }
        s.weighed.push_back(std::move(w));
    }
}

AheadWalk::~AheadWalk() = default;

const std::set<unsigned>& AheadWalk::tables() const
{
    return state_->tables;
}

bool AheadWalk::carries() const
{
    return !state_->carried.prefixes().empty();
}

void AheadWalk::route(unsigned table, const Route& route)
{
    State& s = *state_;
    const auto passes = s.passes.find(table);
    if (passes == s.passes.end() || s.carried.prefixes().empty())
        return;
    const Effect effect = effectOf(route);
    if (effect == Effect::none)
        return;
    if (table == RT_TABLE_LOCAL && kernelsOwnLocalRoute(route, s.addresses))
        return;
    const auto by = IpPrefix::parse(route.destination);
    if (!by || linkScoped(*by))
        return;
    s.overlap.clear();
    bool found = false;
    for (const State::Pass& pass : passes->second) {
        // A route of this prefix length or shorter is passed over by the lookup.
        if (by->length <= pass.suppressPrefixLength)
            continue;
        if (!found) {
            s.carried.overlapping(*by, s.overlap);
            found = true;
        }
        // A route that meets nothing the tunnel carries costs no more (nor a name of the local table's).
        if (s.overlap.empty())
            return;
        State::Weighed& w = s.weighedFor(pass, table, route);
        State::Finding& finding = effect == Effect::refuses ? w.refuses : w.takes;
        for (const std::size_t d : s.overlap)
            s.meet(pass, *by, d, finding);
    }
}

std::vector<RuleAhead> AheadWalk::finish()
{
    State& s = *state_;
    std::vector<RuleAhead> out;
    // Each rule in the kernel's order, the routes of the local table it names right after it.
    std::vector<std::size_t> order;
    for (std::size_t k = 0; k < s.weighed.size(); ++k)
        if (!s.weighed[k].parent) {
            order.push_back(k);
            for (std::size_t c = k + 1; c < s.weighed.size(); ++c)
                if (s.weighed[c].parent == k)
                    order.push_back(c);
        }
    for (const std::size_t k : order) {
        auto& w = s.weighed[k];
        const Rule& rule = s.rules[w.index];
        for (auto [finding, does] : {std::pair{&w.takes, RuleAhead::Does::takes}, std::pair{&w.refuses, RuleAhead::Does::refuses}}) {
            // Between the tunnel's rule and its guard's, a refusal is what the guard does anyway.
            if (finding->keys.empty() || (does == RuleAhead::Does::refuses && w.place == RuleAhead::Place::beforeGuard))
                continue;
            std::sort(finding->keys.begin(), finding->keys.end());
            const auto count = static_cast<std::size_t>(std::unique(finding->keys.begin(), finding->keys.end()) - finding->keys.begin());
            std::vector<PrefixKey>().swap(finding->keys);
            std::string takes;
            for (std::size_t n = 0; n < std::min(finding->named.size(), kTakenNamed); ++n)
                takes += (n ? ", " : "") + finding->named[n].text;
            if (count > kTakenNamed)
                takes += " and " + std::to_string(count - kTakenNamed) + " more";
            RuleAhead ahead{ruleText(rule), std::move(takes), w.place, does};
            ahead.route = w.route;
            // What an inverted rule of more than a destination does not match, or a selector the host
            // does not know, is not weighed: it may take what its lookups find.
            ahead.unweighed = rule.selectsUnweighed() || (rule.invert && rule.selectsBeyondDestination());
            ahead.family = rule.family;
            ahead.all = finding->wholeCount == s.carried.prefixes().size();
            ahead.probes = finding->named;
            ahead.tables = w.tables;
            ahead.selectors = rule;
            out.push_back(std::move(ahead));
        }
    }
    return out;
}

std::set<unsigned> tablesAhead(const std::vector<Rule>& rules, const IpTarget& target)
{
    return AheadWalk(rules, target, {}).tables();
}

std::vector<RuleAhead> rulesAhead(const std::vector<Rule>& rules, const std::map<unsigned, std::vector<Route>>& tables,
                                  const IpTarget& target, const std::vector<Route>& carried, const std::vector<IpPrefix>& addresses)
{
    AheadWalk walk(rules, target, carried, addresses);
    for (const unsigned table : walk.tables())
        if (const auto found = tables.find(table); found != tables.end())
            for (const auto& route : found->second)
                walk.route(table, route);
    return walk.finish();
}

}  // namespace platform::ne
