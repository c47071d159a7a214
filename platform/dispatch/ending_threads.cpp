#include "platform/dispatch/ending_threads.hpp"

#include <openssl/crypto.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform::dispatch::detail {

namespace {

// How long the exit waits for ending threads: what is left on a released queue normally ends at once;
// a block stuck on something the exiting process will never do must not hold the exit for ever.
constexpr std::chrono::seconds kExitWait{5};

struct EndingThreads {
    std::mutex mutex;
    std::condition_variable ended;
    long count = 0;
};

// Never destroyed: it is used while the process exits.
EndingThreads& endingThreads()
{
    static auto* const threads = new EndingThreads;
    return *threads;
}

void waitForEndingThreads()
{
    EndingThreads& threads = endingThreads();
    std::unique_lock lock(threads.mutex);
    threads.ended.wait_for(lock, kExitWait, [&] { return threads.count == 0; });
}

}  // namespace

void threadEnding()
{
    static std::once_flag registered;
    std::call_once(registered, [] { OPENSSL_atexit(waitForEndingThreads); });
    EndingThreads& threads = endingThreads();
    std::lock_guard lock(threads.mutex);
    ++threads.count;
}

void threadEnded()
{
    OPENSSL_thread_stop();
    EndingThreads& threads = endingThreads();
    std::lock_guard lock(threads.mutex);
    --threads.count;
    threads.ended.notify_all();
}

}  // namespace platform::dispatch::detail
