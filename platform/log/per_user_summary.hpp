#pragma once
// A log line that any local user can cause at will (a refused connection) is written at most once per
// user and interval, carrying how many there were since that user's last line, so that a user who
// repeats it as fast as the system lets them floods neither the log nor its writer's time. The first of
// a user's events gets its line at once; those in the interval after a line are counted for the next
// line, which comes with the user's first event once the interval is over (a count held back is told
// then, and not sooner).
//
// At most kMaxUsers users are followed at a time, which bounds memory however many uids a caller has
// (a user namespace gives one account thousands). A user beyond them, while every one followed has a
// line within the interval or a count held back, shares one entry with every other such user; its
// count is told with the next event that falls on that entry once the interval is over. Times come
// from the platform clock. Callable on any thread.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/clock.hpp"

namespace platform::log {

class PerUserSummary {
public:
    static constexpr std::size_t kMaxUsers = 64;

    explicit PerUserSummary(dispatch::Duration interval = std::chrono::minutes(1)) : interval_(interval) {}

    // What a due line tells: how many events (this one and those counted since the last line), and
    // whether they are those of the users beyond the ones followed rather than `uid`'s alone.
    struct Due {
        std::uint64_t count = 0;  // 0: no line is due
        bool shared = false;

        explicit operator bool() const { return count > 0; }
        // The words a line ends with: empty for a user's first event, else how many events of whom it
        // tells (" (5 refusals of this user since its last such line)").
        std::string tally(const char* events) const;
    };

    // Counts one event of `uid`; says whether its line is due now, and what it tells.
    Due count(uid_t uid);

private:
    struct User {
        uid_t uid;
        bool shared;  // the entry of the users beyond kMaxUsers
        dispatch::Time lastLine;
        std::uint64_t held;  // events since the last line
        bool told;  // a line was due at least once
    };

    const dispatch::Duration interval_;
    std::mutex mutex_;
    std::vector<User> users_;
};

}  // namespace platform::log
