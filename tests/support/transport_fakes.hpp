#pragma once
// Recording stand-ins for both sides of the transport contract: a parent that writes down every call it
// receives, and a transport that records what its owner asks of it and can be made to fail the way a
// real transport does (stop itself, then report once to its current parent).
//
// Call lines read like "transport_error(RESOLVE_ERROR, text)" or "set_parent".
//
// A socket protector with a fixed verdict that remembers what it was asked (TestSocketProtect).
//
// For the stream links: a socket the test completes by hand (FakeStreamSocket, the link's socket
// template argument) and a handler that records the link's calls (RecordingLinkHandler).

#include <asio/buffer.hpp>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/corvane/transport/socket_protect.hpp"
#include "core/corvane/transport/transport_client.hpp"

namespace corvane::test {

class RecordingTransportParent : public TransportClientParent {
public:
    std::vector<std::string> calls;
    // What carries_tunnel_protocol answers.
    bool carries_tunnel = true;

    // Called inside transport_recv, after the call was written down (to stop or drop the transport).
    std::function<void(BufferAllocated&)> on_recv;
    // The packets received, as bytes.
    std::vector<std::string> packets;

    void transport_recv(BufferAllocated& buf) override
    {
        calls.push_back("transport_recv(" + std::to_string(buf.size()) + ")");
        packets.push_back(buf.to_string());
        if (on_recv)
            on_recv(buf);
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
    // A packet from the server, reported unless halted. Its bytes are zeros: opcode 0 is no packet type,
    // so the packet belongs to no key context (left unset, the bytes were whatever the heap held).
    void receive(std::size_t size)
    {
        BufferAllocated buf(size, BufAllocFlags::START_FULL | BufAllocFlags::ZERO_ON_ALLOC);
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

// A stream socket whose operations wait until the test completes them: at most one send and one
// receive are outstanding at a time, as the link keeps them.
class FakeStreamSocket {
public:
    // The bytes of every write the link started, in order (a gathered write's pieces joined).
    std::vector<std::string> writes;
    // How many pieces each write gathered.
    std::vector<std::size_t> pieces;

    template <typename Buffers, typename Handler>
    void async_send(const Buffers& buffers, Handler&& handler)
    {
        if (send_done_)
            throw std::logic_error("FakeStreamSocket: a second send while one is outstanding");
        std::string bytes;
        std::size_t n = 0;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it, ++n) {
            const asio::const_buffer b(*it);
            bytes.append(static_cast<const char*>(b.data()), b.size());
        }
        writes.push_back(std::move(bytes));
        pieces.push_back(n);
        send_done_.reset(new CompletionOf<std::decay_t<Handler>>(std::forward<Handler>(handler)));
    }
    template <typename Handler>
    void async_receive(asio::mutable_buffer b, Handler&& handler)
    {
        if (recv_done_)
            throw std::logic_error("FakeStreamSocket: a second receive while one is outstanding");
        recv_buffer_ = b;
        recv_done_.reset(new CompletionOf<std::decay_t<Handler>>(std::forward<Handler>(handler)));
    }

    bool send_pending() const noexcept { return send_done_ != nullptr; }
    bool receive_pending() const noexcept { return recv_done_ != nullptr; }
    // Where the outstanding receive writes.
    const asio::mutable_buffer& receive_buffer() const noexcept { return recv_buffer_; }

    // Completes the outstanding send as having written n bytes of the last write (all when omitted).
    void complete_send() { complete_send(writes.back().size()); }
    void complete_send(std::size_t n) { take(send_done_)->complete({}, n); }
    void fail_send(std::error_code error) { take(send_done_)->complete(error, 0); }
    // Completes the outstanding receive with these bytes.
    void receive(std::string_view bytes)
    {
        if (bytes.size() > recv_buffer_.size())
            throw std::logic_error("FakeStreamSocket: more bytes than the receive asked for");
        std::memcpy(recv_buffer_.data(), bytes.data(), bytes.size());
        take(recv_done_)->complete({}, bytes.size());
    }
    void fail_receive(std::error_code error) { take(recv_done_)->complete(error, 0); }
    // Drops the outstanding operations without completing them (as a destroyed socket's are).
    void abandon()
    {
        send_done_.reset();
        recv_done_.reset();
    }

private:
    struct Completion {
        virtual ~Completion() = default;
        virtual void complete(const std::error_code& error, std::size_t n) = 0;
    };
    template <typename Handler>
    struct CompletionOf : Completion {
        explicit CompletionOf(Handler&& h) : handler(std::move(h)) {}
        void complete(const std::error_code& error, std::size_t n) override { handler(error, n); }
        Handler handler;
    };
    static std::unique_ptr<Completion> take(std::unique_ptr<Completion>& slot)
    {
        if (!slot)
            throw std::logic_error("FakeStreamSocket: no such operation outstanding");
        return std::move(slot);
    }

    std::unique_ptr<Completion> send_done_;
    std::unique_ptr<Completion> recv_done_;
    asio::mutable_buffer recv_buffer_;
};

// The owner of a stream link as the link sees it.
class RecordingLinkHandler {
public:
    std::vector<std::string> calls;    // "link_error(TCP_SIZE_ERROR)", "link_eof", ...
    std::vector<std::string> packets;  // the packets received, as bytes
    std::vector<const unsigned char*> data;      // where each packet's bytes lay when it arrived
    bool requeue = true;                         // what link_packet answers
    // Called inside link_packet (to stop the link, say).
    std::function<void(BufferAllocated&)> on_packet;

    bool link_packet(BufferAllocated& buf)
    {
        packets.push_back(buf.to_string());
        data.push_back(buf.c_data());
        if (on_packet)
            on_packet(buf);
        return requeue;
    }
    void link_error(const std::string& name) { calls.push_back("link_error(" + name + ")"); }
    void link_eof() { calls.push_back("link_eof"); }
    void link_send_queue_drained() { calls.push_back("link_send_queue_drained"); }
};

// Answers with a fixed verdict and remembers what it was asked.
class TestSocketProtect : public BaseSocketProtect {
public:
    explicit TestSocketProtect(bool allow) : allow_(allow) {}
    bool socket_protect(int socket, const IP::Addr& endpoint) override
    {
        asked_socket = socket;
        asked_endpoint = endpoint.to_string();
        return allow_;
    }
    int asked_socket = -1;
    std::string asked_endpoint;

private:
    bool allow_;
};

}  // namespace corvane::test
