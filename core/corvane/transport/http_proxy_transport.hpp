#pragma once
// The HTTP proxy transport: tunnel-protocol packets to the server through an HTTP proxy. The client
// resolves and connects to the proxy (never to the server: the proxy resolves that), asks it with a
// CONNECT request to open a tunnel to the current server's host and port, reads the reply byte by byte
// and, once the proxy answers 200, carries the same framed packets as the stream transport over the same
// TCP connection. A 407 is answered with Basic, Digest or NTLM credentials (http_proxy_auth.hpp), on a
// new connection (NTLM's second message on the same one).
//
// Failures of the HTTP exchange stop the client and reach the parent once through proxy_error, prefixed
// "on <proxy host>:<port>: "; failures on the way to the proxy and of the link reach it through
// transport_error as for the stream transport. Credentials never reach a log line: the request is
// logged with each Proxy-Authorization value shown as "<scheme> [redacted]".
//
// Everything runs on the event-loop thread; only the proxy's name lookup has a thread of its own.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

#include "core/corvane/foundation/secret_string.hpp"
#include "core/corvane/transport/async_resolve.hpp"
#include "core/corvane/transport/http_proxy_auth.hpp"
#include "core/corvane/transport/http_proxy_config.hpp"
#include "core/corvane/transport/http_proxy_reply.hpp"
#include "core/corvane/transport/tcp_link.hpp"
#include "core/corvane/transport/transport_client.hpp"

namespace corvane::HTTPProxyTransport {

class Client : public TCPTransport::LinkSends<TransportClient>,
               public AsyncResolvable<asio::ip::tcp::resolver> {
public:
    using Ptr = RCPtr<Client>;
    using Reply = HTTPProxyTransport::Reply;
    using ReplyHeader = HTTPProxyTransport::ReplyHeader;
    using ProxyResponseLimit = HTTPProxyTransport::ProxyResponseLimit;

    Client(asio::io_context& io_context, ClientConfig* config, TransportClientParent* parent);
    // Stops first, so that a link still referenced by an outstanding operation is halted.
    ~Client() override;

    void start() override;
    void stop() override;
    bool has_send_queue() const override { return true; }
    void stop_requeueing() override {}
    IP::Addr remote_address() const override;
    void remote_endpoint_info(std::string& host, std::string& port, std::string& proto,
                              std::string& ip_addr) const override;
    Protocol protocol() const override;
    void set_parent(TransportClientParent* parent) override { parent_ = parent; }

    void resolve_done(const std::error_code& error, const results_type& results) override;

    // The link's handler calls (tcp_link_common.hpp).
    bool link_packet(BufferAllocated& buf);
    void link_error(const std::string& name);
    void link_eof();
    void link_send_queue_drained();

    // The standard header lines of a CONNECT: custom headers, User-Agent, Host.
    void gen_headers(SecretString& out) const;

private:
    class Link;

    TCPTransport::LinkBase* send_link() const noexcept override;
    void start_connect_();
    void connect_finished(const std::error_code& error);
    // A failure on the way to the proxy: counted (nothing for SUCCESS), stop, one transport_error.
    void fail_connect(Error::Type counted, const std::string& text);
    void send_connect(BufferAllocated& buf);
    void proxy_error(Error::Type type, const std::string& text);
    void proxy_read_handler(BufferAllocated& buf);
    void proxy_connected(BufferAllocated& buf);
    void ntlm_reply_body();
    void ntlm_phase2_begin();
    void reset_reply();

    // Reply evaluation and authentication (http_proxy_client_auth.cpp).
    void evaluate_reply();
    void authenticate();
    void auth_basic(const HTTPProxy::ProxyAuthenticate& pa);
    void auth_digest(const HTTPProxy::ProxyAuthenticate& pa);
    void auth_ntlm(const HTTPProxy::ProxyAuthenticate& pa);
    void auth_ntlm_phase2(const std::string& challenge);
    // Closes this connection and opens a new one, which sends the CONNECT with pending_headers_.
    void reconnect();

    std::string proxy_host_;
    std::string proxy_port_;
    std::string server_host_;
    std::string server_port_;
    asio::ip::tcp::socket socket_;
    ClientConfig::Ptr config_;
    TransportClientParent* parent_;  // not owned
    RCPtr<Link> link_;
    asio::ip::tcp::endpoint proxy_endpoint_;
    bool halted_ = false;
    std::uint32_t connect_count_ = 0;
    ProxyResponseLimit response_limit_;
    bool proxy_established_ = false;
    int reply_status_ = REPLY_MORE;
    Reply reply_;
    std::uint32_t parser_state_ = 0;
    SecretString pending_headers_;
    bool ntlm_phase2_pending_ = false;
    std::uint64_t drain_remaining_ = 0;
};

// The plain stream link, with the one extra the proxy client needs: tunnel bytes that arrived in the
// same read as the proxy's 200 reply go through the link's own packet extraction.
class Client::Link : public TCPTransport::TCPLink<asio::ip::tcp::socket, Client, false> {
    using Base = TCPTransport::TCPLink<asio::ip::tcp::socket, Client, false>;

public:
    Link(Client* handler, asio::ip::tcp::socket& socket, std::size_t spare_limit, const FrameContext& frame_context,
         SessionStats::Ptr stats)
        : Base(handler, socket, spare_limit, frame_context, std::move(stats))
    {
    }

    void inject(BufferAllocated& buf) { this->extract_packets(buf); }
};

}  // namespace corvane::HTTPProxyTransport
