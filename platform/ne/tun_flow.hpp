#pragma once
// The packet flow of a TUN device. Reads wait on the platform's io loop and run on the flow's serial
// queue: a batch is whatever the device holds, up to 64 packets; packets whose version is neither 4 nor
// 6 are dropped. A write is one write() per packet, made before the call returns.
//
// On a device with the offload header (TunDevice::offload) a read may bring one large TCP segment,
// which the batch holds as the packets it stands for (a batch then holds more than 64); and consecutive
// packets of one TCP stream written in one call, whose checksums hold, go as one large segment
// (tun_offload.hpp). A read that is no packet the device announced is refused: counted
// (refusedReads), the first one logged with its header's fields.
//
// Allocation: a write allocates nothing; a read allocates each packet once (Data keeps its bytes and
// count in one block) and, per batch, at most the io loop's wait.

#include <functional>
#include <memory>
#include <string>

#include "platform/foundation/error.hpp"

#include "platform/ne/packet_tunnel_flow.hpp"
#include "platform/ne/tun_device.hpp"

namespace platform::ne {

class TunFlow : public PacketTunnelFlow {
public:
    // Takes over the device's descriptor, and its framing (with the offload header or without).
    explicit TunFlow(std::unique_ptr<TunDevice> device);
    // Closes.
    ~TunFlow() override;

    void readPacketsWithCompletionHandler(ReadHandler completionHandler) override;
    WriteCount writePacketsCounting(std::span<const foundation::Data> packets,
                                    std::span<const std::int32_t> protocols) override;
    std::uint64_t refusedReads() const override;

    // Closes the descriptor. Once this returns no read handler starts and none still runs on another
    // thread, pending ones are dropped, and writes answer false. Not from within a read handler.
    void close();
    // Called (on the flow's queue, at most once, never after close() returned) with the error of a read
    // that failed, after which the flow reads no more: the device went (EBADFD once it was removed),
    // or failed. Set before the first read.
    void setFailureHandler(std::function<void(const foundation::Error&)> handler);

private:
    struct State;
    const std::shared_ptr<State> state_;
};

}  // namespace platform::ne
