#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <future>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/foundation/boot_session.hpp"
#include "platform/foundation/thread_cpu.hpp"

namespace platform::foundation {
namespace {

TEST(BootSession, IsTheKernelsBootId)
{
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    ASSERT_TRUE(std::getline(in, id));
    EXPECT_EQ(bootSessionUUID(), id);
    EXPECT_EQ(id.size(), 36u);
}

// utime + stime of a thread from /proc, in microseconds.
std::chrono::microseconds procTimes(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string skip;
    for (int field = 3; field < 14; ++field)
        fields >> skip;
    unsigned long long utime = 0, stime = 0;
    fields >> utime >> stime;
    const long tick = ::sysconf(_SC_CLK_TCK);
    return std::chrono::microseconds((utime + stime) * 1'000'000 / tick);
}

TEST(ThreadCpu, AgreesWithProcWithinATickAndAnswersNothingOnceTheThreadIsGone)
{
    std::atomic<bool> stop{false};
    std::promise<ThreadCpu> taken;
    std::thread busy([&] {
        taken.set_value(ThreadCpu::current());
        while (!stop.load(std::memory_order_relaxed)) {
        }
    });
    const ThreadCpu cpu = taken.get_future().get();
    const std::chrono::microseconds tick(1'000'000 / ::sysconf(_SC_CLK_TCK));
    // Let the thread gather a few ticks; the comparison does not depend on how many.
    while (procTimes(cpu.threadId()) < 5 * tick) {
    }
    const auto before = procTimes(cpu.threadId());
    const auto ours = cpu.usage();
    const auto after = procTimes(cpu.threadId());
    stop = true;
    busy.join();

    // /proc splits the thread's run time into user and system time and rounds each down to whole
    // ticks, so its sum may lag by up to a tick per field.
    ASSERT_TRUE(ours);
    EXPECT_GE(*ours, before);
    EXPECT_LE(*ours, after + 2 * tick);
    EXPECT_FALSE(cpu.usage());
}

}  // namespace
}  // namespace platform::foundation
