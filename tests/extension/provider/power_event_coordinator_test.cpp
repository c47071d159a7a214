// The power-event coordinator on the sandbox's manual clock, with a core stand-in that records pause
// and resume: the sleep/wake cycle and its acknowledgement, an already paused core, a wake before the
// pause report, an outside resume, repeated sleeps, the watchdog, and the lifetime cases (a client
// gone before the resume, a coordinator dropped or stopped with a sleep pending or queued).

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "extension/provider/power_event_coordinator.hpp"
#include "platform/testing/sandbox.hpp"

namespace {

using namespace std::chrono_literals;

class RecordingCore : public PausableCore {
public:
    void pause(const std::string& reason) override
    {
        std::unique_lock<std::mutex> g(mutex_);
        calls_.push_back("pause " + reason);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(g, [this] { return !holdPause_; });
    }
    void resume() override
    {
        std::lock_guard<std::mutex> g(mutex_);
        calls_.push_back("resume");
    }
    std::vector<std::string> calls() const
    {
        std::lock_guard<std::mutex> g(mutex_);
        return calls_;
    }

    // Makes the next pause block (on the coordinator's queue) until `releasePause`.
    void holdPause()
    {
        std::lock_guard<std::mutex> g(mutex_);
        holdPause_ = true;
    }
    void waitForPause()
    {
        std::unique_lock<std::mutex> g(mutex_);
        changed_.wait(g, [this] { return entered_; });
    }
    void releasePause()
    {
        std::lock_guard<std::mutex> g(mutex_);
        holdPause_ = false;
        changed_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> calls_;
    bool holdPause_ = false;
    bool entered_ = false;
};

// An acknowledgement block that counts its calls.
struct Ack {
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    PowerEventCoordinator::SleepAck block()
    {
        return [calls = calls] { ++*calls; };
    }
    int count() const { return calls->load(); }
};

class PowerEventCoordinatorTest : public ::testing::Test {
protected:
    ~PowerEventCoordinatorTest() override
    {
        coordinator.reset();
        sandbox.clock().settle();
    }

    // Lets queued notifications run first, so that their timers start at the present time.
    void advance(std::chrono::milliseconds d)
    {
        sandbox.clock().settle();
        sandbox.clock().advance(d);
        sandbox.clock().settle();
    }
    void settle() { sandbox.clock().settle(); }
    bool logged(const std::string& text) { return sandbox.log().contains(text); }

    platform::testing::Sandbox sandbox;
    std::shared_ptr<RecordingCore> core = std::make_shared<RecordingCore>();
    std::shared_ptr<PowerEventCoordinator> coordinator = PowerEventCoordinator::initWithCore(core);
};

TEST_F(PowerEventCoordinatorTest, SleepPausesAndWakeResumesThreeSecondsLater)
{
    coordinator->start();
    Ack ack;
    coordinator->onSystemWillSleepWithAck(ack.block());
    settle();
    EXPECT_EQ(core->calls(), std::vector<std::string>{"pause system sleep"});
    EXPECT_EQ(ack.count(), 0);

    advance(1s);
    coordinator->onCoreStatePaused(true);
    settle();
    EXPECT_EQ(ack.count(), 1);
    advance(5s);  // the watchdog was cancelled with the acknowledgement
    EXPECT_EQ(ack.count(), 1);
    EXPECT_FALSE(logged("sleep ack watchdog fired"));

    coordinator->onSystemDidWake();
    advance(2999ms);
    EXPECT_EQ(core->calls().size(), 1u);
    EXPECT_FALSE(coordinator->consumeResumeFromSleep());
    advance(1ms);
    EXPECT_EQ(core->calls(), (std::vector<std::string>{"pause system sleep", "resume"}));
    EXPECT_TRUE(logged("tryResume: resume()"));

    // The "CONNECTED" that follows the resume is the coordinator's; a later one is not.
    EXPECT_TRUE(coordinator->consumeResumeFromSleep());
    EXPECT_FALSE(coordinator->consumeResumeFromSleep());
    for (const char* line : {"PowerEventCoordinator start", "onSystemWillSleep", "onCoreState paused=1", "onSystemDidWake"})
        EXPECT_TRUE(logged(line)) << line;
}

TEST_F(PowerEventCoordinatorTest, SleepWhileTheCoreIsAlreadyPausedIsAcknowledgedAtOnceAndNeverResumed)
{
    coordinator->onCoreStatePaused(true);
    Ack ack;
    coordinator->onSystemWillSleepWithAck(ack.block());
    settle();
    EXPECT_EQ(ack.count(), 1);
    coordinator->onSystemDidWake();
    advance(10s);
    EXPECT_TRUE(core->calls().empty());
    EXPECT_TRUE(logged("wake: not we_paused — no resume"));
    EXPECT_FALSE(coordinator->consumeResumeFromSleep());
}

TEST_F(PowerEventCoordinatorTest, WakeBeforeThePauseReportAcknowledgesAndStillResumes)
{
    Ack ack;
    coordinator->onSystemWillSleepWithAck(ack.block());
    advance(1s);
    coordinator->onSystemDidWake();
    settle();
    EXPECT_EQ(ack.count(), 1);
    advance(1s);  // past the watchdog's deadline: it was cancelled
    EXPECT_EQ(ack.count(), 1);
    EXPECT_FALSE(logged("sleep ack watchdog fired"));
    advance(2s);
    EXPECT_EQ(core->calls(), (std::vector<std::string>{"pause system sleep", "resume"}));
}

TEST_F(PowerEventCoordinatorTest, AnOutsideResumeAfterWakeCancelsTheCoordinatorsResume)
{
    Ack ack;
    coordinator->onSystemWillSleepWithAck(ack.block());
    coordinator->onCoreStatePaused(true);
    coordinator->onSystemDidWake();
    advance(1s);
    coordinator->onCoreStatePaused(false);
    advance(10s);
    EXPECT_EQ(core->calls(), std::vector<std::string>{"pause system sleep"});
    EXPECT_TRUE(logged("external RESUME during sleep-cycle — coordinator returned to idle"));
    EXPECT_FALSE(coordinator->consumeResumeFromSleep());
}

TEST_F(PowerEventCoordinatorTest, ASecondSleepAcknowledgesTheFirstAndTheWatchdogTheSecond)
{
    Ack first, second;
    coordinator->onSystemWillSleepWithAck(first.block());
    advance(1s);
    coordinator->onSystemWillSleepWithAck(second.block());
    settle();
    EXPECT_EQ(first.count(), 1);
    EXPECT_EQ(second.count(), 0);
    advance(1999ms);  // the second sleep restarted the watchdog
    EXPECT_EQ(second.count(), 0);
    advance(1ms);
    EXPECT_EQ(second.count(), 1);
    EXPECT_TRUE(logged("sleep ack watchdog fired — Core did not confirm PAUSE within 2 s, force-draining ack"));
    EXPECT_EQ(first.count(), 1);
}

TEST_F(PowerEventCoordinatorTest, WithoutACoreTheWatchdogAcknowledgesAndWakeResumesNothing)
{
    coordinator->setCore({});
    Ack ack;
    coordinator->onSystemWillSleepWithAck(ack.block());
    advance(2s);
    EXPECT_EQ(ack.count(), 1);
    coordinator->onSystemDidWake();
    advance(3s);
    EXPECT_TRUE(core->calls().empty());
    // The flags still follow the cycle.
    EXPECT_TRUE(coordinator->consumeResumeFromSleep());
}

TEST_F(PowerEventCoordinatorTest, AClientGoneBeforeTheResumeIsNotTouched)
{
    Ack ack;
    coordinator->onSystemWillSleepWithAck(ack.block());
    coordinator->onCoreStatePaused(true);
    coordinator->onSystemDidWake();
    settle();
    std::weak_ptr<RecordingCore> weak = core;
    core.reset();
    EXPECT_TRUE(weak.expired());
    advance(3s);
    EXPECT_TRUE(logged("tryResume: resume()"));
    EXPECT_TRUE(coordinator->consumeResumeFromSleep());
}

TEST_F(PowerEventCoordinatorTest, StopAcknowledgesAPendingSleepAndLaterSleepsAtOnce)
{
    Ack ack;
    coordinator->onSystemWillSleepWithAck(ack.block());
    settle();
    coordinator->stop();
    EXPECT_EQ(ack.count(), 1);
    EXPECT_TRUE(logged("PowerEventCoordinator stop"));

    Ack later;
    coordinator->onSystemWillSleepWithAck(later.block());
    settle();
    EXPECT_EQ(later.count(), 1);
    coordinator->onSystemDidWake();
    advance(10s);
    EXPECT_EQ(core->calls(), std::vector<std::string>{"pause system sleep"});
    EXPECT_EQ(ack.count(), 1);
}

TEST_F(PowerEventCoordinatorTest, ADroppedCoordinatorAcknowledgesEverySleepOnce)
{
    // The first sleep holds the queue inside the core's pause, so that the second is still queued when
    // the coordinator is dropped.
    core->holdPause();
    Ack first, second;
    coordinator->onSystemWillSleepWithAck(first.block());
    core->waitForPause();
    coordinator->onSystemWillSleepWithAck(second.block());
    std::thread dropper([c = std::move(coordinator)]() mutable { c.reset(); });
    dropper.join();
    core->releasePause();
    settle();
    EXPECT_EQ(first.count(), 1);
    EXPECT_EQ(second.count(), 1);
    advance(10s);
    EXPECT_EQ(first.count(), 1);
    EXPECT_EQ(second.count(), 1);
    EXPECT_EQ(core->calls(), std::vector<std::string>{"pause system sleep"});
}

TEST_F(PowerEventCoordinatorTest, NotificationsFromManyThreadsCallEachAcknowledgementOnce)
{
    std::vector<Ack> acks(40);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                coordinator->onSystemWillSleepWithAck(acks[static_cast<std::size_t>(t * 10 + i)].block());
                coordinator->onCoreStatePaused(i % 2 == 0);
                coordinator->onSystemDidWake();
                coordinator->consumeResumeFromSleep();
            }
        });
    for (auto& t : threads)
        t.join();
    advance(10s);
    coordinator->stop();
    for (const auto& a : acks)
        EXPECT_EQ(a.count(), 1);
}

}  // namespace
