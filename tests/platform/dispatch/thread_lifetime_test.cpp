#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <latch>
#include <memory>
#include <vector>

#include "platform/dispatch/queue.hpp"

namespace platform::dispatch {
namespace {

// A static object that initialises the crypto library the ordinary way, as any program's may: the
// platform's own initialisation must come first, or the library would tear itself down as the
// process exits, under the threads below.
const bool initialisedByAStaticObject = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1;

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
            // Every thread is running before the exit begins. A thread still starting when the leak
            // checker looks has a stack the checker does not know yet, and what the sanitizer's own
            // start-up holds there would be reported as lost.
            static auto* const running = new std::latch(16);
            // Released queues whose threads still hold library state and end only once the exit
            // has begun.
            for (int i = 0; i < 8; ++i) {
                auto queue = Queue::createSerial("test.ending");
                queue->async([started] {
                    ERR_raise(ERR_LIB_USER, 1);
                    running->count_down();
                    started.wait();
                    useCryptoLibrary();
                });
                for (int j = 0; j < 100; ++j)
                    queue->async([] { ERR_raise(ERR_LIB_USER, 2); });
            }
            // Queues still held, and pool threads, that keep using the library until the process is
            // gone.
            static auto* const held = new std::vector<std::shared_ptr<Queue>>;
            auto spin = [] {
                running->count_down();
                for (;;)
                    useCryptoLibrary();
            };
            for (int i = 0; i < 4; ++i) {
                held->push_back(Queue::createSerial("test.held"));
                held->back()->async(spin);
                globalQueue()->async(spin);
            }
            running->wait();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A queue thread that ends has freed its library state before the process clears the thread's
// thread-specific keys, so no key order can lose it. A thread-local object's destructor runs after the
// thread's body and before those keys are cleared: by then the error the block left must be gone.
TEST(ThreadLifetime, AnEndingQueueThreadFreesItsCryptoStateBeforeItsKeysAreCleared)
{
    struct Observer {
        std::promise<unsigned long>* seen = nullptr;
        ~Observer()
        {
            if (seen != nullptr)
                seen->set_value(ERR_peek_error());
        }
    };
    auto seen = std::make_shared<std::promise<unsigned long>>();
    auto queue = Queue::createSerial("test.release");
    queue->async([seen] {
        thread_local Observer observer;
        observer.seen = seen.get();
        useCryptoLibrary();
        ERR_raise(ERR_LIB_USER, 3);
    });
    auto left = seen->get_future();
    queue.reset();
    EXPECT_EQ(left.get(), 0UL);
}

}  // namespace
}  // namespace platform::dispatch
