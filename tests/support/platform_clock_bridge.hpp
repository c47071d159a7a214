#pragma once
// One time for a test that runs core and platform code together: while the bridge lives, the core's
// process-wide clock reads the platform's installed clock (a sandbox's ManualClock), so that the core's
// Time::now() and the platform's timers and timestamps move together when the test advances the clock.
// The previous core clock comes back afterwards. Tests that include it link the core and the
// platform's testing library.

#include <chrono>

#include "core/corvane/foundation/time.hpp"
#include "platform/dispatch/clock.hpp"

namespace corvane::test {

class PlatformClockBridge : public Clock {
public:
    PlatformClockBridge() : previous_(Clock::install(this)) {}
    ~PlatformClockBridge() override { Clock::install(previous_); }
    PlatformClockBridge(const PlatformClockBridge&) = delete;
    PlatformClockBridge& operator=(const PlatformClockBridge&) = delete;

    std::chrono::microseconds now_since_epoch() const override
    {
        return std::chrono::duration_cast<std::chrono::microseconds>(
            platform::dispatch::wallNow().time_since_epoch());
    }

private:
    const Clock* previous_;
};

}  // namespace corvane::test
