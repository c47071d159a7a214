/*
 * Runs serial, global and main queues on real threads and checks block order, synchronous calls,
 * pool growth, queue lifetime and which thread a block lands on. Blocks write into locals of the
 * test, and the test thread reads those only after a sync or a semaphore wait has put the writes
 * behind it. Semaphores that a block may still be using as a test returns are held by shared
 * pointer.
 */
#include "platform/dispatch/queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dispatch/semaphore.hpp"
#include "platform/testing/sandbox.hpp"

namespace platform::dispatch {
namespace {

// Real time: these tests run on the system clock, and a hang must fail rather than block.
Time realDeadline()
{
    // Each call makes a new deadline, so a loop of waits allows up to 30 seconds per wait rather
    // than 30 in total.
    return time(std::chrono::seconds(30));
}

TEST(Queue, KeepsEachProducersOrder)
{
    auto queue = Queue::createSerial("test.fifo");
    std::vector<std::pair<int, int>> seen;  // touched only on the queue
    constexpr int kProducers = 4;
    constexpr int kBlocks = 1000;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < kBlocks; ++i)
                queue->async([&seen, p, i] { seen.emplace_back(p, i); });
        });
    for (auto& t : producers)
        t.join();
    // With the producers joined, all 4000 blocks are already queued. On a serial queue this empty
    // block runs after them, so seen is complete and no longer written once sync returns.
    queue->sync([] {});

    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kProducers * kBlocks));
    // Producers may interleave freely, so only the order within each one is checked. Starting at
    // -1 makes 0 the first number expected; a lost, repeated or swapped block breaks the step, as
    // 0 followed by 2 fails against 0 + 1.
    std::vector<int> last(kProducers, -1);
    for (const auto& [p, i] : seen) {
        ASSERT_EQ(i, last[p] + 1) << "producer " << p;
        last[p] = i;
    }
}

TEST(Queue, SyncRunsOnTheQueueAndPassesItsExceptionBack)
{
    auto queue = Queue::createSerial("test.sync");
    bool ranOnQueue = false;
    queue->sync([&] { ranOnQueue = queue->isCurrent(); });
    EXPECT_TRUE(ranOnQueue);
    EXPECT_FALSE(queue->isCurrent());
    EXPECT_THROW(queue->sync([] { throw std::runtime_error("inside"); }), std::runtime_error);
    // The queue goes on after a failed sync.
    int value = 0;
    queue->sync([&] { value = 7; });
    EXPECT_EQ(value, 7);
}

TEST(QueueDeathTest, SyncOntoItsOwnQueueAbortsNamingTheLabel)
{
    // The threadsafe style starts the test binary afresh for the dying child, instead of forking a
    // process in which earlier tests may have left threads running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto queue = Queue::createSerial("test.self-sync");
            queue->sync([&] { queue->sync([] {}); });
        },
        "sync onto the queue it runs on, \"test.self-sync\"");
}

TEST(Queue, PoolGrowsWhileItsBlocksWaitForEachOther)
{
    constexpr int kBlocks = 60;
    // No block gets past the latch until all 60 have arrived, so the pool must have 60 of them
    // running at once. With fewer threads none would signal, and the first wait below would time
    // out.
    std::latch allArrived(kBlocks);
    auto done = std::make_shared<Semaphore>();
    for (int i = 0; i < kBlocks; ++i)
        globalQueue()->async([&allArrived, done] {
            allArrived.arrive_and_wait();
            done->signal();
        });
    for (int i = 0; i < kBlocks; ++i)
        ASSERT_TRUE(done->wait(realDeadline())) << "only " << i << " blocks finished";
}

TEST(Queue, BlocksQueuedBeforeTheLastReferenceGoesStillRun)
{
    auto gate = std::make_shared<Semaphore>();
    auto ran = std::make_shared<Semaphore>();
    {
        auto queue = Queue::createSerial("test.release");
        // Holds the queue's first block at the gate, so the second is still waiting when the scope
        // drops the test's reference. The gate opens only after that.
        queue->async([gate] { gate->wait(realDeadline()); });
        queue->async([ran] { ran->signal(); });
    }
    gate->signal();
    EXPECT_TRUE(ran->wait(realDeadline()));
}

TEST(Queue, MainQueueRunsOnTheSandboxThread)
{
    testing::Sandbox sandbox;
    EXPECT_FALSE(mainQueue()->isCurrent());
    bool current = false;
    std::thread::id thread;
    mainQueue()->sync([&] {
        current = mainQueue()->isCurrent();
        thread = std::this_thread::get_id();
    });
    EXPECT_TRUE(current);
    EXPECT_NE(thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace platform::dispatch
