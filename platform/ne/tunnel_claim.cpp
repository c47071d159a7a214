/*
 * Turns what a look at the kernel found standing between a tunnel and its destinations into words.
 * One Standing feeds three outputs: items with a key, a status text and a saying; the qualifier
 * after a claim that the tunnel carries its traffic; and the qualifier for the time its settings
 * are being put back. They share the small helpers that word a rule's name and deed, so status and
 * claim describe a rule alike. No state is kept between calls.
 */
#include "platform/ne/tunnel_claim.hpp"

#include <sys/socket.h>

#include <algorithm>

namespace platform::ne {

namespace {

// How many of what stands ahead a claim names; the rest it counts.
constexpr std::size_t kClaimNamed = 4;

// The words end up in RuleAhead::key(), so no two places may share one.
const char* placeName(RuleAhead::Place place)
{
    switch (place) {
    case RuleAhead::Place::ahead:
        return "ahead";
    case RuleAhead::Place::atTunnelPriority:
        return "at the tunnel's priority";
    case RuleAhead::Place::beforeGuard:
        return "before the guard";
    }
    return "";
}

// Any family but AF_INET6 is worded as IPv4, so callers must pass one of the two.
std::string familyName(int family)
{
    return family == AF_INET6 ? "IPv6" : "IPv4";
}

// The first few of `what`, and how many more.
std::string firstFew(const std::vector<std::string>& what)
{
    std::string out;
    for (std::size_t i = 0; i < std::min(what.size(), kClaimNamed); ++i)
        out += (i ? "; " : "") + what[i];
    // With six entries the first four are joined by "; " and the text ends in "; and 2 more"; with
    // four or fewer nothing is added.
    if (what.size() > kClaimNamed)
        out += "; and " + std::to_string(what.size() - kClaimNamed) + " more";
    return out;
}

std::string quoted(const RuleAhead& rule)
{
    return rule.named();
}

// "takes " or "refuses ", or "may take " where the host cannot weigh what it selects.
std::string deed(const RuleAhead& rule)
{
    if (rule.does == RuleAhead::Does::refuses)
        return rule.unweighed ? "may refuse " : "refuses ";
    return rule.unweighed ? "may take " : "takes ";
}

// What follows what it takes where the host cannot weigh what it selects.
std::string unweighedNote(const RuleAhead& rule)
{
    return rule.unweighed ? ", by selectors the host cannot weigh" : "";
}

// ", but not all it carries enters it: " and `what` (each what takes what, as status says it), the
// first few and how many more; "" for nothing.
std::string notAllCarried(const std::vector<std::string>& what)
{
    if (what.empty())
        return {};
    return ", but not all it carries enters it: " + firstFew(what);
}

}  // namespace

// What identifies a finding from one look to the next. What the rule takes and whether it can be
// weighed are left out, so a rule whose share of the tunnel's destinations changes keeps its key.
// A rule "pref 100 lookup main" ahead for IPv4 gives "IPv4 ahead takes: pref 100 lookup main".
std::string RuleAhead::key() const
{
    return familyName(family) + " " + placeName(place) + (does == Does::refuses ? " refuses: " : " takes: ") + rule +
           (route.empty() ? "" : " route: " + route);
}

// Where a route is set it alone is named, not the rule that led to it; the key still holds both.
std::string RuleAhead::named() const
{
    return route.empty() ? "rule \"" + rule + "\"" : "route \"" + route + "\"";
}

std::string RuleAhead::text() const
{
    return named() + " " + deed(*this) + takes + unweighedNote(*this);
}

// The address is left out, so packets of one family with the same `where` share a key whatever
// their destination.
std::string PacketElsewhere::key() const
{
    return familyName(family) + " " + where;
}

std::string PacketElsewhere::text() const
{
    return "a packet to " + address + " " + where;
}

std::vector<StandingItem> standingItems(const Standing& standing)
{
    std::vector<StandingItem> out;
    for (const auto& rule : standing.rules) {
        StandingItem item;
        item.key = rule.key();
        item.text = rule.text();
        // Such a rule acts only on what the tunnel's table leaves unanswered, so its saying spells
        // out that condition. The other places keep the item's default kind, ruleAhead.
        if (rule.place == RuleAhead::Place::beforeGuard) {
            item.kind = StandingItem::Kind::ruleBeforeGuard;
            item.saying = quoted(rule) + ", between the tunnel's rule and its guard's, " + deed(rule) + rule.takes + unweighedNote(rule) +
                          " whenever the tunnel's table does not answer (as while a route of it is put back), before the guard can refuse it";
        } else {
            // A refusing rule lets nothing past the tunnel, so it is not said to go around it. A
            // rule at the tunnel's own priority is worded here like one ahead; the key and
            // claimAfter() tell them apart.
            item.saying = item.text + (rule.does == RuleAhead::Does::refuses ? " ahead of the tunnel's rules" : " around the tunnel, ahead of its rules");
        }
        out.push_back(std::move(item));
    }
    for (const auto& packet : standing.elsewhere) {
        StandingItem item;
        item.kind = StandingItem::Kind::packetElsewhere;
        item.key = packet.key();
        item.text = packet.text();
        // A refusal takes nothing around the tunnel: said as what it is.
        item.saying = item.text + (packet.refused ? " ahead of the tunnel's rules" : " around the tunnel, ahead of its rules");
        out.push_back(std::move(item));
    }
    return out;
}

// A packet seen elsewhere counts even with no rule to explain it, while a list of nothing but
// beforeGuard rules does not.
bool standsAhead(const Standing& standing)
{
    return !standing.elsewhere.empty() || std::any_of(standing.rules.begin(), standing.rules.end(), [](const RuleAhead& r) {
        return r.place != RuleAhead::Place::beforeGuard;
    });
}

std::string claimAfter(const Standing& standing)
{
    // Past this check there is at least one rule ahead or one packet elsewhere, so the last return
    // never words an empty list.
    if (!standsAhead(standing))
        return {};
    std::vector<const RuleAhead*> ahead;
    for (const auto& rule : standing.rules)
        if (rule.place != RuleAhead::Place::beforeGuard)
            ahead.push_back(&rule);
    // Every family the tunnel carries taken whole by a rule that selects by nothing but destinations:
    // none of what it carries enters it.
    std::vector<const RuleAhead*> whole;
    // The short wording needs each family taken whole. With both families carried and a rule for
    // IPv4 alone, the IPv6 turn finds none, clears what IPv4 added and stops, and the finer list
    // below is used. `all` is not enough by itself: a rule with further selectors may leave some
    // packets to the tunnel.
    for (const int family : standing.families) {
        const auto all = std::find_if(ahead.begin(), ahead.end(), [&](const RuleAhead* r) {
            return r->family == family && r->all && !r->selectors.selectsBeyondDestination();
        });
        if (all == ahead.end()) {
            whole.clear();
            break;
        }
        // The same rule may stand in both families and is then named once: "pref 9000 lookup main"
        // found for IPv4 and IPv6 leaves one entry, and the claim reads in the singular.
        if (std::none_of(whole.begin(), whole.end(), [&](const RuleAhead* r) { return r->rule == (*all)->rule && r->does == (*all)->does; }))
            whole.push_back(*all);
    }
    if (!whole.empty()) {
        std::string out = " behind";
        for (std::size_t i = 0; i < whole.size(); ++i)
            out += (i ? " and " : " ") + quoted(*whole[i]);
        // Refusal is said only when all of them refuse; a single one that takes makes the line say
        // "take".
        const bool refused = std::all_of(whole.begin(), whole.end(), [](const RuleAhead* r) { return r->does == RuleAhead::Does::refuses; });
        out += whole.size() == 1 ? (refused ? ", which refuses" : ", which takes") : (refused ? ", which refuse" : ", which take");
        out += " all it carries";
        if (std::any_of(whole.begin(), whole.end(), [](const RuleAhead* r) { return r->place == RuleAhead::Place::atTunnelPriority; }))
            out += whole.size() == 1 ? ": of the tunnel's own priority, it stands before its rule, where the host cannot put it ahead"
                                     : ": of the tunnel's own priority, they stand before its rule, where the host cannot put it ahead";
        return out;
    }
    std::vector<std::string> parts;
    for (const auto* rule : ahead)
        parts.push_back(rule->place == RuleAhead::Place::atTunnelPriority
                            ? quoted(*rule) + ", of the tunnel's own priority, stands before its rule, where the host cannot put it ahead, and " +
                                  deed(*rule) + rule->takes + unweighedNote(*rule)
                            : rule->text());
    // Packets come after the rules, so with four rules or more they are only counted at the end.
    for (const auto& packet : standing.elsewhere)
        parts.push_back(packet.text());
    return notAllCarried(parts);
}

std::string meanwhileAfter(const Standing& meanwhile, const std::string& unasked)
{
    if (!meanwhile.kernelAsked)
        return "; where what it carried goes meanwhile could not be asked (" + unasked + ")";
    std::vector<std::string> what;
    // Unlike claimAfter(), this includes rules before the guard: while settings are put back the
    // tunnel's table may not answer, and such a rule then gets the packets before the guard can
    // refuse them.
    for (const auto& rule : meanwhile.rules)
        what.push_back(rule.text());
    for (const auto& packet : meanwhile.elsewhere)
        what.push_back(packet.text());
    return "; meanwhile it refuses what it carried" + (what.empty() ? std::string() : ", but not all: " + firstFew(what));
}

}  // namespace platform::ne
