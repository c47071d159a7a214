#include "platform/log/repeat_summary.hpp"

#include <algorithm>
#include <utility>

namespace platform::log {

std::uint64_t RepeatSummary::count(std::string_view text)
{
    const dispatch::Time now = dispatch::clock()->now();
    std::lock_guard lock(mutex_);
    auto entry = std::find_if(texts_.begin(), texts_.end(), [text](const Text& t) { return t.text == text; });
    if (entry == texts_.end()) {
        // A text written an interval ago with nothing held back loses nothing by being forgotten: its
        // next occurrence is written at once either way.
        std::erase_if(texts_, [&](const Text& t) { return t.held == 0 && now - t.lastLine >= interval_; });
        if (texts_.size() == kMaxTexts)
            return 1;
        texts_.push_back(Text{std::string(text), now, 0});
        return 1;
    }
    ++entry->held;
    if (now - entry->lastLine < interval_)
        return 0;
    entry->lastLine = now;
    return std::exchange(entry->held, 0);
}

}  // namespace platform::log
