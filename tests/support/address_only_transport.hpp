#pragma once
// A transport client that only answers its server address, for code that asks a transport nothing
// else (the tun client reads the address it configures and applies for). Header-only.

#include "core/corvane/transport/transport_client.hpp"

namespace corvane::test {

class AddressOnlyTransport : public TransportClient {
public:
    explicit AddressOnlyTransport(IP::Addr addr) : addr_(addr) {}
    void start() override {}
    void stop() override {}
    bool send_copy(const ConstBuffer&) override { return false; }
    bool send_move(BufferAllocated&) override { return false; }
    bool send_queue_empty() const override { return true; }
    bool has_send_queue() const override { return false; }
    void stop_requeueing() override {}
    std::size_t send_queue_size() const override { return 0; }
    void set_align_adjust(std::size_t) override {}
    IP::Addr remote_address() const override { return addr_; }
    void remote_endpoint_info(std::string&, std::string&, std::string&, std::string&) const override {}
    Protocol protocol() const override { return Protocol(); }
    void set_parent(TransportClientParent*) override {}

private:
    IP::Addr addr_;
};

}  // namespace corvane::test
