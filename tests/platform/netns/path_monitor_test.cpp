// The path monitor over rtnetlink, in the test's own network namespace: satisfied while a default
// route exists.

#include "platform/net/path_monitor.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

#include "tests/platform/support/own_namespace.hpp"
#include "tests/platform/support/run_command.hpp"

namespace platform::net {
namespace {

// Gathers statuses on the monitor's queue for the test thread to wait on. Nothing is removed, so a
// report's number stays its place in order of arrival.
class Reports {
public:
    void add(PathStatus s)
    {
        std::lock_guard lock(mutex_);
        seen_.push_back(s);
        cv_.notify_all();
    }
    // Waits for report number `n` (from 1); invalid when none comes within 10 s.
    PathStatus wait(std::size_t n)
    {
        std::unique_lock lock(mutex_);
        // The predicate is tested before sleeping, so a report that came before the call counts:
        // wait(2) needs two entries and returns seen_[1].
        if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.size() >= n; }))
            return PathStatus::invalid;
        return seen_[n - 1];
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<PathStatus> seen_;
};

void ip(const std::string& commands)
{
    ASSERT_EQ(test::runCommand({"ip", "-batch", "-"}, commands).status, 0) << commands;
}

TEST(PathMonitorTest, ReportsAtStartAndFollowsTheDefaultRoute)
{
    if (const auto why = test::cannotChangeNetwork())
        GTEST_SKIP() << *why;
    ip("link add crvn-pm-a type veth peer name crvn-pm-b\naddr add 192.0.2.2/24 dev crvn-pm-a\n"
       "link set crvn-pm-a up\nlink set crvn-pm-b up\n");

    // Declared before the monitor, whose handler refers to it, and so destroyed after it.
    Reports reports;
    auto queue = dispatch::Queue::createSerial("test.path");
    PathMonitor monitor;
    monitor.setQueue(queue);
    monitor.setUpdateHandler([&](const Path& p) {
        EXPECT_TRUE(queue->isCurrent());
        reports.add(p.status);
    });
    monitor.start();
    EXPECT_EQ(reports.wait(1), PathStatus::unsatisfied);
    ip("route add default via 192.0.2.1 dev crvn-pm-a\n");
    EXPECT_EQ(reports.wait(2), PathStatus::satisfied);
    ip("route del default via 192.0.2.1 dev crvn-pm-a\n");
    EXPECT_EQ(reports.wait(3), PathStatus::unsatisfied);
    monitor.cancel();
    // Deleting one end of the pair removes its peer and this default route too.
    ip("route add default via 192.0.2.1 dev crvn-pm-a\nlink del crvn-pm-a\n");
}

}  // namespace
}  // namespace platform::net
