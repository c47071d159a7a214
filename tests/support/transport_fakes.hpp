#pragma once
// Recording stand-ins for both sides of the transport contract: a parent that writes down every call it
// receives, and a transport that records what its owner asks of it and can be made to fail the way a
// real transport does (stop itself, then report once to its current parent).
//
// Call lines read like "transport_error(RESOLVE_ERROR, text)" or "set_parent".

#include <cstdint>
#include <string>
#include <vector>

#include "core/corvane/transport/transport_client.hpp"

namespace corvane::test {

class RecordingTransportParent : public TransportClientParent {
public:
    std::vector<std::string> calls;
    // What carries_tunnel_protocol answers.
    bool carries_tunnel = true;

    void transport_recv(BufferAllocated& buf) override
    {
        calls.push_back("transport_recv(" + std::to_string(buf.size()) + ")");
    }
    void send_queue_drained() override { calls.push_back("send_queue_drained"); }
    void transport_error(Error::Type fatal_err, const std::string& err_text) override
    {
        calls.push_back(std::string("transport_error(") + Error::name(fatal_err) + ", " + err_text + ")");
    }
    void proxy_error(Error::Type fatal_err, const std::string& err_text) override
    {
        calls.push_back(std::string("proxy_error(") + Error::name(fatal_err) + ", " + err_text + ")");
    }
    bool carries_tunnel_protocol() override { return carries_tunnel; }
    void transport_resolving() override { calls.push_back("transport_resolving"); }
    void transport_waiting_for_proxy() override { calls.push_back("transport_waiting_for_proxy"); }
    void transport_waiting() override { calls.push_back("transport_waiting"); }
    void transport_connecting() override { calls.push_back("transport_connecting"); }
    bool keepalive_enabled() const override { return true; }
    void disable_keepalive(std::uint32_t& keepalive_ping, std::uint32_t& keepalive_timeout) override
    {
        keepalive_ping = 10;
        keepalive_timeout = 60;
    }
};

class FakeTransport : public TransportClient {
public:
    using Ptr = RCPtr<FakeTransport>;

    std::vector<std::string> calls;
    TransportClientParent* parent = nullptr;
    bool halted = false;
    IP::Addr addr = IP::Addr::from_string("192.0.2.7");
    Protocol proto{Protocol::TCPv4};
    std::string host = "vpn.example.net";
    std::string port = "443";

    // A failure that ends the transport: it stops itself, then reports once. A halted transport reports
    // nothing.
    void fail(Error::Type type, const std::string& text, bool proxy = false)
    {
        if (halted)
            return;
        stop();
        if (parent) {
            if (proxy)
                parent->proxy_error(type, text);
            else
                parent->transport_error(type, text);
        }
    }
    // A packet from the server, reported unless halted.
    void receive(std::size_t size)
    {
        BufferAllocated buf(size, BufAllocFlags::START_FULL);
        if (!halted && parent)
            parent->transport_recv(buf);
    }

    void start() override { calls.push_back("start"); }
    void stop() override
    {
        calls.push_back("stop");
        halted = true;
    }
    bool send_copy(const ConstBuffer&) override { return !halted; }
    bool send_move(BufferAllocated&) override { return !halted; }
    bool send_queue_empty() const override { return true; }
    bool has_send_queue() const override { return true; }
    void stop_requeueing() override {}
    std::size_t send_queue_size() const override { return 0; }
    void set_align_adjust(std::size_t) override {}
    IP::Addr remote_address() const override { return addr; }
    std::uint16_t remote_port() const override { return 443; }
    int native_handle() const override { return 9; }
    void remote_endpoint_info(std::string& h, std::string& p, std::string& pr, std::string& a) const override
    {
        h = host;
        p = port;
        pr = proto.name();
        a = addr.to_string();
    }
    Protocol protocol() const override { return proto; }
    void set_parent(TransportClientParent* p) override
    {
        calls.push_back("set_parent");
        parent = p;
    }
};

}  // namespace corvane::test
