#include <openssl/rand.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>
#include <utility>

#include "core/corvane/openssl/ssl/ssl_config.hpp"

namespace corvane {
namespace {

using Config = OpenSSLContext::Config;

// The crypto library keeps per-thread state for each library context a thread draws random bytes from.
bool draw(OSSL_LIB_CTX* ctx)
{
    unsigned char bytes[16];
    return RAND_bytes_ex(ctx, bytes, sizeof bytes, 0) == 1;
}

// Each case runs in a freshly started copy of this program and ends it through exit(), so that
// whatever the process does as it exits runs there: a crash or a sanitizer report fails the case.

// The test's thread and a worker draw from a configuration's context; its last holder goes on a third
// thread; then the worker ends, then the process.
TEST(LibContextExit, ContextUsedOnSeveralThreadsAndDroppedOnAnotherLeavesACleanExit)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Config::Ptr config(new Config());
            config->ensure_lib_context();
            OSSL_LIB_CTX* ctx = config->lib_ctx_raw();
            const bool drawn_here = draw(ctx);

            std::promise<bool> drawn_there;
            std::promise<void> dropped;
            std::thread worker([&, go = dropped.get_future()] {
                drawn_there.set_value(draw(ctx));
                go.wait();
            });
            const bool worker_drew = drawn_there.get_future().get();
            std::thread([c = std::move(config)]() mutable { c.reset(); }).join();
            dropped.set_value();
            worker.join();
            std::exit(drawn_here && worker_drew ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

// Threads that are still drawing from a kept context, and from the default one, while the process
// exits: the library is never torn down under them, and what they hold is not reported as leaked.
TEST(LibContextExit, ThreadsStillUsingTheLibraryWhileTheProcessExitsLeaveACleanExit)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Config::Ptr config(new Config());
            config->ensure_lib_context();
            OSSL_LIB_CTX* ctx = config->lib_ctx_raw();
            std::promise<void> drawing;
            std::thread([ctx, &drawing] {
                draw(ctx);
                drawing.set_value();
                for (;;) {
                    draw(ctx);
                    draw(nullptr);
                }
            }).detach();
            drawing.get_future().wait();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvane
