#pragma once
// Delivers a POSIX signal as a block on a queue, between the queue's other blocks. The source installs
// its own handler for the signal: Linux discards a signal whose disposition is "ignore" before anyone
// can see it, so a program that ignores SIGTERM and watches it with a source still gets it here.
// Dropping or cancelling the source stops the deliveries; the signal's disposition then goes back to
// the default once no source watches it.

#include <functional>
#include <memory>

#include "platform/dispatch/queue.hpp"

namespace platform::dispatch {

class SignalSource {
public:
    SignalSource(int signalNumber, std::shared_ptr<Queue> queue, std::function<void()> handler);
    ~SignalSource();
    SignalSource(const SignalSource&) = delete;
    SignalSource& operator=(const SignalSource&) = delete;

    void cancel();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace platform::dispatch
