/*
 * Connects a client to its server over TCP and runs a plain or TLS link on the socket, as
 * configured. The connect's completion builds the link, posts its first receive and tells the
 * parent. After that the link calls back with packets, end of stream, errors and a drained queue,
 * and these are passed on to the parent.
 */
#include "core/corvane/transport/tcp_transport.hpp"

#include <exception>
#include <utility>

#include "core/corvane/foundation/log.hpp"
#include "core/corvane/openssl/ssl/ssl_config.hpp"
#include "core/corvane/transport/tcp_link.hpp"
#include "core/corvane/transport/tls_link.hpp"

namespace corvane::TCPTransport {

namespace {

using PlainLink = TCPLink<asio::ip::tcp::socket, Client, false>;
using SecureLink = TLSLink<asio::ip::tcp::socket, Client, false>;

}  // namespace

TransportClient::Ptr ClientConfig::create_client(asio::io_context& io_context, TransportClientParent* parent)
{
    return TransportClient::Ptr(new Client(io_context, this, parent));
}

void ClientConfig::apply_pushed_options(OptionList& opt)
{
    server_list->set_cache_lifetime(opt);
}

Client::Client(asio::io_context& io_context, ClientConfig* config, TransportClientParent* parent)
    : LinkSends(io_context, config->server_list, config->stats, config->socket_protector, parent),
      config_(config)
{
}

Client::~Client()
{
    stop_();
}

void Client::start_connect_()
{
    if (!open_socket(server_protocol_.name()))
        return;
    socket_.set_option(asio::ip::tcp::no_delay(true));
    socket_.async_connect(server_endpoint_, [self = Ptr(this)](const std::error_code& error) {
        self->connect_finished(error);
    });
}

void Client::connect_finished(const std::error_code& error)
{
    // The completion holds a counted reference, so it can still run after a stop; the parent must
    // hear nothing then.
    if (halted_)
        return;
    if (error) {
        fail_connect(Error::TCP_CONNECT_ERROR, connect_error_text(server_protocol_.name(), error));
        return;
    }
    try {
        make_link();
        link_->start();
        // Setting the mode after start is early enough: start only posts a receive, and asio never
        // runs its completion inside that call.
        if (!parent_->carries_tunnel_protocol())
            link_->set_unframed(true);
        parent_->transport_connecting();
    } catch (const std::exception& e) {
        fail_connect(Error::SUCCESS, e.what());
    }
}

void Client::make_link()
{
    if (!config_->tls_mode) {
        link_.reset(new PlainLink(this, socket_, config_->send_queue_spare_limit,
                                  config_->frame->context(Frame::READ_LINK_TCP), config_->stats));
        return;
    }
    OpenSSLContext::Config::Ptr tls_config(new OpenSSLContext::Config());
    tls_config->set_frame(config_->frame);
    // The outer session authenticates nobody on the client side: it has no certificate of its own.
    tls_config->set_local_cert_enabled(false);
    std::uint32_t flags = SSLConst::LOG_VERIFY_STATUS | SSLConst::ENABLE_CLIENT_SNI;
    if (!config_->tls_ca_pem.empty())
        tls_config->load_ca(config_->tls_ca_pem, true);
    else
        flags |= SSLConst::NO_VERIFY_PEER;
    tls_config->set_flags(flags);
    tls_factory_ = tls_config->new_factory();
    link_.reset(new SecureLink(this, socket_, config_->send_queue_spare_limit, config_->frame, config_->stats,
                               tls_factory_));
}

bool Client::link_packet(BufferAllocated& buf)
{
    // The parent may drop this client inside transport_recv; the reference keeps it until the answer is
    // read (its destructor halts the link, which then stops on its own).
    const Ptr self(this);
    parent_->transport_recv(buf);
    // Read after the parent call, so a stop_requeueing made inside it counts. False only prevents
    // the next receive; packets left in the current read are still delivered.
    return !requeue_stopped_;
}

void Client::link_error(const std::string& name)
{
    const std::string text = "Transport error on '" + server_host_ + ": " + name;
    // Stopping comes before the report because the parent may drop this client inside
    // transport_error; no member is touched after that call.
    stop_();
    parent_->transport_error(Error::TRANSPORT_ERROR, text);
}

void Client::link_eof()
{
    config_->stats->error(Error::NETWORK_EOF_ERROR);
    link_error("NETWORK_EOF_ERROR");
}

void Client::link_send_queue_drained()
{
    // With TLS this also arrives when a read ends on retry with no cleartext waiting, so records
    // may still be queued for the socket.
    parent_->send_queue_drained();
}

}  // namespace corvane::TCPTransport
