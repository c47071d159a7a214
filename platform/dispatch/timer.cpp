#include "platform/dispatch/timer.hpp"

#include <mutex>

#include "platform/dispatch/activity.hpp"

namespace platform::dispatch {

namespace {

class TimerCore : public Cancelable, public std::enable_shared_from_this<TimerCore> {
public:
    TimerCore(std::shared_ptr<Queue> queue, std::optional<Duration> period, std::function<void()> handler)
        : queue_(std::move(queue)), period_(period), handler_(std::move(handler))
    {
        if (period_ && *period_ <= Duration::zero())
            period_.reset();  // no period: a one-shot
    }

    void arm(Time deadline)
    {
        std::unique_lock lock(mutex_);
        armLocked(lock, deadline);
    }

    void cancel() override
    {
        std::shared_ptr<Alarm> alarm;
        {
            std::lock_guard lock(mutex_);
            cancelled_ = true;
            alarm = std::move(alarm_);
        }
        if (alarm)
            alarm->cancel();
    }

    bool isCancelled() const override
    {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

private:
    // Sets the alarm for `deadline`, or fires at once when it has come. Called with the lock held;
    // returns with it held.
    void armLocked(std::unique_lock<std::mutex>& lock, Time deadline)
    {
        if (cancelled_)
            return;
        deadline_ = deadline;
        auto alarm = clock()->setAlarm(deadline, [self = shared_from_this()](const std::shared_ptr<Activity>& activity) {
            self->fire(activity);
        });
        if (alarm) {
            alarm_ = std::move(alarm);
            return;
        }
        // Already due: run now. Work set off by a manual clock's event takes part in that event.
        lock.unlock();
        fire(detail::currentActivity());
        lock.lock();
    }

    void fire(const std::shared_ptr<Activity>& activity)
    {
        std::unique_lock lock(mutex_);
        if (cancelled_)
            return;
        alarm_.reset();
        const Time due = deadline_;
        const bool submit = !runPending_;
        runPending_ = true;
        if (period_) {
            Time next = time(due, *period_);
            const Time n = clock()->now();
            if (next <= n && next != kForever)
                next = time(due, *period_ * ((n - due) / *period_ + 1));
            // Re-arming may fire at once only under a clock that lags, and then the run below covers it.
            if (next > n)
                armLocked(lock, next);
        }
        if (!submit)
            return;  // the previous run has not started yet: this one merges into it
        if (activity)
            activity->join();
        lock.unlock();
        queue_->submit([self = shared_from_this()] { self->run(); }, activity);
    }

    void run()
    {
        {
            std::lock_guard lock(mutex_);
            runPending_ = false;
            if (cancelled_)
                return;
        }
        handler_();
    }

    const std::shared_ptr<Queue> queue_;
    std::optional<Duration> period_;
    const std::function<void()> handler_;
    mutable std::mutex mutex_;
    std::shared_ptr<Alarm> alarm_;
    Time deadline_{};
    bool cancelled_ = false;
    bool runPending_ = false;
};

}  // namespace

std::shared_ptr<Cancelable> after(Time when, std::shared_ptr<Queue> queue, std::function<void()> work)
{
    auto core = std::make_shared<TimerCore>(std::move(queue), std::nullopt, std::move(work));
    core->arm(when);
    return core;
}

std::shared_ptr<Cancelable> after(Duration delay, std::shared_ptr<Queue> queue, std::function<void()> work)
{
    return after(time(delay), std::move(queue), std::move(work));
}

Timer::Timer(std::shared_ptr<Queue> queue, Time first, std::optional<Duration> period, Duration /*leeway*/,
             std::function<void()> handler)
{
    auto core = std::make_shared<TimerCore>(std::move(queue), period, std::move(handler));
    core->arm(first);
    core_ = std::move(core);
}

Timer::~Timer()
{
    core_->cancel();
}

void Timer::cancel()
{
    core_->cancel();
}

bool Timer::isCancelled() const
{
    return core_->isCancelled();
}

}  // namespace platform::dispatch
