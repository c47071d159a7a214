#pragma once
// The client's evaluated configuration for one connect. The client API builds it once per connect from
// the parsed profile and the application's settings (ClientOptions::Config): the constructor reads the
// profile, refuses what this client does not support, and assembles everything a connection attempt
// needs: buffer frame, random sources, main and relay protocol configurations, server list, transport
// and tun factories, credentials, the options merged into every push, the pushed-options filter, and
// finally the report of profile options that nothing read. Construction completes or throws.
//
// Every profile option that construction reads is marked used in the profile, so the unused-option
// report at its end lists only what nothing looked at.
//
// One object lives for one connect, on the thread that runs it; it is not locked. Only the members
// shared with other threads (statistics, compression options, HTTP proxy options) have thread-safe
// counts.

#include <cstdint>
#include <string>
#include <utility>

#include "core/corvane/config/client_api_config.hpp"
#include "core/corvane/config/client_creds.hpp"
#include "core/corvane/config/option_name_set.hpp"
#include "core/corvane/config/push_options_base.hpp"
#include "core/corvane/config/pushed_options_filter.hpp"
#include "core/corvane/config/session_config.hpp"
#include "core/corvane/config/unused_options.hpp"
#include "core/corvane/foundation/client_event.hpp"
#include "core/corvane/foundation/frame.hpp"
#include "core/corvane/foundation/option_list.hpp"
#include "core/corvane/foundation/rc.hpp"
#include "core/corvane/foundation/session_stats.hpp"
#include "core/corvane/foundation/stop.hpp"
#include "core/corvane/foundation/time.hpp"
#include "core/corvane/openssl/crypto/mt_rand.hpp"
#include "core/corvane/openssl/crypto/openssl_random.hpp"
#include "core/corvane/protocol/compress_context.hpp"
#include "core/corvane/protocol/peer_info.hpp"
#include "core/corvane/protocol/proto_config.hpp"
#include "core/corvane/protocol/protocol.hpp"
#include "core/corvane/transport/http_proxy_options.hpp"
#include "core/corvane/transport/remote_list.hpp"
#include "core/corvane/transport/socket_protect.hpp"
#include "core/corvane/transport/transport_client.hpp"
#include "core/corvane/tun/external_tun.hpp"
#include "core/corvane/tun/layer.hpp"

namespace corvane {

class ExternalPKIBase;
class ProfileSummary;
// The connection driver's hook for reconnect decisions; the client API defines it.
class ReconnectNotify;

class ClientOptions : public RC<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<ClientOptions>;

    // IPv6 in the tunnel, as the application set it.
    enum IPv6Setting : std::int32_t {
        IPV6_NO = 0,
        IPV6_YES = 1,
        IPV6_DEFAULT = 2,
    };

    // The part of the settings the client options keep a copy of.
    struct Settings {
        ClientAPI::ConfigBase clientconf;
        std::int32_t proto_version_override = 0;  // 0 none, 1 IPv4, 2 IPv6
        Protocol proto_override;                  // NONE: no override
        std::int32_t ipv6 = IPV6_DEFAULT;
        std::string external_pki_alias;
    };

    // The settings the client API hands to the constructor. Borrowed pointers must outlive the object.
    struct Config : Settings {
        SessionStats::Ptr cli_stats;
        ClientEvent::Queue::Ptr cli_events;
        ProtoContextCompressionOptions::Ptr proto_context_options;
        HTTPProxyTransport::Options::Ptr http_proxy_options;  // may be empty
        int default_key_direction = -1;
        PeerInfo::Set::Ptr extra_peer_info;  // may be empty
        Stop* stop = nullptr;
        ExternalPKIBase* external_pki = nullptr;
        BaseSocketProtect* socket_protect = nullptr;
        ReconnectNotify* reconnect_notify = nullptr;
        RemoteList::RemoteOverride* remote_override = nullptr;  // set only when the application overrides
        ExternalTun::Factory* extern_tun_factory = nullptr;
    };

    // The transport a factory was chosen for (see make_transport_factory).
    enum class TransportKind {
        NONE,
        UDP,
        TCP,
        TLS,  // TLS over TCP
        HTTP_PROXY,
    };

    // Builds the configuration from `opt` (the parsed profile; options read are marked used) and
    // `config`. Throws option_error, ErrorCode and the failures of the parts it builds; the texts are in
    // client_options.cpp.
    ClientOptions(OptionList& opt, const Config& config);
    ~ClientOptions() override;
    ClientOptions(const ClientOptions&) = delete;
    ClientOptions& operator=(const ClientOptions&) = delete;

    // --- Frame and protocol configurations ---

    // The buffer layouts: every context headroom 512, payload P = max(mtu_max + 512, 2048), tailroom
    // 512, alignment 16; the link-read contexts aligned for their headers when `align_adjust`; the
    // control channel's payload capped at `control_channel_payload`; the TLS cleartext context may grow;
    // all capacities equalised. With `verbose`, logs "Frame=512/P/512 control-channel-payload=N".
    static Frame::Ptr frame_init(bool align_adjust, std::size_t mtu_max, std::size_t control_channel_payload,
                                 bool verbose);

    // A protocol configuration loaded from the profile: the main one, or with `relay` the relay one,
    // which is null unless the profile has "relay-mode". Passes on the TLS configuration's and the
    // protocol loader's failures.
    ProtoConfig::Ptr make_proto_config(OptionList& opt, const Config& config, const ProfileSummary& summary,
                                       bool relay);

    // The extra peer-information pairs: IV_AUTO_SESS, then (with push-peer-info) IV_HWADDR, IV_SSL,
    // IV_PLAT_VER and the profile's and the application's own pairs, then IV_GUI_VER, IV_SSO, IV_ACC.
    static PeerInfo::Set::Ptr build_peer_info(const Config& config, const ProfileSummary& summary,
                                              bool autologin_sessions);

    // --- Transport choice ---

    // Refuses static-key mode, "fragment", a profile without "client", a "mode" other than one "p2p",
    // a "key-method" other than one "2" (option_error).
    static void reject_unsupported_options(OptionList& opt);
    // Keeps the servers whose protocol is of the same transport class as `proto` (datagram, stream,
    // TLS, ...), in order, each resolved afresh, and resets the position; NONE changes nothing.
    static void filter_by_transport_class(RemoteList& remote_list, Protocol proto);
    // With a TCP-only proxy: keeps the plain TCP servers, or refuses when there is none. Else, with an
    // override: keeps the servers of its class when there are any.
    static void require_tcp_for_proxy(RemoteList& remote_list, Protocol proto_override, bool tcp_only_proxy);
    // Replaces the transport factory with one for the server list's current entry and returns that
    // entry's host as contacted. On failure the previous factory stays.
    std::string make_transport_factory();
    // The transport class of a protocol: 0 datagram, 1 stream, 2 local datagram, 3 local stream, 4 named
    // pipe, 5 TLS over TCP, -1 none.
    static int transport_class(Protocol proto) noexcept;

    // --- Sessions and credentials ---

    // A new configuration for one attempt, with a fresh copy of the relay configuration (when `relay`
    // and there is one) or of the main one.
    ClientProto::SessionConfig::Ptr session_config(bool relay) const;
    // Installs credentials (a null reference is ignored). Proxy credentials reach the HTTP proxy options
    // even while the credentials are locked; otherwise the given ones replace the held ones.
    void submit_creds(const ClientCreds::Ptr& creds);
    // Whether the settings and the profile could run with data-channel offload, and why not: the
    // reasons joined by LF. Marks the offending options used.
    static std::pair<bool, std::string> check_dco_compatibility(const ClientAPI::ConfigBase& config,
                                                                OptionList& opt);
    // The options that make a profile incompatible with data-channel offload.
    static const OptionNameSet& dco_incompatible_opts();

    // --- What the connection driver and the client API read ---

    const Settings& settings() const noexcept { return config_; }
    const Frame::Ptr& frame() const noexcept { return frame_; }
    Layer layer() const noexcept { return layer_; }
    const ProtoConfig::Ptr& proto_config() const noexcept { return cp_main_; }
    const ProtoConfig::Ptr& relay_proto_config() const noexcept { return cp_relay_; }
    const RemoteList::Ptr& remote_list() const noexcept { return remote_list_; }
    bool server_addr_float() const noexcept { return server_addr_float_; }
    const TransportClientFactory::Ptr& transport_factory() const noexcept { return transport_factory_; }
    TransportKind transport_kind() const noexcept { return transport_kind_; }
    const TunClientFactory::Ptr& tun_factory() const noexcept { return tun_factory_; }
    BaseSocketProtect* socket_protect() const noexcept { return socket_protect_; }
    ReconnectNotify* reconnect_notify() const noexcept { return reconnect_notify_; }
    const SessionStats::Ptr& stats() const noexcept { return cli_stats_; }
    const ClientEvent::Queue::Ptr& events() const noexcept { return cli_events_; }
    const ClientCreds::Ptr& creds() const noexcept { return creds_; }
    std::uint32_t server_poll_timeout() const noexcept { return server_poll_timeout_; }
    std::uint32_t tcp_queue_limit() const noexcept { return tcp_queue_limit_; }
    const ProtoContextCompressionOptions::Ptr& proto_context_options() const noexcept { return proto_context_options_; }
    const HTTPProxyTransport::Options::Ptr& http_proxy_options() const noexcept { return http_proxy_options_; }
    const std::string& userlocked_username() const noexcept { return userlocked_username_; }
    bool autologin() const noexcept { return autologin_; }
    bool autologin_sessions() const noexcept { return autologin_sessions_; }
    bool creds_locked() const noexcept { return creds_locked_; }
    const PushOptionsBase::Ptr& push_base() const noexcept { return push_base_; }
    const PushedOptionsFilter::Ptr& pushed_options_filter() const noexcept { return pushed_options_filter_; }
    const std::string& tls_ca() const noexcept { return tls_ca_; }
    const StrongRandomAPI::Ptr& rng() const noexcept { return rng_; }
    const WeakRandomAPI::Ptr& prng() const noexcept { return prng_; }
    // Time base both protocol configurations read as their clock.
    Time& now() noexcept { return now_; }

private:
    // Name sets of the unused-option report.
    UnusedOptionNames unused_names_;
    Settings config_;
    Time now_;
    StrongRandomAPI::Ptr rng_;
    WeakRandomAPI::Ptr prng_;
    Frame::Ptr frame_;
    Layer layer_;
    ProtoConfig::Ptr cp_main_;
    ProtoConfig::Ptr cp_relay_;
    RemoteList::Ptr remote_list_;
    bool server_addr_float_ = false;
    TransportClientFactory::Ptr transport_factory_;
    TransportKind transport_kind_ = TransportKind::NONE;
    TunClientFactory::Ptr tun_factory_;
    BaseSocketProtect* socket_protect_ = nullptr;
    ReconnectNotify* reconnect_notify_ = nullptr;
    SessionStats::Ptr cli_stats_;
    ClientEvent::Queue::Ptr cli_events_;
    ClientCreds::Ptr creds_;
    std::uint32_t server_poll_timeout_ = 10;
    std::uint32_t tcp_queue_limit_ = 64;
    ProtoContextCompressionOptions::Ptr proto_context_options_;
    HTTPProxyTransport::Options::Ptr http_proxy_options_;
    std::string userlocked_username_;
    bool autologin_ = false;
    bool autologin_sessions_ = false;
    bool creds_locked_ = false;
    PushOptionsBase::Ptr push_base_;
    PushedOptionsFilter::Ptr pushed_options_filter_;
    std::string tls_ca_;
};

}  // namespace corvane
