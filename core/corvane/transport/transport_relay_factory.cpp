/*
 * Parks a live connection between two sessions and gives it to the next one. The constructor
 * points the transport at a null parent, whose two error calls end in one kept record;
 * create_client and is_relay read that record to choose between the real transport and a
 * placeholder. The placeholder copies its answers at construction and holds the failure until
 * start delivers it or stop discards it. The factory stays responsible for stopping the transport
 * until create_client has handed it over.
 */
#include "core/corvane/transport/transport_relay_factory.hpp"

#include <utility>

#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/foundation/log.hpp"

namespace corvane {

// --- NullParent ---

void TransportRelayFactory::NullParent::transport_error(Error::Type fatal_err, const std::string& err_text)
{
    CRVN_LOG("TransportRelayFactory: Transport Error in null parent: " << Error::name(fatal_err) << " : "
                                                                        << err_text);
    keep(false, fatal_err, err_text);
}

void TransportRelayFactory::NullParent::proxy_error(Error::Type fatal_err, const std::string& err_text)
{
    CRVN_LOG("TransportRelayFactory: Proxy Error in null parent: " << Error::name(fatal_err) << " : "
                                                                    << err_text);
    keep(true, fatal_err, err_text);
}

void TransportRelayFactory::NullParent::keep(bool proxy, Error::Type type, const std::string& text)
{
    // A later report leaves the record alone, so the next session learns the original cause: a
    // transport error followed by a proxy error stays the transport error.
    if (!kept_error_)
        kept_error_ = KeptError{proxy, type, text};
}

void TransportRelayFactory::NullParent::disable_keepalive(std::uint32_t& keepalive_ping,
                                                         std::uint32_t& keepalive_timeout)
{
    keepalive_ping = 0;
    keepalive_timeout = 0;
}

// --- TransportClientNull ---

TransportRelayFactory::TransportClientNull::TransportClientNull(const TransportClient& transport)
    : addr_(transport.remote_address()), protocol_(transport.protocol())
{
    transport.remote_endpoint_info(host_, port_, proto_, ip_addr_);
}

TransportRelayFactory::TransportClientNull::TransportClientNull(const TransportClient& transport,
                                                                TransportClientParent* parent,
                                                                KeptError error)
    : TransportClientNull(transport)
{
    parent_ = parent;
    pending_error_ = std::move(error);
}

void TransportRelayFactory::TransportClientNull::start()
{
    if (!pending_error_ || !parent_)
        return;
    // Taken out first: the parent may stop and release this client inside the call.
    const KeptError error = std::move(*pending_error_);
    // Moving the value out leaves the optional engaged, so it has to be reset here; a second start
    // then returns early instead of reporting again.
    pending_error_.reset();
    if (error.proxy)
        parent_->proxy_error(error.type, error.text);
    else
        parent_->transport_error(error.type, error.text);
}

void TransportRelayFactory::TransportClientNull::stop()
{
    pending_error_.reset();
}

void TransportRelayFactory::TransportClientNull::remote_endpoint_info(std::string& host, std::string& port,
                                                                     std::string& proto,
                                                                     std::string& ip_addr) const
{
    host = host_;
    port = port_;
    proto = proto_;
    ip_addr = ip_addr_;
}

void TransportRelayFactory::TransportClientNull::set_parent(TransportClientParent* parent)
{
    parent_ = parent;
}

// --- TransportRelayFactory ---

TransportRelayFactory::TransportRelayFactory(asio::io_context& io_context, TransportClient::Ptr transport,
                                             bool carries_tunnel_protocol)
    : io_context_(&io_context),
      transport_(std::move(transport)),
      null_parent_(std::make_unique<NullParent>(carries_tunnel_protocol))
{
    transport_->set_parent(null_parent_.get());
}

TransportRelayFactory::~TransportRelayFactory()
{
    // After a hand-over the connection belongs to the next session, and stopping it here would cut
    // that session off.
    if (!handed_over_)
        transport_->stop();
    // The transport holds this parent as a plain pointer, so it may go only once stop or
    // set_parent has ended its use.
    null_parent_.reset();
    transport_.reset();
}

TransportClient::Ptr TransportRelayFactory::create_client(asio::io_context& io_context,
                                                          TransportClientParent* parent)
{
    if (&io_context != io_context_)
        throw Exception("TransportRelayFactory: inconsistent io_context");
    // handed_over_ stays false on this path, so the destructor still stops the failed transport,
    // which the idempotent stop allows.
    if (const auto& error = null_parent_->kept_error())
        return TransportClient::Ptr(new TransportClientNull(*transport_, parent, *error));
    // From here on failures go to the new parent, so the null parent's record stays empty and
    // is_relay keeps answering true.
    transport_->set_parent(parent);
    handed_over_ = true;
    return transport_;
}

bool TransportRelayFactory::is_relay()
{
    return !null_parent_->kept_error().has_value();
}

}  // namespace corvane
