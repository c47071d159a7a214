// Which servers and transports a connect may use: refusal of what this client does not do, narrowing of
// the server list for a proxy or a protocol override, and the transport factory for the current server.

#include "core/corvane/config/client_options.hpp"

#include <utility>

#include "core/corvane/openssl/crypto/digest_factory.hpp"
#include "core/corvane/openssl/crypto/openssl_crypto_api.hpp"
#include "core/corvane/transport/http_proxy_config.hpp"
#include "core/corvane/transport/tcp_transport.hpp"
#include "core/corvane/transport/udp_transport.hpp"

namespace corvane {

// The checks run in order and the first refusal throws option_error, so a profile with several
// problems reports one. "secret" is looked at before "client": a static-key profile is told about
// its encryption mode, not about a missing client directive.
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
    // An absent "mode" passes. When it is present it must be exactly two words: `mode p2p` is
    // accepted, `mode server` and `mode p2p x` are refused. The size test stands before ref(1),
    // which is therefore read only when the argument exists.
    if (const Option* o = opt.get_ptr("mode")) {
        o->validate_arg(1, 128);
        if (o->size() != 2 || o->ref(1) != "p2p")
            throw option_error(ERR_INVALID_CONFIG, "Only 'mode p2p' supported");
    }
    // The argument is fetched before the word count is tested because the refusal quotes it.
    // `key-method 2` passes; `key-method 1` and `key-method 2 x` do not.
    if (const Option* o = opt.get_ptr("key-method")) {
        const std::string& method = o->get(1, 128);
        if (o->size() != 2 || method != "2")
            throw option_error(ERR_INVALID_OPTION_VAL, "Only 'key-method 2' is supported: " + method);
    }
}

// Folds address-family variants into one number so that protocols can be compared by transport
// alone: UDPv4 and UDPv6 both give 0, TCPv6 gives 1, TLSv4 gives 5. Any protocol not listed gives
// -1, so two of those compare as equal. require_tcp_for_proxy and make_transport_factory test 0, 1
// and 5 as plain numbers and must change along with this table.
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

// An undefined protocol means no restriction and leaves the list whole. Otherwise the address
// family is disregarded: for TCPv4 a TCPv6 entry stays, while a TLS entry goes. Whether anything
// matches is not checked here; require_tcp_for_proxy does that before it calls.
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
    // A TCP-only proxy outranks the protocol override, which is not consulted on this path. TLS
    // entries are class 5 and do not count as TCP, so a list with nothing but TLS entries is
    // refused.
    if (tcp_only_proxy) {
        if (!any_of_class(1))
            throw option_error(ERR_INVALID_CONFIG,
                               "cannot connect via TCP-based proxy because no TCP server entries exist in profile");
        filter_by_transport_class(remote_list, Protocol(Protocol::TCP));
        return;
    }
    // An override that no entry can satisfy is ignored instead of emptying the list: TCP asked of
    // a list with only UDP entries leaves those entries in place and raises no error.
    if (proto_override.defined() && any_of_class(transport_class(proto_override)))
        filter_by_transport_class(remote_list, proto_override);
}

// The choice is made for the entry that is current at the time of the call and stays until the
// next call. remote_list_ must be set, and with an HTTP proxy cp_main_ and its tls_factory as
// well, since they are dereferenced to reach the library context.
std::string ClientOptions::make_transport_factory()
{
    const Protocol proto = remote_list_->get_item(remote_list_->current_index())->transport_protocol;
    const int cls = transport_class(proto);

    // The factory and its kind are built in locals and stored at the end, so that a throw below
    // leaves the previous pair in place and the two members always describe the same transport.
    TransportClientFactory::Ptr factory;
    TransportKind kind = TransportKind::NONE;
    if (!http_proxy_options_) {
        if (cls == 1 || cls == 5) {
            TCPTransport::ClientConfig::Ptr tcp = TCPTransport::ClientConfig::new_obj();
            tcp->server_list = remote_list_;
            tcp->frame = frame_;
            tcp->stats = cli_stats_;
            tcp->socket_protector = socket_protect_;
            // TLS shares the TCP configuration and differs by this flag. The CA text is handed
            // over in both cases.
            tcp->tls_mode = cls == 5;
            tcp->tls_ca_pem = tls_ca_;
            factory = tcp;
            kind = cls == 5 ? TransportKind::TLS : TransportKind::TCP;
        } else if (cls == 0) {
            UDPTransport::ClientConfig::Ptr udp = UDPTransport::ClientConfig::new_obj();
            udp->server_list = remote_list_;
            udp->frame = frame_;
            udp->stats = cli_stats_;
            udp->socket_protector = socket_protect_;
            udp->accept_any_source = server_addr_float_;
            factory = udp;
            kind = TransportKind::UDP;
        } else {
            throw option_error(ERR_INVALID_OPTION_VAL, "internal error: unknown transport protocol");
        }
    } else {
        // Stricter than the direct branch: class 5 is refused here too. A list narrowed by
        // require_tcp_for_proxy for a TCP-only proxy holds only class 1 entries, so this catches a
        // list that did not go through that step.
        if (cls != 1)
            throw option_error(ERR_INVALID_CONFIG, "internal error: no TCP server entries for HTTP proxy transport");
        HTTPProxyTransport::ClientConfig::Ptr proxy = HTTPProxyTransport::ClientConfig::new_obj();
        proxy->server_list = remote_list_;
        proxy->frame = frame_;
        proxy->stats = cli_stats_;
        // Digest authentication to the proxy hashes in the same library context as the tunnel's TLS.
        proxy->digest_factory.reset(new CryptoDigestFactory<OpenSSLCryptoAPI>(cp_main_->tls_factory->lib_ctx()));
        proxy->socket_protector = socket_protect_;
        proxy->http_proxy_options = http_proxy_options_;
        // Client nonces for Digest and NTLM must not be predictable.
        proxy->rng = rng_;
        factory = proxy;
        kind = TransportKind::HTTP_PROXY;
    }

    transport_factory_ = std::move(factory);
    transport_kind_ = kind;

    return remote_list_->current_server_host();
}

}  // namespace corvane
