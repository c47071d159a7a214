#pragma once
// A connection's serial queue, which also watches the connection's socket. Internal to platform/xpc.
//
// One thread at a time runs the blocks submitted to it in order, like any serial queue, and in between
// waits on the socket of the channel it watches: what the socket brings is read and handed to the
// channel's events on this thread, as a block of this queue, so that a message costs one thread
// hand-off and not two (an I/O thread, then the queue). It also finishes writes the socket could not
// take at once. The queue holds a thread only while it has blocks or a channel, and takes one that
// another queue gave back when one waits, so that a connection's set-up starts no thread. When the
// system gives no thread, blocks wait until one can be had; a channel to watch is refused.
//
// For the manual clock the queue is busy while it runs a block or reads and delivers, idle while it
// waits; bytes on their way between two ends in this process are counted by the channel.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/queue.hpp"
#include "platform/xpc/channel.hpp"
#include "platform/xpc/frame.hpp"

namespace platform::xpc::detail {


class ChannelEvents {
public:
    virtual ~ChannelEvents() = default;
    // Frames in stream order, on the watching queue.
    virtual void channelFrames(const std::shared_ptr<Channel>& channel, std::vector<Frame>& frames) = 0;
    // Once, after the last frames: the peer closed or the socket failed (Ended), the stream was
    // malformed, or another process wrote on an admitted peer's socket (Foreign).
    virtual void channelClosed(const std::shared_ptr<Channel>& channel, Channel::Read how) = 0;
};

class ConnectionQueue : public dispatch::Queue {
public:
    static std::shared_ptr<ConnectionQueue> start(std::string label);
    ~ConnectionQueue() override;

    bool isCurrent() const override;
    void submit(std::function<void()> work, std::shared_ptr<dispatch::Activity> activity) override;

    // Watches `channel` (instead of any earlier one) until it closes; its frames and its end go to
    // `events` while they live. False, and the channel left alone, when the queue has no thread and none
    // can be had now (blocks submitted instead wait for one).
    bool watch(std::shared_ptr<Channel> channel, std::weak_ptr<ChannelEvents> events);

    class Core;

private:
    explicit ConnectionQueue(std::string label);

    std::shared_ptr<Core> core_;
};

// Tests: the next `count` times a connection queue needs a thread it gets none, as when the system
// has none to give (a limit on tasks or memory): a watch fails, blocks wait for a thread.
void failThreadStartsForTests(int count);

}  // namespace platform::xpc::detail
