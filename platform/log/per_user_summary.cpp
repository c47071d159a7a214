#include "platform/log/per_user_summary.hpp"

#include <algorithm>
#include <utility>

namespace platform::log {

PerUserSummary::Due PerUserSummary::count(uid_t uid)
{
    const dispatch::Time now = dispatch::clock()->now();
    std::lock_guard lock(mutex_);
    auto user = std::find_if(users_.begin(), users_.end(), [uid](const User& u) { return !u.shared && u.uid == uid; });
    if (user == users_.end()) {
        // A user whose last line is an interval old and who has nothing held back loses nothing by
        // being forgotten: its next event is told at once either way.
        std::erase_if(users_, [&](const User& u) { return u.held == 0 && now - u.lastLine >= interval_; });
        if (users_.size() < kMaxUsers) {
            users_.push_back(User{uid, false, {}, 0, false});
            user = users_.end() - 1;
        } else {
            user = std::find_if(users_.begin(), users_.end(), [](const User& u) { return u.shared; });
            // No shared entry yet: the user told longest ago becomes it, with what it holds.
            if (user == users_.end()) {
                user = std::min_element(users_.begin(), users_.end(),
                                        [](const User& a, const User& b) { return a.lastLine < b.lastLine; });
                user->shared = true;
            }
        }
    }
    ++user->held;
    if (user->told && now - user->lastLine < interval_)
        return {};
    user->told = true;
    user->lastLine = now;
    return Due{std::exchange(user->held, 0), user->shared};
}

std::string PerUserSummary::Due::tally(const char* events) const
{
    if (shared)
        return " (" + std::to_string(count) + " " + events + " of users beyond the " + std::to_string(kMaxUsers) +
               " followed since their last such line)";
    if (count <= 1)
        return {};
    return " (" + std::to_string(count) + " " + events + " of this user since its last such line)";
}

}  // namespace platform::log
