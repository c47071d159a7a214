#include "platform/dispatch/signal_source.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

#include "platform/dispatch/semaphore.hpp"

namespace platform::dispatch {
namespace {

TEST(SignalSource, DeliversAnIgnoredSignalOnItsQueue)
{
    // As the agent does: ignore the signal, then watch it with a source.
    std::signal(SIGTERM, SIG_IGN);
    auto queue = Queue::createSerial("test.signals");
    auto delivered = std::make_shared<Semaphore>();
    bool onQueue = false;
    SignalSource source(SIGTERM, queue, [&, delivered] {
        onQueue = queue->isCurrent();
        delivered->signal();
    });
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(delivered->wait(time(std::chrono::seconds(30))));
    queue->sync([] {});
    EXPECT_TRUE(onQueue);
    source.cancel();
}

}  // namespace
}  // namespace platform::dispatch
