#pragma once
// What a serial queue's thread shares with every other serial queue, whatever else it waits for (the
// dispatch queues wait for blocks only; an XPC connection's queue also watches its socket): the blocks
// waiting to run, whether the queue counts as busy to the manual clock, and running one block.

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/activity.hpp"

namespace platform::dispatch::detail {

struct Block {
    std::function<void()> work;
    std::shared_ptr<Activity> activity;
};

// The blocks of one serial queue and its busy count. Busy: a thread runs the queue and it either runs
// an unparked block or has one waiting. Not locked itself: its owner calls it under the queue's lock.
class SerialBacklog {
public:
    // `attached`: a thread runs (or is being started for) the queue, so its blocks count at once.
    explicit SerialBacklog(bool attached) : attached_(attached) {}

    void push(Block block);
    bool empty() const { return items_.empty(); }
    // The first block; the queue counts as running until `setRunning(false)`.
    Block pop();
    // Running work that is not a queued block (an XPC queue delivering what its socket brought).
    void setRunning(bool running);
    void setAttached(bool attached);
    // Takes every waiting block out; they no longer keep the manual clock waiting. The caller destroys
    // them outside its lock (what they hold may call back into the queue).
    std::deque<Block> takeAll();

    // The queue's ParkHook, forwarded under the queue's lock.
    void park();
    void unpark();

private:
    void updateBusy();

    std::deque<Block> items_;
    bool attached_;
    bool running_ = false;
    bool parked_ = false;
    bool countedBusy_ = false;
};

// Runs `block` on the calling thread as a block of the queue identified by `queue` (labelled `label`,
// parking through `hook`): `currentQueue()` is `queue` meanwhile. A block that throws aborts the process
// with the label and the exception's text.
void runQueued(const void* queue, const std::string& label, ParkHook* hook, Block& block);
// Identifies the queue whose block the calling thread runs, or null.
const void* currentQueue();

// Ends the process with `message` on stderr: a programming error in the use of a queue.
[[noreturn]] void abortWith(const std::string& message);

}  // namespace platform::dispatch::detail
