#include "platform/dispatch/io_context.hpp"

#include <pthread.h>

#include <asio/post.hpp>

#include <cstdio>
#include <exception>
#include <memory>
#include <thread>

#include "platform/dispatch/semaphore.hpp"

namespace platform::dispatch {

namespace {

void runForever(asio::io_context* context)
{
    ::pthread_setname_np(::pthread_self(), "platform.io");
    for (;;) {
        try {
            context->run();
            return;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "platform.io: a handler threw: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "platform.io: a handler threw a non-standard exception\n");
        }
    }
}

}  // namespace

asio::io_context& ioContext()
{
    struct Loop {
        asio::io_context context{1};
        asio::executor_work_guard<asio::io_context::executor_type> keepRunning{context.get_executor()};
    };
    // Never destroyed, and its thread never ends: handlers may still run while the process exits, and
    // the loop must outlive them (platform/dispatch/thread_lifetime.hpp).
    static Loop* const loop = [] {
        auto* l = new Loop;
        std::thread(runForever, &l->context).detach();
        return l;
    }();
    return loop->context;
}

bool drainIoContext(Time deadline)
{
    // The loop runs one handler at a time, in the order they were posted.
    const auto reached = std::make_shared<Semaphore>();
    asio::post(ioContext(), [reached] { reached->signal(); });
    return reached->wait(deadline);
}

}  // namespace platform::dispatch
