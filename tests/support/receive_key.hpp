#pragma once
// The least key context the control channel's receive step works on: the reliable layer's windows and
// acknowledgements and a work buffer, with nothing sent and nothing reported upwards. The fuzz target
// and the benchmark of the control-packet path unwrap into it (header-only, so that they need no test
// library).

#include <cstdint>
#include <string>
#include <utility>

#include "core/corvane/protocol/proto_stack_base.hpp"

namespace corvane::test {

class ReceiveKey : public ProtoStackBase<ProtoPacket, ReceiveKey> {
public:
    ReceiveKey(const ProtoConfig& config, SessionStats::Ptr stats)
        : ProtoStackBase(SSLAPI::Ptr(), config, std::move(stats), false)
    {
    }

    // The reliable layer's calls: this key context sends nothing.
    void encapsulate(std::uint32_t, ProtoPacket&) {}
    void generate_ack(ProtoPacket&) {}
    std::size_t payload_limit(std::uint32_t) const { return 0; }
    void control_net_send(const Buffer&) {}
    void invalidate_callback() {}

    // The protection's calls.
    BufferAllocated& work_buffer() { return work; }
    void update_last_received() {}
    std::string debug_prefix() const { return {}; }

    BufferAllocated work;
};

}  // namespace corvane::test
