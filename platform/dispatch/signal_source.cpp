/*
 * Turns signals seen on the io loop into blocks on the target queue. The constructor posts
 * listen(), which re-arms itself after each signal until it sees an error or the cancelled flag.
 * cancel() sets that flag under the mutex at once, then posts the signal set's shutdown to the
 * loop.
 */
#include "platform/dispatch/signal_source.hpp"

#include <asio/post.hpp>
#include <asio/signal_set.hpp>

#include <mutex>

#include "platform/dispatch/io_context.hpp"

namespace platform::dispatch {

struct SignalSource::State : std::enable_shared_from_this<State> {
    State(int signalNumber, std::shared_ptr<Queue> q, std::function<void()> h)
        : signals(ioContext(), signalNumber), queue(std::move(q)), handler(std::move(h))
    {
    }

    // On the io loop.
    void listen()
    {
        // The pending wait holds a reference, so the state outlives a SignalSource dropped
        // meanwhile.
        signals.async_wait([self = shared_from_this()](const std::error_code& ec, int) {
            if (ec)
                return;
            if (self->isCancelled())
                return;
            self->queue->async([self] {
                // Checked again because cancel() may come while this block is queued. The lock is
                // released before the handler runs, so the handler may itself call cancel().
                if (!self->isCancelled())
                    self->handler();
            });
            self->listen();
        });
    }

    bool isCancelled()
    {
        std::lock_guard lock(mutex);
        return cancelled;
    }

    asio::signal_set signals;  // used on the io loop only, after construction
    const std::shared_ptr<Queue> queue;
    const std::function<void()> handler;
    std::mutex mutex;
    bool cancelled = false;
};

SignalSource::SignalSource(int signalNumber, std::shared_ptr<Queue> queue, std::function<void()> handler)
    : state_(std::make_shared<State>(signalNumber, std::move(queue), std::move(handler)))
{
    asio::post(ioContext(), [state = state_] { state->listen(); });
}

SignalSource::~SignalSource()
{
    cancel();
}

void SignalSource::cancel()
{
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled)
            return;
        state_->cancelled = true;
    }
    // Ending the wait makes its handler return on the error and drop its reference.
    asio::post(ioContext(), [state = state_] {
        std::error_code ignored;
        state->signals.clear(ignored);
        state->signals.cancel(ignored);
    });
}

}  // namespace platform::dispatch
