#pragma once
// The three contracts between a protocol session and the link that carries its packets to one server.
//
// A session (the parent) asks its transport factory for a TransportClient for every connection attempt,
// starts it, sends packets through it and receives packets, progress reports and at most one final
// failure back through TransportClientParent. A factory lives for the whole connect and makes a fresh
// client for each attempt; the relay hand-over's factory instead hands over a transport that is already
// connected (transport_relay_factory.hpp).
//
// Everything here runs on the core's event-loop thread: the counts are the thread-unsafe ones and nothing
// is locked. Only name lookups leave that thread (async_resolve.hpp).
//
// The virtual operations are declared in this order on purpose: embedders rely on the slot order.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/corvane/foundation/buffer.hpp"
#include "core/corvane/foundation/error_type.hpp"
#include "core/corvane/foundation/ip_addr.hpp"
#include "core/corvane/foundation/option_list.hpp"
#include "core/corvane/foundation/rc.hpp"
#include "core/corvane/protocol/protocol.hpp"

namespace asio {
class io_context;
}

namespace corvane {

class TransportClientParent;

// One connection to one server, made for one attempt. The count is a virtual base so that a transport
// with several counted bases (a resolver owner, say) still has a single count.
class TransportClient : public virtual RC<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<TransportClient>;

    // 1. Begins reaching the server: resolve when needed, connect, report progress to the parent. Does
    // nothing on a client that already has a link, so a stopped client that had connected stays stopped.
    virtual void start() = 0;
    // 2. Closes the connection, drops a pending name lookup and stops receiving. Idempotent; afterwards
    // the transport makes no further parent call.
    virtual void stop() = 0;
    // 3. Sends one packet, leaving `buf` untouched. True when it was sent or queued; false when there is
    // no connection, the transport is halted or the send failed.
    virtual bool send_copy(const ConstBuffer& buf) = 0;
    // 4. As send_copy, but the transport may take over the storage of `buf`.
    virtual bool send_move(BufferAllocated& buf) = 0;
    // 5. True when the transport's own send queue is empty; false when it has none.
    virtual bool send_queue_empty() const = 0;
    // 6. Whether the transport queues outgoing packets itself (the stream transports do). The session
    // reads this once, right after creating the client.
    virtual bool has_send_queue() const = 0;
    // 7. Asks a stream transport to start no receive after the current one; others ignore it.
    virtual void stop_requeueing() = 0;
    // 8. Packets waiting in the send queue (0 without one).
    virtual std::size_t send_queue_size() const = 0;
    // 9. New alignment adjustment for the receive buffers of the live link; ignored without a link.
    virtual void set_align_adjust(std::size_t align_adjust) = 0;
    // 10. The server address being contacted or connected.
    virtual IP::Addr remote_address() const = 0;
    // 11. Its port in host order; 0 where the transport knows none.
    virtual std::uint16_t remote_port() const { return 0; }
    // 12. The connection's socket descriptor (-1 while that socket is closed); transports without a
    // socket of their own answer 0.
    virtual int native_handle() const { return 0; }
    // 13. The server as configured (host, port), the protocol's printed name and the address as text
    // (IP::Addr::to_string, so also while no address is known).
    virtual void remote_endpoint_info(std::string& host, std::string& port, std::string& proto,
                                      std::string& ip_addr) const = 0;
    // 14. The protocol of the current server entry.
    virtual Protocol protocol() const = 0;
    // 15. Replaces the parent (not owned) that receives every further call.
    virtual void set_parent(TransportClientParent* parent) = 0;

    // 16.
    ~TransportClient() override = default;
};

// What a transport calls on its owner. A transport holds its parent as a plain pointer it does not own;
// the parent may stop the transport, and drop its own reference, inside any of these calls.
class TransportClientParent {
public:
    // 1. One packet from the server. The parent may take over the storage of `buf`; the transport
    // prepares the buffer again before its next receive. Never throws back into the transport.
    virtual void transport_recv(BufferAllocated& buf) = 0;
    // 2. The transport's send queue has become empty.
    virtual void send_queue_drained() = 0;
    // 3. Called once, for a failure that ends the transport, after the transport has stopped itself and
    // counted the failure. SUCCESS means the failure carries no particular type.
    virtual void transport_error(Error::Type fatal_err, const std::string& err_text) = 0;
    // 4. As transport_error, for failures of the HTTP proxy exchange.
    virtual void proxy_error(Error::Type fatal_err, const std::string& err_text) = 0;
    // 5. True: the payload is tunnel-protocol packets, framed on a stream; false: the stream runs
    // unframed.
    virtual bool carries_tunnel_protocol() { return true; }
    // 6. Just before a name lookup starts.
    virtual void transport_resolving() = 0;
    // 7. While the HTTP-proxy transport connects to its proxy.
    virtual void transport_waiting_for_proxy() = 0;
    // 8. After the "Contacting" line, before the connect to the server (or once the proxy connection
    // stands).
    virtual void transport_waiting() = 0;
    // 9. The connection is usable.
    virtual void transport_connecting() = 0;
    // 10. Whether a keepalive ping interval or timeout is set.
    virtual bool keepalive_enabled() const = 0;
    // 11. Reports both keepalive values in whole seconds and switches them off.
    virtual void disable_keepalive(std::uint32_t& keepalive_ping, std::uint32_t& keepalive_timeout) = 0;

    // 12.
    virtual ~TransportClientParent() = default;
};

// Makes transport clients; one factory serves every attempt of a connect.
class TransportClientFactory : public virtual RC<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<TransportClientFactory>;

    // 1. A new, not yet started client bound to `io_context`, to this factory (the client holds a counted
    // reference to it) and to `parent` (not owned).
    virtual TransportClient::Ptr create_client(asio::io_context& io_context,
                                               TransportClientParent* parent) = 0;
    // 2. True only for the relay hand-over's factory, whose client is already connected.
    virtual bool is_relay() { return false; }
    // 3. The options the server pushed; factories with a server list read "remote-cache-lifetime".
    virtual void apply_pushed_options(OptionList& /*opt*/) {}

    // 4.
    ~TransportClientFactory() override = default;
};

}  // namespace corvane
