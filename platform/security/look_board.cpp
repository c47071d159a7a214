#include "platform/security/look_board.hpp"

#include <algorithm>

#include "platform/security/peer_looks.hpp"

namespace platform::security::detail {

void LookBoard::pruneLocked(dispatch::Time now)
{
    std::size_t answered = 0, unanswered = 0;
    std::vector<std::shared_ptr<LookEntry>> kept;
    kept.reserve(entries.size());
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        const auto& e = *it;
        if (e->state == LookEntry::State::Ended) {
            const bool isUnanswered = e->look->outcome == ProcessLook::Outcome::Unanswered;
            if (!stillAnswers(*e->look, now) ||
                (isUnanswered ? ++unanswered > kMaxUnanswered : ++answered > kMaxEndedAnswered))
                continue;
        }
        kept.push_back(e);
    }
    std::reverse(kept.begin(), kept.end());
    entries.swap(kept);
    std::erase_if(rates_, [&](const auto& r) { return refilled(r.second, now) >= kLookBurstPerUser; });
}

std::shared_ptr<LookEntry> LookBoard::findLocked(const xpc::AuditToken& token) const
{
    std::shared_ptr<LookEntry> ended;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        const auto& e = *it;
        if (!e->names(token))
            continue;
        if (e->state != LookEntry::State::Ended) {
            if (!e->fresh)
                return e;
        } else if (!ended) {
            ended = e;
        }
    }
    return ended;
}

const char* LookBoard::boundLocked(uid_t uid, dispatch::Time now, dispatch::Duration& wait, bool rated)
{
    wait = dispatch::Duration::zero();
    // An admitted peer's look again meets none: its witness asks for one at a time, so they are no more
    // than the admitted peers, and the user's other programs (filling its looks) cannot keep it from
    // running.
    if (!rated)
        return nullptr;
    std::size_t ofUser = 0, ofUsers = 0;
    bool overdue = false;
    for (const auto& e : entries) {
        if (e->state == LookEntry::State::Ended)
            continue;
        ofUsers += e->uid != 0 ? 1 : 0;
        if (e->uid == uid) {
            ++ofUser;
            overdue = overdue || e->overdue;
        }
    }
    // A looker its kill cannot end (held by a file system of the user's that never answers) bars the
    // user's new peers until it ends; an admitted peer is still looked at again.
    if (overdue)
        return "a look of its user runs past its deadline";
    if (ofUser >= kMaxLooksPerUser)
        return "too many looks of its user are under way";
    if (uid == 0)
        return nullptr;
    if (ofUsers >= kMaxLooks)
        return "too many looks are under way";
    auto& rate = rates_.try_emplace(uid, Rate{static_cast<double>(kLookBurstPerUser), now}).first->second;
    rate.tokens = refilled(rate, now);
    rate.at = now;
    // Tokens below 1 are the line's: a look waits until the rate has made up for it.
    const double line = std::chrono::duration<double>(kLookLinePerUser).count() * kLooksPerSecondPerUser;
    if (rate.tokens - 1 < -line)
        return "its user's looks are over their rate";
    rate.tokens -= 1;
    if (rate.tokens < 0)
        wait = std::chrono::duration_cast<dispatch::Duration>(
            std::chrono::duration<double>(-rate.tokens / kLooksPerSecondPerUser));
    return nullptr;
}

void LookBoard::refundLocked(uid_t uid)
{
    if (const auto it = rates_.find(uid); it != rates_.end())
        it->second.tokens = std::min(static_cast<double>(kLookBurstPerUser), it->second.tokens + 1);
}

bool LookBoard::stillAnswers(const ProcessLook& look, dispatch::Time now)
{
    return look.outcome == ProcessLook::Outcome::Unanswered ? now - look.at < kUnansweredMemory
                                                           : now - look.at < kLookReuse;
}

double LookBoard::refilled(const Rate& rate, dispatch::Time now)
{
    const double seconds = std::chrono::duration<double>(std::max(now - rate.at, dispatch::Duration::zero())).count();
    return std::min(static_cast<double>(kLookBurstPerUser), rate.tokens + seconds * kLooksPerSecondPerUser);
}

LookBoard& lookBoard()
{
    static auto* const b = new LookBoard;
    return *b;
}

}  // namespace platform::security::detail
