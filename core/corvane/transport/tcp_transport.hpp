#pragma once
// The stream transport: tunnel-protocol packets to the current server of the server list over one TCP
// connection, each behind its 2-byte big-endian length, and for the TLS protocols inside a TLS client
// session of the transport's own (tls_link.hpp). The factory (ClientConfig) is built once per connect and
// makes one Client per connection attempt; the client resolves the server (off the event loop), asks the
// socket protector, connects with Nagle's algorithm off and then owns the link that does the rest.
//
// Failures on the way to the connection (lookup, socket protection, connect, and a socket that cannot
// be opened or set up) stop the client and reach the parent once with type SUCCESS, the specific type
// being counted in the statistics; link failures reach it with TRANSPORT_ERROR.
//
// The outer TLS session sends no server name and checks the server only against "tls-ca" (CA only, no
// host name); without "tls-ca" it checks nothing. The tunnel protocol's own TLS authenticates the server.
//
// Everything runs on the event-loop thread.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

#include "core/corvane/foundation/frame.hpp"
#include "core/corvane/foundation/session_stats.hpp"
#include "core/corvane/openssl/ssl/ssl_api.hpp"
#include "core/corvane/transport/remote_list.hpp"
#include "core/corvane/transport/socket_client.hpp"
#include "core/corvane/transport/socket_protect.hpp"
#include "core/corvane/transport/tcp_link_common.hpp"
#include "core/corvane/transport/transport_client.hpp"

namespace corvane::TCPTransport {

class Client;

class ClientConfig : public TransportClientFactory {
public:
    using Ptr = RCPtr<ClientConfig>;

    static Ptr new_obj() { return Ptr(new ClientConfig()); }

    TransportClient::Ptr create_client(asio::io_context& io_context, TransportClientParent* parent) override;
    bool is_relay() override { return false; }
    // The pushed "remote-cache-lifetime" goes into the server list.
    void apply_pushed_options(OptionList& opt) override;

    RemoteList::Ptr server_list;
    std::size_t send_queue_spare_limit = 8;  // spent send buffers each link keeps for reuse
    Frame::Ptr frame;
    SessionStats::Ptr stats;
    BaseSocketProtect* socket_protector = nullptr;  // not owned; may be null
    bool tls_mode = false;                          // the protocol is one of the TLS-over-TCP ones
    std::string tls_ca_pem;                         // "tls-ca"; empty: the outer TLS verifies nothing
};

class Client : public LinkSends<SocketClientBase<asio::ip::tcp>> {
public:
    using Ptr = RCPtr<Client>;

    Client(asio::io_context& io_context, ClientConfig* config, TransportClientParent* parent);
    // Stops first, so that a link still referenced by an outstanding operation is halted.
    ~Client() override;

    bool has_send_queue() const override { return true; }
    void stop_requeueing() override { requeue_stopped_ = true; }

    // The link's handler calls (tcp_link_common.hpp).
    bool link_packet(BufferAllocated& buf);
    void link_error(const std::string& name);
    void link_eof();
    void link_send_queue_drained();

    // The live link, or null before the connect; kept after stop.
    const LinkBase::Ptr& link() const noexcept { return link_; }

private:
    LinkBase* send_link() const noexcept override { return link_.get(); }
    bool has_link() const noexcept override { return static_cast<bool>(link_); }
    void halt_link() noexcept override
    {
        if (link_)
            link_->stop();
    }
    void on_start() override { requeue_stopped_ = false; }
    std::string session_label() const override { return server_protocol_.name(); }
    void start_connect_() override;
    void connect_finished(const std::error_code& error);
    void make_link();

    ClientConfig::Ptr config_;
    LinkBase::Ptr link_;
    bool requeue_stopped_ = false;
    SSLFactoryAPI::Ptr tls_factory_;
};

}  // namespace corvane::TCPTransport
