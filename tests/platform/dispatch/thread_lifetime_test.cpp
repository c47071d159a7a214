#include <openssl/err.h>
#include <openssl/rand.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <vector>

#include "platform/dispatch/queue.hpp"

namespace platform::dispatch {
namespace {

// Opened as the process starts to exit.
std::promise<void>& exitStarted()
{
    static auto* const started = new std::promise<void>;
    return *started;
}

// Uses the crypto library the way the product's threads do: an error queue and random bytes.
void useCryptoLibrary()
{
    unsigned char bytes[16];
    ERR_raise(ERR_LIB_USER, 1);
    RAND_bytes(bytes, sizeof bytes);
    ERR_clear_error();
}

// Threads that end while the process exits, and threads that are still using the crypto library when
// it is gone: every kind the platform starts. Runs in a fresh copy of this program so that the exit is
// real; a crash, a use of a freed library or a LeakSanitizer report fails it.
TEST(ThreadLifetime, ThreadsEndingOrStillRunningWhileTheProcessExitsLeaveACleanExit)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit([] { exitStarted().set_value(); });
            const std::shared_future<void> started = exitStarted().get_future().share();
            // Released queues whose threads still hold library state and end only once the exit
            // has begun.
            for (int i = 0; i < 8; ++i) {
                auto queue = Queue::createSerial("test.ending");
                queue->async([started] {
                    ERR_raise(ERR_LIB_USER, 1);
                    started.wait();
                    useCryptoLibrary();
                });
                for (int j = 0; j < 100; ++j)
                    queue->async([] { ERR_raise(ERR_LIB_USER, 2); });
            }
            // Queues still held, and pool threads, that keep using the library until the process is
            // gone.
            static auto* const held = new std::vector<std::shared_ptr<Queue>>;
            std::promise<void> running;
            auto spin = [] {
                for (;;)
                    useCryptoLibrary();
            };
            for (int i = 0; i < 4; ++i) {
                held->push_back(Queue::createSerial("test.held"));
                held->back()->async(spin);
                globalQueue()->async(spin);
            }
            globalQueue()->async([&running] { running.set_value(); });
            running.get_future().wait();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform::dispatch
