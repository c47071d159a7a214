#pragma once
// The HTTP proxy transport's factory: what every client of one connect through an HTTP proxy shares.
// The client configuration builds it when the client options hold HTTP proxy options; it makes one
// HTTPProxyTransport::Client (http_proxy_transport.hpp) per connection attempt.

#include <cstddef>

#include "core/corvane/foundation/frame.hpp"
#include "core/corvane/foundation/session_stats.hpp"
#include "core/corvane/openssl/crypto/digest_factory.hpp"
#include "core/corvane/openssl/crypto/random_api.hpp"
#include "core/corvane/transport/http_proxy_options.hpp"
#include "core/corvane/transport/remote_list.hpp"
#include "core/corvane/transport/socket_protect.hpp"
#include "core/corvane/transport/transport_client.hpp"

namespace corvane::HTTPProxyTransport {

class ClientConfig : public TransportClientFactory {
public:
    using Ptr = RCPtr<ClientConfig>;

    static Ptr new_obj() { return Ptr(new ClientConfig()); }

    // Defined with the client (http_proxy_transport.cpp).
    TransportClient::Ptr create_client(asio::io_context& io_context, TransportClientParent* parent) override;
    bool is_relay() override { return false; }
    void apply_pushed_options(OptionList& /*opt*/) override {}

    RemoteList::Ptr server_list;                    // the servers: the CONNECT target
    std::size_t spare_buffer_limit = 8;             // spent send buffers the link keeps for reuse
    Frame::Ptr frame;
    SessionStats::Ptr stats;
    Options::Ptr http_proxy_options;                // empty: the client's start reports a proxy error
    RandomAPI::Ptr rng;                             // strong source: Digest cnonce, NTLM client nonce
    DigestFactory::Ptr digest_factory;              // MD5 for Digest; MD4, MD5 and HMAC-MD5 for NTLM
    BaseSocketProtect* socket_protector = nullptr;  // not owned; may be null
};

}  // namespace corvane::HTTPProxyTransport
