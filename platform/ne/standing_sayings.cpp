/*
 * Turns successive looks at what stands ahead of a tunnel into a bounded number of log lines.
 * found() compares a look with the followed entries, records comings and goings, and says what the
 * limits allow; the rest stays held in its entry. nextDue() tells when due() should run to say it
 * or fold it into one count. Both go through sayIfDue(), which limits each thing over a sliding
 * interval and the tunnel over a window.
 */
#include "platform/ne/standing_sayings.hpp"

#include <algorithm>
#include <set>
#include <utility>

namespace platform::ne {

std::vector<StandingSayings::Saying> StandingSayings::found(std::vector<StandingItem> items, bool kernelAsked, dispatch::Time now)
{
    // Without the kernel's answer, a missing packet item proves nothing: the earlier ones are
    // carried over, or they would be counted and said as gone.
    if (!kernelAsked)
        for (const auto& item : standing_)
            if (item.kind == StandingItem::Kind::packetElsewhere)
                items.push_back(item);
    std::set<std::string> keys;
    for (const auto& item : items)
        keys.insert(item.key);
    for (auto& [key, f] : followed_)
        if (f.present && !keys.contains(key)) {
            f.present = false;
            ++f.changes;
        }
    for (const auto& item : items) {
        // A new key starts with present false, so its first sight counts as a change; a key listed
        // twice counts once.
        Followed& f = followed_[item.key];
        f.item = item;
        if (!f.present) {
            f.present = true;
            ++f.changes;
        }
    }
    standing_ = std::move(items);
    std::vector<Saying> out;
    for (auto it = followed_.begin(); it != followed_.end();) {
        Followed& f = it->second;
        if (held(f))
            sayIfDue(f, now, out);
        // Gone, said gone, nothing held and no saying of it in the interval: forgotten.
        if (!f.present && !held(f) && !saidLately(f, now))
            it = followed_.erase(it);
        else
            ++it;
    }
    return out;
}

namespace {

// How many sayings of one thing an interval holds: its coming and its going.
constexpr std::size_t kSayingsOfOne = 2;

}  // namespace

bool StandingSayings::mayBeSaid(Followed& f, dispatch::Time now) const
{
    while (!f.saidAt.empty() && now - f.saidAt.front() >= interval_)
        f.saidAt.pop_front();
    return f.saidAt.size() < kSayingsOfOne;
}

bool StandingSayings::saidLately(Followed& f, dispatch::Time now) const
{
    // Called for its pruning alone: what is left in saidAt lies within the interval.
    mayBeSaid(f, now);
    return !f.saidAt.empty();
}

bool StandingSayings::sayIfDue(Followed& f, dispatch::Time now, std::vector<Saying>& out)
{
    if (!mayBeSaid(f, now))
        return false;
    if (now - windowStart_ >= interval_) {
        windowStart_ = now;
        windowSaid_ = 0;
    }
    if (windowSaid_ >= perInterval_)
        return false;
    ++windowSaid_;
    // The changes that were not said one by one, beside the one said.
    const std::size_t unsaid = f.present != f.saidPresent ? f.changes - 1 : f.changes;
    // Last said as present, then gone, back and gone again: changes is 3, one of them is the going
    // now said, so the text adds "(2 changes since it was last said)".
    const std::string counted =
        unsaid == 0 ? std::string() : " (" + std::to_string(unsaid) + (unsaid == 1 ? " change" : " changes") + " since it was last said)";
    if (f.present != f.saidPresent)
        out.push_back({f.present, (f.present ? f.item.saying : "no longer so: " + f.item.text) + counted});
    else
        out.push_back({false, (f.present ? "it went and came back: " : "it came and went: ") + f.item.text + counted});
    f.saidPresent = f.present;
    f.saidAt.push_back(now);
    f.changes = 0;
    return true;
}

std::vector<StandingSayings::Saying> StandingSayings::due(dispatch::Time now)
{
    std::vector<Saying> out;
    std::size_t unsaid = 0;
    for (auto it = followed_.begin(); it != followed_.end();) {
        Followed& f = it->second;
        // mayBeSaid() is asked first, so a false from sayIfDue() means the tunnel's window is
        // full; a thing at its own limit stays held and is not folded.
        if (held(f) && mayBeSaid(f, now) && !sayIfDue(f, now, out)) {
            // Due, but past the interval's sayings: counted in one line, and taken as said.
            unsaid += std::max<std::size_t>(f.changes, 1);
            f.saidPresent = f.present;
            f.saidAt.push_back(now);
            f.changes = 0;
        }
        if (!f.present && !held(f) && !saidLately(f, now))
            it = followed_.erase(it);
        else
            ++it;
    }
    if (unsaid)
        out.push_back({false, std::to_string(unsaid) + " more " + (unsaid == 1 ? "change" : "changes") +
                                  " of what stands ahead of the tunnel not said one by one; status shows what stands now"});
    return out;
}

std::optional<dispatch::Time> StandingSayings::nextDue() const
{
    std::optional<dispatch::Time> next;
    for (const auto& [key, f] : followed_)
        if (held(f)) {
            // With an interval of 60 s and sayings at 0 and 10, a third change is due at 60, when
            // the older saying drops out.
            auto at = f.saidAt.size() >= kSayingsOfOne ? f.saidAt.front() + interval_ : windowStart_ + interval_;
            // due() folds whatever a full window refuses, so waking before the window ends would
            // fold changes too early.
            if (windowSaid_ >= perInterval_)
                at = std::max(at, windowStart_ + interval_);
            next = next ? std::min(*next, at) : at;
        }
    return next;
}

}  // namespace platform::ne
