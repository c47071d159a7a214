#include <openssl/crypto.h>
#include <openssl/err.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>

#include "platform/dispatch/queue.hpp"

namespace platform::dispatch {
namespace {

// Opened as the process starts to exit, before the crypto library's exit clean-up.
std::promise<void>& exitStarted()
{
    static auto* const started = new std::promise<void>;
    return *started;
}

// Released queues whose threads are still running their last blocks as the process exits: each
// thread holds crypto-library state (an error queue), which must be freed, not leaked, although the
// thread ends only while the process exits. Runs in a fresh copy of this program so that the exit is
// real; LeakSanitizer or a crash fails it.
TEST(EndingThreads, QueueThreadsEndingDuringExitFreeTheirCryptoState)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // The library registers its exit clean-up as it initialises, so this handler runs before it.
            OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
            std::atexit([] { exitStarted().set_value(); });
            const std::shared_future<void> started = exitStarted().get_future().share();
            for (int i = 0; i < 8; ++i) {
                auto queue = Queue::createSerial("test.ending");
                queue->async([started] {
                    ERR_raise(ERR_LIB_USER, 1);
                    started.wait();
                    ERR_clear_error();
                });
                // More work left: the thread ends well after the exit has started.
                for (int j = 0; j < 1000; ++j)
                    queue->async([] { ERR_raise(ERR_LIB_USER, 2); });
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform::dispatch
