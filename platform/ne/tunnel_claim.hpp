#pragma once
// The words for what stands between what a tunnel carries and its device (rules ahead of its rule,
// rules between it and its guard's, packets the kernel sends elsewhere), and the one place where a
// claim that the tunnel carries its destinations is qualified by them. The host says "connected",
// "started" or "its settings are back" unqualified only where nothing stands ahead of the tunnel's
// rule for any packet it carries; otherwise the same line says what still takes what.

#include <string>
#include <vector>

#include "platform/ne/ip_settings.hpp"
#include "platform/ne/tunnel.hpp"

namespace platform::ne {

// The items of `standing`, for status and the sayings: the rules in the kernel's order, then where
// packets went elsewhere.
std::vector<StandingItem> standingItems(const Standing& standing);

// Whether anything stands ahead of the tunnel's rule for some of what it carries (a rule between it
// and its guard's takes only what its table does not answer).
bool standsAhead(const Standing& standing);

// What a claim that the tunnel carries its destinations says after it (DeviceInspection::claim): ""
// when nothing stands ahead; " behind rule \"pref 9000 lookup main\", which takes all it carries" where
// rules that select nothing but destinations take all of each family it carries; else ", but not all
// it carries enters it: " and what takes what, the first few and how many more. The one place that
// words the claim: status carries these words, and host control shows them.
std::string claimAfter(const Standing& standing);

// What the line that says a tunnel's settings are being put back says after it of where what it carried
// goes meanwhile (IpSettings::Inspection::meanwhile): "; meanwhile it refuses what it carried" only where
// the kernel's lookup sent none of it elsewhere and no rule ahead takes any; else ", but not all: " and
// what takes what, the first few and how many more; where the kernel could not be asked (`unasked`
// says why), that it could not.
std::string meanwhileAfter(const Standing& meanwhile, const std::string& unasked);

}  // namespace platform::ne
