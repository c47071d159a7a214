#pragma once
// The contracts through which a connection attempt's protocol session reaches the tunnel device. After a
// complete push reply the session asks its TunClientFactory for a TunClient, starts it with the merged
// options, hands it every decrypted packet to write, and receives the packets the tunnel reads through
// TunClientParent. The factory serves every attempt of one connect; a tun client lives for one attempt.
//
// Everything here runs on the core's event-loop thread: the counts are the thread-unsafe ones and no
// operation is locked.
//
// The virtual operations are declared in this order on purpose: embedders rely on the slot order.

#include <cstdint>
#include <string>

#include "core/corvane/foundation/buffer.hpp"
#include "core/corvane/foundation/client_event.hpp"
#include "core/corvane/foundation/error_type.hpp"
#include "core/corvane/foundation/rc.hpp"

namespace asio {
class io_context;
}

namespace corvane {

class CryptoDCSettings;
class OptionList;
class TransportClient;

// One tunnel-device client, made for one connection attempt.
class TunClient : public virtual RC<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<TunClient>;

    // 1. Configures the tunnel from the merged options (lookups mark what they read) and brings the
    // packet path up; on success the parent has been told tun_configuring and tun_connected. Failure is
    // an exception, and the packet path is then not up.
    virtual void tun_start(OptionList& options, TransportClient& transport, CryptoDCSettings& dc_settings) = 0;
    // 2. Stops the packet path. Whether the applied network settings stay is the implementation's
    // choice (they stay while the tunnel is to persist over a reconnect).
    virtual void tun_stop() = 0;
    // 3. The connection closes for good (not a restart): removes the network settings and completes a
    // pending stop of the system. Called before tun_stop.
    virtual void set_disconnect() = 0;
    // 4. Writes one IP packet (the buffer's window) towards the system; true when written. The caller
    // does not look at the answer.
    virtual bool tun_send(BufferAllocated& buf) = 0;
    // 5.
    virtual std::string tun_name() const = 0;
    // 6. The tunnel's IPv4 address; empty when none.
    virtual std::string vpn_ip4() const = 0;
    // 7. The tunnel's IPv6 address; empty when none.
    virtual std::string vpn_ip6() const = 0;
    // 8.
    virtual std::string vpn_gateway4() const { return {}; }
    // 9.
    virtual std::string vpn_gateway6() const { return {}; }
    // 10. The tunnel's MTU; 0 reports none.
    virtual std::int32_t vpn_mtu() const = 0;
    // 11.
    virtual void set_mssfix(std::uint32_t /*mssfix*/) {}
    // 12. Reconfigures a running tunnel after the server pushed an update. False when the tunnel refused
    // the update and the settings in force before it stay: the session then keeps the options in force
    // before the update too, so that a later update is merged into what the tunnel holds. A failure that
    // leaves the tunnel unusable is an exception, which ends the session. By default true.
    virtual bool apply_push_update(OptionList& /*options*/, TransportClient& /*transport*/) { return true; }
    // 13.
    virtual std::int32_t vpn_interface_index() const { return -1; }

    // 14.
    ~TunClient() override = default;
    // 15. The parent takes packets again after tun_recv_ready answered false (its transport's send
    // queue has drained): a client that stopped reading reads on. By default nothing.
    virtual void tun_recv_resume() {}
};

class TunClientParent;

// Makes tun clients; one factory serves every attempt of a connect.
class TunClientFactory : public virtual RC<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<TunClientFactory>;

    // 1. A new client bound to the core's event loop and to `parent` (not owned); `transport` may be null
    // and may be ignored.
    virtual TunClient::Ptr new_tun_client_obj(asio::io_context& io_context, TunClientParent& parent,
                                              TransportClient* transport) = 0;
    // 2.
    virtual bool capability_query() { return false; }
    // 3. True: the peer information advertises IV_PROTO bit 10.
    virtual bool peer_info_flag() const = 0;
    // 4. The connection driver ended a session: once with false (before a restart or a new attempt),
    // once with true (the connect stops for good).
    virtual void notify_session_end(bool /*final*/) {}

    // 5.
    ~TunClientFactory() override = default;
};

// What a tun client calls on its owner, the protocol session.
class TunClientParent {
public:
    virtual ~TunClientParent() = default;

    // 1. One packet read from the tunnel, to go to the server. The parent may take over the storage of
    // `buf`; the tun client prepares the buffer again for the next packet.
    virtual void tun_recv(BufferAllocated& buf) = 0;
    // 2. The tun client failed; the session records the type and text and ends itself.
    virtual void tun_error(Error::Type fatal_err, const std::string& err_text) = 0;
    // 3. The session posts ASSIGN_IP.
    virtual void tun_configuring() = 0;
    // 4. The session posts ADD_ROUTES.
    virtual void tun_adding_routes() = 0;
    // 5. The session builds its CONNECTED event from the tun client's answers and keeps it.
    virtual void tun_connected() = 0;
    // 6. The session posts the event unchanged.
    virtual void tun_event(ClientEvent::Base::Ptr event) = 0;
    // 7. Whether a packet handed to tun_recv now is taken rather than dropped for want of room: false
    // while the transport queues its sends and holds as many as the session's TCP queue limit. A tun
    // client whose packets can wait in the system stops reading while this answers false, and reads on
    // at its tun_recv_resume; one that does not ask has its packets dropped over the limit, counted as
    // TCP_OVERFLOW. By default true.
    virtual bool tun_recv_ready() const { return true; }
};

}  // namespace corvane
