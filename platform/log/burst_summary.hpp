#pragma once
// Records of one kind that a peer can make come in bursts, as a server does that sends settings updates
// a hundred times a second, are written whole at most once per interval: the first after a quiet
// interval at once, those that follow within the interval only counted, and the next one written says
// how many there were. A writer that keeps the latest of those counted may write it when the interval
// is over (takeDue), so that what a burst ended with is logged then, not only when the next one comes.
// So a burst costs the log a record or two per interval, whatever its rate, and a record after a quiet
// time is written whole as it comes. Times come from the platform clock. Callable on any thread.

#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/dispatch/clock.hpp"

namespace platform::log {

class BurstSummary {
public:
    explicit BurstSummary(dispatch::Duration interval) : interval_(interval) {}

    struct Due {
        bool write = false;     // write this record whole
        std::uint64_t held = 0;  // written: how many were only counted since the last one written
    };

    // Counts one record and says whether to write it.
    Due count();
    // When the interval after the last record written is over and records were counted since: how many
    // (the latest of them may be written now, standing for them all; the interval starts again), else 0.
    std::uint64_t takeDue();
    // The records counted since the last one written, whatever the time (for a closing line); 0 after.
    std::uint64_t takeHeld();
    // The end of the interval after the last record written.
    dispatch::Time intervalEnd() const;

private:
    const dispatch::Duration interval_;
    mutable std::mutex mutex_;
    std::optional<dispatch::Time> lastWritten_;
    std::uint64_t held_ = 0;
};

}  // namespace platform::log
