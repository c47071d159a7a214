#pragma once
// The CPU time one thread has used, read from any thread. Taken on the thread to measure; once that
// thread has ended, readings answer nothing (also when the kernel has since given its id to another
// thread).

#include <chrono>
#include <optional>
#include <sys/types.h>
#include <time.h>

namespace platform::foundation {

class ThreadCpu {
public:
    // The calling thread.
    static ThreadCpu current();

    // User plus system time of the thread; nullopt once it is gone.
    std::optional<std::chrono::microseconds> usage() const;

    pid_t threadId() const { return tid_; }

private:
    ThreadCpu(pid_t tid, clockid_t clock, unsigned long long startTime)
        : tid_(tid), clock_(clock), startTime_(startTime)
    {
    }

    pid_t tid_;
    clockid_t clock_;
    unsigned long long startTime_;  // in clock ticks since boot; tells a reused id apart
};

}  // namespace platform::foundation
