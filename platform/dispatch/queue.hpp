#pragma once
// Dispatch queues: where the extension's and the agent's work runs.
//
// - A serial queue has a label and one thread of its own; it runs its blocks one at a time in the
//   order they were submitted (so per submitting thread the order holds).
// - The main queue is a serial queue without a thread of its own: `main()` hands it the calling thread
//   (the program's main thread) for good; in tests the sandbox runs it on a thread of its own.
// - The global queue runs blocks concurrently on a pool that grows while every worker is busy, up to
//   64 workers.
//
// A queue lives while anyone holds it or a block is queued on it: dropping the last reference lets
// the queued blocks run and then ends the thread. A block must not let an exception escape: the
// process is aborted with the queue's label and the exception's text.

#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/clock.hpp"

namespace platform::dispatch {

class Activity;

class Queue {
public:
    virtual ~Queue() = default;

    // A new serial queue; its thread is named after the label.
    static std::shared_ptr<Queue> createSerial(std::string label);

    const std::string& label() const { return label_; }

    // Queues `work` and returns at once.
    void async(std::function<void()> work);
    // Runs `work` on the queue and waits for it; an exception it throws is rethrown here. A sync onto
    // the queue the caller runs on would wait for itself: the process is aborted, naming the label.
    void sync(const std::function<void()>& work);
    // Waits until the work queued so far has run, at most until `deadline` (by the installed clock):
    // false when the deadline came first, the work going on. Not on the queue itself.
    bool waitForQueuedWork(Time deadline);
    // True while the calling thread runs a block of this queue.
    virtual bool isCurrent() const = 0;

    // Queues `work` as part of `activity` (may be null); used by timers.
    virtual void submit(std::function<void()> work, std::shared_ptr<Activity> activity) = 0;

protected:
    explicit Queue(std::string label) : label_(std::move(label)) {}

private:
    std::string label_;
};

// The main queue.
std::shared_ptr<Queue> mainQueue();
// The global (user-initiated) concurrent queue.
std::shared_ptr<Queue> globalQueue();

// Runs the main queue on the calling thread; never returns. Programs call it from main() once their
// set-up is done.
[[noreturn]] void main();

// Hands the main queue to the calling thread until `stopMainQueue()` is called from another thread;
// blocks still queued then stay queued. Used by the test sandbox.
void runMainQueueUntilStopped();
void stopMainQueue();
// Drops every block still queued on the main queue. Used by the test sandbox between tests.
void discardMainQueue();

}  // namespace platform::dispatch
