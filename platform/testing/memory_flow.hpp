#pragma once
// A packet flow in memory. The test injects batches; each read call receives the next one, once, on
// the flow's serial queue. Writes are checked like the real flow's and recorded as copies, so borrowed
// (noCopy) bytes may go right after the call.

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/dispatch/delivery_gate.hpp"
#include "platform/dispatch/queue.hpp"
#include "platform/ne/packet_tunnel_flow.hpp"

namespace platform::testing {

class MemoryFlow : public ne::PacketTunnelFlow {
public:
    struct Written {
        foundation::Data packet;
        std::int32_t protocol;
    };

    MemoryFlow();
    ~MemoryFlow() override;

    // Queues a batch for the next read call.
    void inject(std::vector<foundation::Data> packets, std::vector<std::int32_t> protocols);
    // Copies of the packets written so far, in order.
    std::vector<Written> writes() const;
    // Read calls still waiting for a batch.
    std::size_t pendingReads() const;
    // What the host does when the provider has stopped: no read handler starts after this returns.
    void close();
    bool isClosed() const;

    void readPacketsWithCompletionHandler(ReadHandler completionHandler) override;
    WriteCount writePacketsCounting(std::span<const foundation::Data> packets,
                                    std::span<const std::int32_t> protocols) override;

private:
    struct Batch {
        std::vector<foundation::Data> packets;
        std::vector<std::int32_t> protocols;
    };

    void dispatchLocked();

    const std::shared_ptr<dispatch::Queue> queue_;
    const std::shared_ptr<dispatch::DeliveryGate> gate_;
    mutable std::mutex mutex_;
    std::deque<ReadHandler> handlers_;
    std::deque<Batch> batches_;
    std::vector<Written> writes_;
    bool closed_ = false;
};

}  // namespace platform::testing
