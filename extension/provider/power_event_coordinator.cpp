/*
 * Carries the sleep and wake cycle as a small state machine whose steps are the `_onQueue`
 * methods. The public notifications only post to them, so handlers run one at a time and need no
 * lock. `pendingSleepAck_` marks a sleep still unanswered, `coreIsPaused_` mirrors the core's last
 * report, and `wePaused_` decides whether a wake leads to a resume. The two timers come back
 * through the same queue, so they see the same state as the notifications.
 */
#include "extension/provider/power_event_coordinator.hpp"

#include <utility>

#include "extension/provider/provider_log.hpp"

// The constructor is private, so `make_shared` cannot reach it; shared ownership is needed because
// the queued blocks rely on `weak_from_this()`.
std::shared_ptr<PowerEventCoordinator> PowerEventCoordinator::initWithCore(std::weak_ptr<PausableCore> core)
{
    return std::shared_ptr<PowerEventCoordinator>(new PowerEventCoordinator(std::move(core)));
}

PowerEventCoordinator::PowerEventCoordinator(std::weak_ptr<PausableCore> core)
    : core_(std::move(core)), queue_(platform::dispatch::Queue::createSerial("corvane.power.events"))
{
}

PowerEventCoordinator::~PowerEventCoordinator()
{
    // By now every weak reference has expired, so blocks still queued find no coordinator; this
    // call answers an acknowledgement still held.
    stop();
}

void PowerEventCoordinator::runSynchronously(const std::function<void()>& work)
{
    // The last reference may be dropped inside a queued block, which runs the destructor on the
    // queue itself; a `sync` from there would wait for itself forever.
    if (queue_->isCurrent())
        work();
    else
        queue_->sync(work);
}

void PowerEventCoordinator::setCore(std::weak_ptr<PausableCore> core)
{
    // Only the client changes: `wePaused_` and a running resume timer stay, so a resume that falls
    // due goes to the new client.
    runSynchronously([&] { core_ = std::move(core); });
}

void PowerEventCoordinator::start()
{
    providerLog().log("PowerEventCoordinator start");
}

void PowerEventCoordinator::stop()
{
    providerLog().log("PowerEventCoordinator stop");
    runSynchronously([this] { stop_onQueue(); });
}

void PowerEventCoordinator::onSystemWillSleepWithAck(SleepAck ack)
{
    // The acknowledgement travels inside the block, not in the object, so it can still be called
    // when the coordinator has gone.
    queue_->async([weak = weak_from_this(), ack = std::move(ack)]() mutable {
        auto self = weak.lock();
        // The system waits for every acknowledgement: nobody is left to pause the core, so give it now.
        if (!self || self->stopped_) {
            if (ack)
                ack();
            return;
        }
        self->onSystemWillSleepWithAck_onQueue(std::move(ack));
    });
}

void PowerEventCoordinator::onSystemDidWake()
{
    queue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->onSystemDidWake_onQueue();
    });
}

void PowerEventCoordinator::onCoreStatePaused(bool paused)
{
    queue_->async([weak = weak_from_this(), paused] {
        if (auto self = weak.lock())
            self->onCoreStatePaused_onQueue(paused);
    });
}

bool PowerEventCoordinator::consumeResumeFromSleep()
{
    return resumeFromSleepPending_.exchange(false);
}

std::shared_ptr<platform::dispatch::Cancelable> PowerEventCoordinator::afterOnQueue(
    std::chrono::seconds delay, void (PowerEventCoordinator::*method)())
{
    return platform::dispatch::after(delay, queue_, [weak = weak_from_this(), method] {
        if (auto self = weak.lock())
            ((*self).*method)();
    });
}

void PowerEventCoordinator::onSystemWillSleepWithAck_onQueue(SleepAck ack)
{
    providerLog().log("onSystemWillSleep");
    if (pendingSleepAck_)
        drainSleepAck_onQueue();
    pendingSleepAck_ = std::move(ack);
    cancelResumeTimer_onQueue();
    cancelSleepAckWatchdogTimer_onQueue();

    // `wePaused_` is left as it was. If a second sleep comes 1 s after a wake, the 3 s resume is
    // cancelled and the core is still paused by the coordinator, so the next wake schedules the
    // resume again.
    if (coreIsPaused_) {
        // Already paused (by the user, say): nothing for the coordinator to pause or later resume.
        drainSleepAck_onQueue();
        return;
    }
    wePaused_ = true;
    if (auto core = core_.lock())
        core->pause("system sleep");
    // Without a live client no pause report will come, and this timer bounds the wait.
    sleepAckWatchdogTimer_ = afterOnQueue(kSleepAckWatchdog, &PowerEventCoordinator::onSleepAckWatchdogTimerFired_onQueue);
}

void PowerEventCoordinator::onCoreStatePaused_onQueue(bool paused)
{
    providerLog().log("onCoreState paused=%{public}d", paused ? 1 : 0);
    coreIsPaused_ = paused;
    if (paused) {
        if (pendingSleepAck_) {
            cancelSleepAckWatchdogTimer_onQueue();
            drainSleepAck_onQueue();
        }
        return;
    }
    // Someone else resumed the core, so a later wake must not resume it again.
    if (wePaused_) {
        wePaused_ = false;
        cancelResumeTimer_onQueue();
        providerLog().log("external RESUME during sleep-cycle — coordinator returned to idle");
    }
}

void PowerEventCoordinator::onSleepAckWatchdogTimerFired_onQueue()
{
    sleepAckWatchdogTimer_.reset();
    if (!pendingSleepAck_)
        return;
    providerLog().log("sleep ack watchdog fired — Core did not confirm PAUSE within %{public}lld s, force-draining ack",
                      static_cast<long long>(kSleepAckWatchdog.count()));
    drainSleepAck_onQueue();
}

void PowerEventCoordinator::onSystemDidWake_onQueue()
{
    providerLog().log("onSystemDidWake");
    cancelResumeTimer_onQueue();
    // A wake can overtake the pause report: with sleep at 0 s and wake at 1 s, the acknowledgement
    // goes at 1 s and the resume at 4 s.
    if (pendingSleepAck_) {
        cancelSleepAckWatchdogTimer_onQueue();
        drainSleepAck_onQueue();
    }
    if (!wePaused_) {
        providerLog().log("wake: not we_paused — no resume");
        return;
    }
    resumeTimer_ = afterOnQueue(kResumeDelay, &PowerEventCoordinator::onResumeTimerFired_onQueue);
}

void PowerEventCoordinator::onResumeTimerFired_onQueue()
{
    resumeTimer_.reset();
    tryResume_onQueue();
}

void PowerEventCoordinator::tryResume_onQueue()
{
    if (!wePaused_)
        return;
    providerLog().log("tryResume: resume()");
    // Cleared before `resume()`, so the core's own report of this resume is not taken for an
    // external one.
    wePaused_ = false;
    resumeFromSleepPending_.store(true);
    if (auto core = core_.lock())
        core->resume();
}

void PowerEventCoordinator::cancelResumeTimer_onQueue()
{
    if (resumeTimer_) {
        resumeTimer_->cancel();
        resumeTimer_.reset();
    }
}

void PowerEventCoordinator::cancelSleepAckWatchdogTimer_onQueue()
{
    if (sleepAckWatchdogTimer_) {
        sleepAckWatchdogTimer_->cancel();
        sleepAckWatchdogTimer_.reset();
    }
}

void PowerEventCoordinator::drainSleepAck_onQueue()
{
    // The member is emptied before the call, so a second drain finds nothing to call twice.
    auto ack = std::exchange(pendingSleepAck_, nullptr);
    if (ack)
        ack();
}

void PowerEventCoordinator::stop_onQueue()
{
    cancelResumeTimer_onQueue();
    cancelSleepAckWatchdogTimer_onQueue();
    drainSleepAck_onQueue();
    wePaused_ = false;
    coreIsPaused_ = false;
    resumeFromSleepPending_.store(false);
    core_.reset();
    stopped_ = true;
}
