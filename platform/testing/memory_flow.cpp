/*
 * Pairs read calls with injected batches, oldest with oldest, whichever side comes first: both
 * `inject` and a read append to their own queue and then try to dispatch. Pairs are delivered on
 * the serial queue through a gate, never on the caller's thread. One mutex guards the queues, the
 * recorded writes and `closed_`.
 */
#include "platform/testing/memory_flow.hpp"

namespace platform::testing {

MemoryFlow::MemoryFlow()
    : queue_(dispatch::Queue::createSerial("ne.flow")), gate_(std::make_shared<dispatch::DeliveryGate>())
{
}

MemoryFlow::~MemoryFlow()
{
    close();
}

void MemoryFlow::inject(std::vector<foundation::Data> packets, std::vector<std::int32_t> protocols)
{
    std::lock_guard lock(mutex_);
    batches_.push_back({std::move(packets), std::move(protocols)});
    dispatchLocked();
}

void MemoryFlow::readPacketsWithCompletionHandler(ReadHandler completionHandler)
{
    if (!completionHandler)
        return;
    std::lock_guard lock(mutex_);
    if (closed_)
        return;
    handlers_.push_back(std::move(completionHandler));
    dispatchLocked();
}

void MemoryFlow::dispatchLocked()
{
    // One batch per read: with two batches and one read call, the first is delivered and the
    // second waits for the next read. After closing, batches stay undelivered.
    while (!closed_ && !handlers_.empty() && !batches_.empty()) {
        auto handler = std::move(handlers_.front());
        handlers_.pop_front();
        auto batch = std::make_shared<Batch>(std::move(batches_.front()));
        batches_.pop_front();
        // The task holds the gate and the batch but not the flow, so it may still be queued when
        // the flow is destroyed.
        queue_->async([gate = gate_, handler = std::move(handler), batch] {
            gate->run([&] { handler(batch->packets, batch->protocols); });
        });
    }
}

MemoryFlow::WriteCount MemoryFlow::writePacketsCounting(std::span<const foundation::Data> packets,
                                                        std::span<const std::int32_t> protocols)
{
    // Packets and protocols belong together by index, so lists of different length write nothing.
    if (packets.size() != protocols.size())
        return {};
    std::lock_guard lock(mutex_);
    if (closed_)
        return {};
    WriteCount written;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        // A packet that fails the check is skipped and the rest are still written: with one bad
        // packet among three, the count says 2.
        if (!ne::isWritable(packets[i], protocols[i]))
            continue;
        writes_.push_back({packets[i].retained(), protocols[i]});
        ++written.packets;
        written.bytes += packets[i].size();
    }
    return written;
}

std::vector<MemoryFlow::Written> MemoryFlow::writes() const
{
    std::lock_guard lock(mutex_);
    return writes_;
}

std::size_t MemoryFlow::pendingReads() const
{
    std::lock_guard lock(mutex_);
    return handlers_.size();
}

void MemoryFlow::close()
{
    // Declared outside the locked block so that the handlers are destroyed after the unlock; what
    // they captured may call back into the flow.
    std::deque<ReadHandler> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(handlers_);
    }
    // Handlers already handed to the queue are no longer in `handlers_`; the gate stops those that
    // have not started. The mutex is free by now, since a running handler may need it to read or
    // write.
    gate_->close();
}

bool MemoryFlow::isClosed() const
{
    std::lock_guard lock(mutex_);
    return closed_;
}

}  // namespace platform::testing
