// Which servers and transports a connect may use: refusal of what this client does not do, narrowing of
// the server list for a proxy or a protocol override, and the transport factory for the current server.

#include "core/corvane/config/client_options.hpp"

namespace corvane {

void ClientOptions::reject_unsupported_options(OptionList& opt)
{
    if (opt.exists("secret"))
        throw option_error(ERR_INVALID_OPTION_CRYPTO,
                           "sorry, static key encryption mode (non-SSL/TLS) is not supported");
    if (opt.exists("fragment"))
        throw option_error(ERR_INVALID_OPTION_VAL, "sorry, 'fragment' directive is not supported, nor is connecting "
                                                   "to a server that uses 'fragment' directive");
    // The TLS configuration picks client mode from "client" alone; the client API adds "client" to a
    // profile that has neither "tls-client" nor "pull".
    if (!opt.exists("client"))
        throw option_error(ERR_INVALID_CONFIG, "Neither 'client' nor both 'tls-client' and 'pull' options declared. "
                                               "Corvane3 client only supports --client mode.");
    if (const Option* o = opt.get_ptr("mode")) {
        o->validate_arg(1, 128);
        if (o->size() != 2 || o->ref(1) != "p2p")
            throw option_error(ERR_INVALID_CONFIG, "Only 'mode p2p' supported");
    }
    if (const Option* o = opt.get_ptr("key-method")) {
        const std::string& method = o->get(1, 128);
        if (o->size() != 2 || method != "2")
            throw option_error(ERR_INVALID_OPTION_VAL, "Only 'key-method 2' is supported: " + method);
    }
}

int ClientOptions::transport_class(Protocol proto) noexcept
{
    switch (proto.type()) {
    case Protocol::UDPv4:
    case Protocol::UDPv6:
    case Protocol::UDP:
        return 0;
    case Protocol::TCPv4:
    case Protocol::TCPv6:
    case Protocol::TCP:
        return 1;
    case Protocol::UnixDGram:
        return 2;
    case Protocol::UnixStream:
        return 3;
    case Protocol::NamedPipe:
        return 4;
    case Protocol::TLSv4:
    case Protocol::TLSv6:
    case Protocol::TLS:
        return 5;
    default:
        return -1;
    }
}

void ClientOptions::filter_by_transport_class(RemoteList& remote_list, Protocol proto)
{
    if (!proto.defined())
        return;
    const int cls = transport_class(proto);
    remote_list.keep_only([cls](Protocol p) { return transport_class(p) == cls; });
}

void ClientOptions::require_tcp_for_proxy(RemoteList& remote_list, Protocol proto_override, bool tcp_only_proxy)
{
    auto any_of_class = [&remote_list](int cls) {
        for (std::size_t i = 0; i < remote_list.size(); ++i)
            if (transport_class(remote_list.get_item(i)->transport_protocol) == cls)
                return true;
        return false;
    };
    if (tcp_only_proxy) {
        if (!any_of_class(1))
            throw option_error(ERR_INVALID_CONFIG,
                               "cannot connect via TCP-based proxy because no TCP server entries exist in profile");
        filter_by_transport_class(remote_list, Protocol(Protocol::TCP));
        return;
    }
    if (proto_override.defined() && any_of_class(transport_class(proto_override)))
        filter_by_transport_class(remote_list, proto_override);
}

std::string ClientOptions::make_transport_factory()
{
    const Protocol proto = remote_list_->get_item(remote_list_->current_index())->transport_protocol;
    const int cls = transport_class(proto);

    TransportKind kind = TransportKind::NONE;
    if (!http_proxy_options_) {
        if (cls == 1)
            kind = TransportKind::TCP;
        else if (cls == 5)
            kind = TransportKind::TLS;
        else if (cls == 0)
            kind = TransportKind::UDP;
        else
            throw option_error(ERR_INVALID_OPTION_VAL, "internal error: unknown transport protocol");
    } else {
        if (cls != 1)
            throw option_error(ERR_INVALID_CONFIG, "internal error: no TCP server entries for HTTP proxy transport");
        kind = TransportKind::HTTP_PROXY;
    }

    // SEAM: the UDP, TCP/TLS and HTTP proxy transports' client configurations are not in the tree yet.
    // Once they are, this makes the chosen one: UDP with the server list, frame, statistics, socket
    // protect and the float flag; TCP with the same, TLS mode for TLS and the "tls-ca" text; the proxy
    // with those, a digest factory on the main TLS factory's library context, the proxy options and the
    // strong random source. Until then the choice is recorded and no factory is held.
    transport_factory_.reset();
    transport_kind_ = kind;

    return remote_list_->current_server_host();
}

}  // namespace corvane
