#pragma once
// What the datagram and the stream transport clients share on the way to a connection: take the
// current server from the server list (resolving it off the event loop when it has no usable address),
// log the endpoint, open the socket, ask the socket protector, and report a failure that ends the
// attempt (stop first, then one transport_error with type SUCCESS, the specific type being counted).
// Each client adds its connect, its link and its sends.
//
// Everything runs on the event-loop thread.

#include <exception>
#include <string>
#include <system_error>

#include "core/corvane/foundation/error_type.hpp"
#include "core/corvane/foundation/log.hpp"
#include "core/corvane/foundation/session_stats.hpp"
#include "core/corvane/transport/async_resolve.hpp"
#include "core/corvane/transport/attempt_texts.hpp"
#include "core/corvane/transport/endpoint_text.hpp"
#include "core/corvane/transport/remote_list.hpp"
#include "core/corvane/transport/socket_protect.hpp"
#include "core/corvane/transport/transport_client.hpp"

namespace corvane {

// PROTOCOL is asio::ip::udp or asio::ip::tcp.
template <typename PROTOCOL>
class SocketClientBase : public TransportClient, public AsyncResolvable<typename PROTOCOL::resolver> {
    using Resolvable = AsyncResolvable<typename PROTOCOL::resolver>;

public:
    using results_type = typename Resolvable::results_type;

    // Nothing once a link exists (also after stop). Otherwise connects at once when the current server
    // has a usable address, else resolves it first.
    void start() override
    {
        if (has_link())
            return;
        halted_ = false;
        on_start();
        try {
            if (server_list_->endpoint_available(&server_host_, &server_port_, &server_protocol_)) {
                start_connect_();
            } else {
                parent_->transport_resolving();
                if (!halted_)
                    this->start_lookup(server_host_, server_port_);
            }
        } catch (const std::exception& e) {
            fail_connect(Error::SUCCESS, e.what());
        }
    }

    void stop() override { stop_(); }

    void resolve_done(const std::error_code& error, const results_type& results) override
    {
        if (halted_)
            return;
        if (error) {
            fail_connect(Error::RESOLVE_ERROR,
                         attempt_text::resolve_error(server_host_, session_label() + " session", error.message()));
            return;
        }
        try {
            server_list_->set_endpoint_range(results);
            start_connect_();
        } catch (const std::exception& e) {
            fail_connect(Error::SUCCESS, e.what());
        }
    }

    IP::Addr remote_address() const override { return IP::Addr::from_asio(server_endpoint_.address()); }
    std::uint16_t remote_port() const override { return server_endpoint_.port(); }
    int native_handle() const override
    {
        // The event-loop library offers the descriptor only on a non-const socket; it is only read here.
        auto& socket = const_cast<typename PROTOCOL::socket&>(socket_);
        return socket.is_open() ? static_cast<int>(socket.native_handle()) : -1;
    }
    void remote_endpoint_info(std::string& host, std::string& port, std::string& proto,
                              std::string& ip_addr) const override
    {
        host = server_host_;
        port = server_port_;
        proto = server_protocol_.name();
        ip_addr = remote_address().to_string();
    }
    Protocol protocol() const override { return server_protocol_; }
    void set_parent(TransportClientParent* parent) override { parent_ = parent; }

protected:
    SocketClientBase(asio::io_context& io_context, RemoteList::Ptr server_list, SessionStats::Ptr stats,
                     BaseSocketProtect* socket_protector, TransportClientParent* parent)
        : Resolvable(io_context),
          socket_(io_context),
          parent_(parent),
          server_list_(std::move(server_list)),
          stats_(std::move(stats)),
          socket_protector_(socket_protector)
    {
    }
    // The derived client's destructor stops it first, while its link is still there to be halted.
    ~SocketClientBase() override = default;

    virtual bool has_link() const noexcept = 0;
    virtual void halt_link() noexcept = 0;
    // Called by start before anything else.
    virtual void on_start() {}
    // "UDP", or the protocol's name: the kind of session in the lookup failure's text.
    virtual std::string session_label() const = 0;
    // Takes the endpoint, opens and protects the socket (open_socket) and starts the connect.
    virtual void start_connect_() = 0;

    // The first half of a connect: the endpoint of the current address, the "Contacting" line,
    // transport_waiting, the socket opened for the endpoint's family and the protector's answer. False
    // when the client stopped on the way (a refused socket has been reported).
    bool open_socket(const std::string& via)
    {
        server_list_->get_endpoint(server_endpoint_);
        CRVN_LOG(attempt_text::contacting(endpoint_text(server_endpoint_), via));
        parent_->transport_waiting();
        if (halted_)
            return false;
        socket_.open(server_endpoint_.protocol());
        if (socket_protector_ && !socket_protector_->socket_protect(socket_.native_handle(), remote_address())) {
            fail_connect(Error::SOCKET_PROTECT_ERROR, "socket_protect error (" + via + ")");
            return false;
        }
        return true;
    }

    // The text of a failed connect: "<label> connect error on '<host>:<port>' (<endpoint>): <message>".
    std::string connect_error_text(const std::string& label, const std::error_code& error) const
    {
        return attempt_text::connect_error(label, server_host_, server_port_, endpoint_text(server_endpoint_), "",
                                           error.message());
    }

    // A failure that ends the attempt: counted as `counted` (nothing for SUCCESS), then stop, then one
    // transport_error with type SUCCESS. Nothing once stopped.
    void fail_connect(Error::Type counted, const std::string& text)
    {
        if (halted_)
            return;
        if (counted != Error::SUCCESS)
            stats_->error(counted);
        stop_();
        parent_->transport_error(Error::SUCCESS, text);
    }

    // Once only: halt the link, close the socket, drop the lookup. Never throws.
    void stop_() noexcept
    {
        if (halted_)
            return;
        halted_ = true;
        halt_link();
        std::error_code error;
        socket_.close(error);
        if (error)
            CRVN_LOG("socket close error: " << error.message());
        this->cancel_lookup();
    }

    std::string server_host_;
    std::string server_port_;
    Protocol server_protocol_;
    typename PROTOCOL::socket socket_;
    TransportClientParent* parent_;  // not owned
    typename PROTOCOL::endpoint server_endpoint_;
    bool halted_ = false;

private:
    RemoteList::Ptr server_list_;
    SessionStats::Ptr stats_;
    BaseSocketProtect* socket_protector_;  // not owned; may be null
};

}  // namespace corvane
