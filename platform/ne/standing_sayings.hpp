#pragma once
// What stands between what a tunnel carries and its device (tunnel.hpp's StandingItem), followed from
// look to look and said as it comes and as it goes, at a bounded rate. Each thing is followed by its
// key (a rule by the rule itself, not by what it takes, which changes with routes that have nothing to
// do with it and is updated for status without a word). Its coming and its going are said at once, two
// sayings of it per interval at most: changes past them are held and said when the interval allows,
// with how many there were.
// And at most a few sayings go out per interval for one tunnel; past them, one line at the interval's
// end counts the rest. So a rule added and deleted ten times a second, or churn in a table a rule ahead
// looks up, costs the log a few lines per interval, whatever its rate.
//
// Used on "ne.settings" alone (the host's looks); times are the platform clock's.

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/clock.hpp"
#include "platform/ne/tunnel.hpp"

namespace platform::ne {

class StandingSayings {
public:
    StandingSayings(dispatch::Duration interval, std::size_t perInterval) : interval_(interval), perInterval_(perInterval) {}

    // One line to say, after the device's name: as a thing comes (a warning), or as it goes or for the
    // changes counted (information).
    struct Saying {
        bool comes = false;
        std::string text;
    };

    // What a look found standing at `now`: what to say now. Where the look did not ask the kernel
    // (`kernelAsked` false), what the last look that did found of packets elsewhere stands.
    std::vector<Saying> found(std::vector<StandingItem> items, bool kernelAsked, dispatch::Time now);
    // What was held and is due by `now`.
    std::vector<Saying> due(dispatch::Time now);
    // When the next held saying is due, if one is held.
    std::optional<dispatch::Time> nextDue() const;
    // What stands now, as the last look found it.
    const std::vector<StandingItem>& standing() const { return standing_; }

private:
    struct Followed {
        StandingItem item;         // as it was last found
        bool present = false;      // as the last look found it
        bool saidPresent = false;  // as it was last said
        std::deque<dispatch::Time> saidAt;  // its sayings within the last interval
        std::size_t changes = 0;   // since it was last said
    };
    // Whether `f` may be said at `now` (its own sayings in the last interval allow it).
    bool mayBeSaid(Followed& f, dispatch::Time now) const;
    // Whether `f` was said within the last interval: it is kept until then, gone or not, so that its
    // next change counts against those sayings.
    bool saidLately(Followed& f, dispatch::Time now) const;
    // Says `f` if it may be, and the tunnel's sayings of the interval allow; true when it was said.
    bool sayIfDue(Followed& f, dispatch::Time now, std::vector<Saying>& out);
    bool held(const Followed& f) const { return f.present != f.saidPresent || f.changes > 0; }

    const dispatch::Duration interval_;
    const std::size_t perInterval_;
    std::vector<StandingItem> standing_;
    std::map<std::string, Followed> followed_;
    // The tunnel's sayings in the interval that began at `windowStart_`.
    dispatch::Time windowStart_{};
    std::size_t windowSaid_ = 0;
};

}  // namespace platform::ne
