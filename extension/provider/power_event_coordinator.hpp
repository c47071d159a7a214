#pragma once
// Turns the system's sleep and wake notifications into a pause and a later resume of the core client.
// Before sleep it pauses the core ("system sleep") and acknowledges the sleep once the core reports the
// pause, or after 2 s at the latest; after wake it resumes the core 3 s later, but only when it was the
// coordinator that paused it. It also tells the event relay whether the next "CONNECTED" came from such
// a resume, so that no connected banner is shown for it.
//
// Threads: every notification may come from any thread and is queued onto the serial queue
// "corvane.power.events", where all state but the resume-from-sleep flag lives; `setCore` and `stop`
// run there synchronously (directly when already on it), so that the caller may drop the client or the
// coordinator right after they return. Every acknowledgement handed over is called exactly once, on
// that queue: by the core's pause report, the watchdog, the wake, a following sleep notification, the
// stop, or at once when the notification finds the coordinator gone or stopped.
//
// Objects are made by `initWithCore` (shared ownership); delayed work holds the coordinator weakly and
// does nothing once it is gone. Destruction stops it.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/queue.hpp"
#include "platform/dispatch/timer.hpp"

// What the coordinator asks of the core client. Both calls only post onto the client's event loop and
// return at once; they may be called from any thread.
class PausableCore {
public:
    virtual ~PausableCore() = default;
    virtual void pause(const std::string& reason) = 0;
    virtual void resume() = 0;
};

class PowerEventCoordinator : public std::enable_shared_from_this<PowerEventCoordinator> {
public:
    using SleepAck = std::function<void()>;

    static constexpr auto kSleepAckWatchdog = std::chrono::seconds(2);
    static constexpr auto kResumeDelay = std::chrono::seconds(3);

    // `core` may be empty (a coordinator made before any client exists). The coordinator never keeps
    // the client alive: once it is gone, pause and resume do nothing.
    static std::shared_ptr<PowerEventCoordinator> initWithCore(std::weak_ptr<PausableCore> core);
    ~PowerEventCoordinator();
    PowerEventCoordinator(const PowerEventCoordinator&) = delete;
    PowerEventCoordinator& operator=(const PowerEventCoordinator&) = delete;

    // Replaces the client (empty: none).
    void setCore(std::weak_ptr<PausableCore> core);
    void start();
    // Cancels both timers, acknowledges a pending sleep, clears every flag and forgets the client. A
    // sleep notified after the stop is acknowledged at once.
    void stop();

    void onSystemWillSleepWithAck(SleepAck ack);
    void onSystemDidWake();
    // The core's reported state: true for the "PAUSE" event, false for "RESUME".
    void onCoreStatePaused(bool paused);
    // Whether the core was resumed after a sleep since the last call; reads and clears the flag.
    bool consumeResumeFromSleep();

private:
    explicit PowerEventCoordinator(std::weak_ptr<PausableCore> core);

    // Runs `work` on the queue and waits for it (directly when already there).
    void runSynchronously(const std::function<void()>& work);

    void onSystemWillSleepWithAck_onQueue(SleepAck ack);
    void onSystemDidWake_onQueue();
    void onCoreStatePaused_onQueue(bool paused);
    void onResumeTimerFired_onQueue();
    void onSleepAckWatchdogTimerFired_onQueue();
    void tryResume_onQueue();
    void cancelResumeTimer_onQueue();
    void cancelSleepAckWatchdogTimer_onQueue();
    void drainSleepAck_onQueue();
    void stop_onQueue();
    // `method` of this coordinator, called on the queue after `delay` while the coordinator lives.
    std::shared_ptr<platform::dispatch::Cancelable> afterOnQueue(std::chrono::seconds delay,
                                                                 void (PowerEventCoordinator::*method)());

    // Queue-only state.
    std::weak_ptr<PausableCore> core_;
    const std::shared_ptr<platform::dispatch::Queue> queue_;
    SleepAck pendingSleepAck_;
    std::shared_ptr<platform::dispatch::Cancelable> resumeTimer_;
    std::shared_ptr<platform::dispatch::Cancelable> sleepAckWatchdogTimer_;
    bool wePaused_ = false;
    bool coreIsPaused_ = false;
    bool stopped_ = false;
    // Set on the queue, consumed from the main queue.
    std::atomic<bool> resumeFromSleepPending_{false};
};
