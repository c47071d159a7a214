#include "platform/foundation/thread_cpu.hpp"

#include <pthread.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace platform::foundation {

namespace {

// Field 22 of /proc/self/task/<tid>/stat, the thread's start time; 0 when it cannot be read. The
// second field (the command) may hold blanks and parentheses, so counting starts after its last ')'.
unsigned long long startTimeOf(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat))
        return 0;
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    // After the command come field 3 (state) onwards; the start time is field 22.
    for (int index = 3; index < 22; ++index)
        if (!(fields >> field))
            return 0;
    unsigned long long start = 0;
    return fields >> start ? start : 0;
}

}  // namespace

ThreadCpu ThreadCpu::current()
{
    const pid_t tid = ::gettid();
    clockid_t clock{};
    if (::pthread_getcpuclockid(::pthread_self(), &clock) != 0)
        return ThreadCpu(tid, clock, 0);  // never readable
    return ThreadCpu(tid, clock, startTimeOf(tid));
}

std::optional<std::chrono::microseconds> ThreadCpu::usage() const
{
    if (startTime_ == 0 || startTimeOf(tid_) != startTime_)
        return std::nullopt;
    timespec ts{};
    if (::clock_gettime(clock_, &ts) != 0)
        return std::nullopt;
    return std::chrono::seconds(ts.tv_sec) + std::chrono::microseconds(ts.tv_nsec / 1000);
}

}  // namespace platform::foundation
