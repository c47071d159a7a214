/*
 * Implements the system clock with std::chrono and asio timers, and holds the process-wide slot
 * for the installed clock. The free functions that read the time go through that slot, so a newly
 * installed clock takes effect at their next call. An alarm is armed by start and then either
 * fires on the io loop or is cancelled; whichever takes the function out under the mutex first
 * wins.
 */
#include "platform/dispatch/clock.hpp"

#include <asio/steady_timer.hpp>
#include <asio/post.hpp>

#include <cmath>

#include "platform/dispatch/activity.hpp"
#include "platform/dispatch/io_context.hpp"
#include "platform/dispatch/replaceable.hpp"

namespace platform::dispatch {

namespace {

// An alarm on the io loop. The timer belongs to the loop's thread; other threads only post to it.
class AsioAlarm : public Alarm, public std::enable_shared_from_this<AsioAlarm> {
public:
    AsioAlarm(Time deadline, Clock::AlarmFunction fire) : timer_(ioContext(), deadline), fire_(std::move(fire)) {}

    void start()
    {
        // The handler owns a reference, so the alarm outlives a caller that drops its pointer.
        timer_.async_wait([self = shared_from_this()](const std::error_code& ec) {
            if (ec)
                return;
            Clock::AlarmFunction fire;
            {
                std::lock_guard lock(self->mutex_);
                // Swapping empties the member, which makes a later cancel do nothing. The call
                // comes after the unlock, so the function may itself call cancel without deadlock.
                fire.swap(self->fire_);
            }
            if (fire)
                fire(nullptr);
        });
    }

    void cancel() override
    {
        {
            std::lock_guard lock(mutex_);
            if (!fire_)
                return;
            // Dropping the function also drops whatever it keeps alive.
            fire_ = nullptr;
        }
        // Posted because the timer may be touched only on the loop's thread. If it has already
        // expired, its handler finds no function and does nothing.
        asio::post(ioContext(), [self = shared_from_this()] { self->timer_.cancel(); });
    }

private:
    asio::steady_timer timer_;
    std::mutex mutex_;
    Clock::AlarmFunction fire_;
};

Replaceable<Clock>& installedClock()
{
    // Never destroyed: queue threads may still read the clock while the process exits.
    static auto* const clock = new Replaceable<Clock>(std::make_shared<SystemClock>());
    return *clock;
}

}  // namespace

Duration seconds(double s)
{
    // Written as a negated comparison so that NaN also ends up here.
    if (!(s > 0))
        return Duration::zero();
    const double ns = s * 1e9;
    // Checked before the cast, because converting an out-of-range double to an integer is
    // undefined. For 1.5 seconds the result is 1500000000.
    if (ns >= static_cast<double>(Duration::max().count()))
        return Duration::max();
    return Duration(static_cast<Duration::rep>(ns));
}

Time SystemClock::now() const
{
    return std::chrono::steady_clock::now();
}

WallTime SystemClock::wallNow() const
{
    return std::chrono::system_clock::now();
}

std::shared_ptr<Alarm> SystemClock::setAlarm(Time deadline, AlarmFunction fire)
{
    if (deadline <= now())
        return nullptr;
    auto alarm = std::make_shared<AsioAlarm>(deadline, std::move(fire));
    alarm->start();
    return alarm;
}

bool SystemClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Time deadline,
                            const std::function<bool()>& ready)
{
    detail::ParkScope parked;
    if (deadline == kForever) {
        cv.wait(lock, ready);
        return true;
    }
    return cv.wait_until(lock, deadline, ready);
}

std::shared_ptr<Clock> clock()
{
    return installedClock().get();
}

std::shared_ptr<Clock> installClock(std::shared_ptr<Clock> clock)
{
    return installedClock().install(std::move(clock));
}

Time now()
{
    return clock()->now();
}

WallTime wallNow()
{
    return clock()->wallNow();
}

Time time(Time base, Duration d)
{
    if (base == kForever)
        return kForever;
    // Compares with the room left above base instead of adding first, which could overflow: with
    // 10 ns left, a d of 10 ns already gives kForever.
    if (d >= Duration::zero())
        return d >= kForever - base ? kForever : base + d;
    // Here d is negative, so Duration::min() - d stays in range; a sum below the range becomes
    // Time::min().
    return base.time_since_epoch() < Duration::min() - d ? Time::min() : base + d;
}

Time time(Duration d)
{
    return time(now(), d);
}

}  // namespace platform::dispatch
