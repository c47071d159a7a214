/*
 * Tests timers, delayed blocks and semaphore waits against a clock that moves only when a test
 * advances it. A Sandbox puts that clock in place for its lifetime; work is scheduled on serial
 * queues or the main queue, advance() runs what falls due, and settle() waits for work still going
 * on. Most timing checks collect marks in a Stopwatch and compare them exactly. The last test has
 * no Sandbox and runs on real time.
 */
#include "platform/testing/manual_clock.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "platform/dispatch/semaphore.hpp"
#include "platform/dispatch/timer.hpp"
#include "platform/testing/sandbox.hpp"

namespace platform::testing {
namespace {

using dispatch::after;
using dispatch::Duration;
using dispatch::mainQueue;
using dispatch::Queue;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Seconds since the sandbox started, as read by the code under test.
class Stopwatch {
public:
    // Marks count from here, so the stopwatch has to be made before the clock is first advanced.
    explicit Stopwatch(ManualClock& clock) : clock_(clock), start_(clock.now()) {}
    void mark()
    {
        // Blocks mark from queue threads while the test thread reads, so both sides take the lock.
        std::lock_guard lock(mutex_);
        marks_.push_back(std::chrono::duration<double>(clock_.now() - start_).count());
    }
    std::vector<double> marks() const
    {
        std::lock_guard lock(mutex_);
        return marks_;
    }

private:
    ManualClock& clock_;
    dispatch::Time start_;
    mutable std::mutex mutex_;
    std::vector<double> marks_;
};

TEST(ManualClock, FiresEveryDeadlineInOrderWithinOneAdvance)
{
    Sandbox sandbox;
    Stopwatch watch(sandbox.clock());
    auto queue = Queue::createSerial("test.timer");
    // Due at 1, 2, 3, 4 and 5 s; the 100 ms of leeway must not move a mark.
    dispatch::Timer repeating(queue, dispatch::time(seconds(1)), Duration(seconds(1)), milliseconds(100),
                              [&] { watch.mark(); });
    // Runs at 2.5 s and schedules from there, so the inner block is due at 3.5 s. It would miss
    // this advance if its delay counted from the advance's end.
    after(milliseconds(2500), mainQueue(), [&] {
        watch.mark();
        after(seconds(1), queue, [&] { watch.mark(); });
    });

    // A deadline that equals the end of the advance still fires, hence the mark at 5. The expected
    // values are exact in binary, so comparing doubles is sound.
    sandbox.clock().advance(seconds(5));
    EXPECT_EQ(watch.marks(), (std::vector<double>{1, 2, 2.5, 3, 3.5, 4, 5}));
}

TEST(ManualClock, ParkedWaitLetsTheClockMoveAndEndsExactlyAtItsDeadline)
{
    Sandbox sandbox;
    Stopwatch watch(sandbox.clock());
    auto queue = Queue::createSerial("test.park");
    auto never = std::make_shared<dispatch::Semaphore>();
    auto soon = std::make_shared<dispatch::Semaphore>();
    // Both results start as the opposite of what is expected, so each must have been set by its
    // wait.
    bool neverResult = true;
    bool soonResult = false;
    // Starts at 1 s. The first wait times out at 1 + 10 = 11 s; the second could last until 21 s
    // but is signalled at 13 s.
    after(seconds(1), queue, [&] {
        neverResult = never->wait(dispatch::time(seconds(10)));
        watch.mark();
        soonResult = soon->wait(dispatch::time(seconds(10)));
        watch.mark();
    });
    after(seconds(13), mainQueue(), [&] { soon->signal(); });

    // Stops at 20 s, before the second wait's deadline, so only the signal can have ended it.
    sandbox.clock().advance(seconds(20));
    sandbox.clock().settle();
    EXPECT_FALSE(neverResult);
    EXPECT_TRUE(soonResult);
    EXPECT_EQ(watch.marks(), (std::vector<double>{11, 13}));
}

TEST(ManualClock, CancelledWorkNeverRuns)
{
    Sandbox sandbox;
    auto queue = Queue::createSerial("test.cancel");
    int oneShotRuns = 0;
    int repeatRuns = 0;
    auto oneShot = after(seconds(1), queue, [&] { ++oneShotRuns; });
    oneShot->cancel();
    // Declared before it is filled because the handler cancels the timer through this pointer,
    // from within its own third run.
    std::unique_ptr<dispatch::Timer> repeating;
    repeating = std::make_unique<dispatch::Timer>(queue, dispatch::time(seconds(1)), Duration(seconds(1)), Duration(0),
                                                  [&] {
                                                      if (++repeatRuns == 3)
                                                          repeating->cancel();
                                                  });
    // A run that was due but has not started when the cancel returns does not start.
    auto gate = std::make_shared<dispatch::Semaphore>();
    int blockedRuns = 0;
    // Occupies the serial queue, so the block due at 500 ms comes due during the advance but
    // cannot start.
    queue->async([gate] { gate->wait(); });
    auto blocked = after(milliseconds(500), queue, [&] { ++blockedRuns; });
    sandbox.clock().advance(milliseconds(600));
    blocked->cancel();
    // Opens the queue only after the cancel has returned; settle then gives the cancelled block
    // its chance to run by mistake.
    gate->signal();
    sandbox.clock().settle();

    // Time enough for about ten repeats, so a count of 3 shows that the cancel held.
    sandbox.clock().advance(seconds(10));
    sandbox.clock().settle();
    EXPECT_EQ(oneShotRuns, 0);
    EXPECT_EQ(repeatRuns, 3);
    EXPECT_EQ(blockedRuns, 0);
    EXPECT_TRUE(oneShot->isCancelled());
}

TEST(ManualClock, WorkAlreadyDueRunsAtOnceAndJoinsTheAdvance)
{
    Sandbox sandbox;
    Stopwatch watch(sandbox.clock());
    auto queue = Queue::createSerial("test.due");
    after(Duration(0), queue, [&] { watch.mark(); });
    sandbox.clock().settle();
    after(seconds(1), queue, [&] {
        // The deadline lies 5 s in the past, yet the block runs at the current time: the mark is
        // 1, not -4.
        after(dispatch::time(seconds(-5)), mainQueue(), [&] { watch.mark(); });
    });
    sandbox.clock().advance(seconds(1));
    // No settle: the advance waited for the work its event set off.
    EXPECT_EQ(watch.marks(), (std::vector<double>{0, 1}));
}

TEST(ManualClock, CalendarTimeStartsAt2025AndFollowsTheClock)
{
    Sandbox sandbox;
    EXPECT_EQ(dispatch::wallNow(), ManualClock::kStart);
    EXPECT_EQ(std::chrono::system_clock::to_time_t(ManualClock::kStart), 1735689600);
    const auto start = dispatch::now();
    // Both the monotonic and the calendar reading must move by the same 1.5 s.
    sandbox.clock().advance(milliseconds(1500));
    EXPECT_EQ(dispatch::now() - start, milliseconds(1500));
    EXPECT_EQ(dispatch::wallNow() - ManualClock::kStart, milliseconds(1500));
}

TEST(ManualClock, SettleWaitsForChainsOfWork)
{
    Sandbox sandbox;
    auto a = Queue::createSerial("test.settle.a");
    auto b = Queue::createSerial("test.settle.b");
    std::atomic<int> hops{0};
    // Each run posts the next to the other queue: the first, with hops at 1, goes to b, the second
    // back to a, until the hundredth posts nothing. At times one queue is idle while the other
    // works, so settle has to watch both. The blocks refer to locals of this test, which must
    // outlive the chain.
    std::function<void()> hop = [&] {
        if (++hops < 100)
            (hops % 2 ? b : a)->async(hop);
    };
    a->async(hop);
    sandbox.clock().settle();
    EXPECT_EQ(hops, 100);
}

TEST(SystemClock, TimersAndWaitsUseRealTime)
{
    auto queue = Queue::createSerial("test.system");
    auto ran = std::make_shared<dispatch::Semaphore>();
    after(milliseconds(5), queue, [ran] { ran->signal(); });
    // The 30 s are only an upper limit; the wait ends as soon as the block signals.
    EXPECT_TRUE(ran->wait(dispatch::time(seconds(30))));
    dispatch::Semaphore empty;
    const auto start = dispatch::now();
    EXPECT_FALSE(empty.wait(dispatch::time(milliseconds(5))));
    // Only a lower bound is checked, since a busy machine may wake the thread late.
    EXPECT_GE(dispatch::now() - start, milliseconds(5));
}

}  // namespace
}  // namespace platform::testing
