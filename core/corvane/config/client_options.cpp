// Building the client options. The order matters: later steps read what earlier ones built, and every
// option read is marked used before the unused-option report runs last.

#include "core/corvane/config/client_options.hpp"

#include <algorithm>

#include "core/corvane/config/profile_summary.hpp"
#include "core/corvane/foundation/error_type.hpp"
#include "core/corvane/foundation/number_parse.hpp"
#include "core/corvane/openssl/crypto/crypto_algs.hpp"
#include "core/corvane/openssl/crypto/openssl_crypto_api.hpp"

namespace corvane {

namespace {

// "tcp-queue-limit": argument 1 of its last occurrence, 64 without one; 1 to 65536.
std::uint32_t read_tcp_queue_limit(OptionList& opt)
{
    constexpr std::uint32_t dflt = 64;
    const Option* o = opt.get_ptr("tcp-queue-limit");
    if (!o || o->size() < 2)
        return dflt;
    const std::uint32_t n = o->get_num<std::uint32_t>(1);
    if (n != dflt && (n < 1 || n > 65536))
        o->range_error<std::uint32_t>(1, 1, 65536);
    return n;
}

Layer layer_of(const ProtoConfig& cp) noexcept
{
    switch (cp.dev_type) {
    case ProtoConfig::DEV_TAP:
        return Layer(Layer::OSI_LAYER_2);
    case ProtoConfig::DEV_TUN:
        return Layer(Layer::OSI_LAYER_3);
    default:
        return Layer();
    }
}

}  // namespace

ClientOptions::ClientOptions(OptionList& opt, const Config& config)
    : config_(config),
      socket_protect_(config.socket_protect),
      reconnect_notify_(config.reconnect_notify),
      cli_stats_(config.cli_stats),
      cli_events_(config.cli_events),
      proto_context_options_(config.proto_context_options)
{
    if (!proto_context_options_)
        proto_context_options_.reset(new ProtoContextCompressionOptions());

    ProfileSummary summary(opt);
    // A profile the evaluation refused (server-locked, malformed settings) is not connected with: the
    // fields it left unread would silently take their defaults. The evaluation's own exception is
    // passed on, so the caller sees the same failure the later steps would have raised.
    if (summary.error) {
        if (summary.failure)
            std::rethrow_exception(summary.failure);
        throw Exception(summary.message);
    }
    userlocked_username_ = summary.user_locked_username;
    autologin_ = summary.autologin;
    autologin_sessions_ = autologin_ && config.clientconf.autologin_sessions;

    // Keys, IVs and session ids come from the strong source; the time-seeded twister only shuffles
    // servers and draws host prefixes.
    rng_.reset(new OpenSSLRandom());
    prng_.reset(new MTRand());

    // Frame.
    const std::uint32_t tun_mtu = parse_tun_mtu(opt, 0);
    const std::uint32_t tun_mtu_max = std::max(tun_mtu, parse_tun_mtu_max(opt, 1600));
    const std::uint32_t mssfix_ctrl = parse_mssfix_ctrl(opt);
    frame_ = frame_init(true, tun_mtu_max, mssfix_ctrl - 110, true);

    tcp_queue_limit_ = read_tcp_queue_limit(opt);

    pushed_options_filter_.reset(new PushedOptionsFilter(opt));

    // Protocol configurations and the data-channel algorithms they may negotiate.
    cp_main_ = make_proto_config(opt, config, summary, false);
    cp_relay_ = make_proto_config(opt, config, summary, true);
    CryptoAlgs::allow_default_dc_algs<OpenSSLCryptoAPI>(cp_main_->tls_factory->lib_ctx(),
                                                        !config.clientconf.enable_nonpreferred_dc_algorithms,
                                                        config.clientconf.enable_legacy_algorithms);
    layer_ = layer_of(*cp_main_);

    // HTTP proxy.
    if (config.http_proxy_options) {
        http_proxy_options_ = config.http_proxy_options;
        // The application's proxy replaces the profile's, credentials and options included: they are
        // not read, but must not be reported as unknown.
        for (const char* name : {"http-proxy-user-pass", "http-proxy-option"})
            if (const OptionList::IndexList* idx = opt.get_index_ptr(name))
                for (const std::uint32_t pos : *idx)
                    if (pos < opt.size())
                        opt[pos].touch();
    } else {
        http_proxy_options_ = HTTPProxyTransport::Options::new_from_options(opt);  // empty without "http-proxy"
    }

    // Server list.
    if (config.remote_override) {
        remote_list_.reset(new RemoteList(config.remote_override));
        remote_list_->set_random(prng_);
    } else {
        remote_list_.reset(new RemoteList(opt, "", true, prng_));
    }
    if (remote_list_->empty())
        throw option_error(ERR_INVALID_CONFIG, "no remote option specified");

    // Resolution caching follows tun persist; with an HTTP proxy only the proxy's own list caches (the
    // servers are resolved by the proxy), so the main list stays off.
    remote_list_->set_enable_cache(config.clientconf.tun_persist && !http_proxy_options_);
    if (http_proxy_options_ && http_proxy_options_->proxy_list)
        http_proxy_options_->proxy_list->set_enable_cache(config.clientconf.tun_persist);
    remote_list_->apply_server_override(config.clientconf.server_override);
    remote_list_->apply_port_override(config.clientconf.port_override);
    remote_list_->apply_proto_version_override(config.proto_version_override);

    require_tcp_for_proxy(*remote_list_, config.proto_override, static_cast<bool>(http_proxy_options_));

    if (opt.exists("remote-random"))
        remote_list_->randomize();

    server_addr_float_ = opt.exists("float");

    reject_unsupported_options(opt);

    const auto [dco_ok, dco_reasons] = check_dco_compatibility(config.clientconf, opt);
    if (config.clientconf.dco && !dco_ok)
        throw option_error(ERR_INVALID_CONFIG, "dco_compatibility: config/options are not compatible with dco");

    if (opt.exists("tls-ca"))
        tls_ca_ = opt.cat("tls-ca");

    const std::string session_name = make_transport_factory();

    opt.exists("block-outside-dns");

    // Tun factory.
    ExternalTunSettings tun_settings;
    tun_settings.tun_prop.session_name = session_name;
    if (tun_mtu != 0)
        tun_settings.tun_prop.mtu = static_cast<std::int32_t>(tun_mtu);
    tun_settings.tun_prop.mtu_max = static_cast<std::int32_t>(tun_mtu_max);
    tun_settings.tun_prop.google_dns_fallback = config.clientconf.google_dns_fallback;
    tun_settings.tun_prop.dhcp_search_domains_as_split_domains = config.clientconf.dhcp_domains_as_dns_domains;
    tun_settings.tun_prop.layer = layer_;
    tun_settings.frame = frame_;
    tun_settings.stats = cli_stats_;
    tun_settings.stop = config.stop;
    tun_settings.tun_persist = config.clientconf.tun_persist;
    if (config.extern_tun_factory)
        tun_factory_ = config.extern_tun_factory->new_tun_factory(tun_settings, opt);
    if (!tun_factory_)
        throw option_error(ERR_INVALID_CONFIG, "CORVANE_EXTERNAL_TUN_FACTORY: no tun factory");

    if (layer_.type() == Layer::OSI_LAYER_2)
        throw ErrorCode(Error::TAP_NOT_SUPPORTED, true, "OSI layer 2 tunnels are not currently supported");

    if (const Option* o = opt.get_ptr("server-poll-timeout")) {
        o->min_args(2);
        server_poll_timeout_ = parse_number_throw<std::uint32_t>(o->get(1, 16), "server-poll-timeout");
    }

    // Credentials. The embedded password goes into the credentials and nowhere else.
    ClientCreds::Ptr creds(new ClientCreds());
    if (summary.has_embedded_password) {
        creds->set_username(userlocked_username_);
        creds->set_password(summary.embedded_password);
        submit_creds(creds);
        creds_locked_ = true;
    } else if (autologin_sessions_) {
        submit_creds(creds);
        creds_locked_ = true;
    } else {
        submit_creds(creds);
    }

    // Options the profile contributes to every server push.
    push_base_.reset(new PushOptionsBase());
    for (const char* name : {"route", "route-ipv6", "redirect-gateway", "redirect-private", "dhcp-option"})
        push_base_->multi.extend(opt, name);
    push_base_->merge.extend(opt, "dns");
    for (const char* name : {"redirect-dns", "inactive", "route-metric", "block-ipv6", "block-ipv4"})
        push_base_->singleton.extend(opt, name);
    // IPv6 switched off by the application blocks it in the tunnel unless the profile says otherwise.
    // No IPv4 counterpart: nothing here would act on a bare "block-ipv4".
    if (config.ipv6 == IPV6_NO && !opt.get_index_ptr("block-ipv6"))
        push_base_->singleton.push_back(Option("block-ipv6"));
    push_base_->multi.update_map();
    push_base_->merge.update_map();
    push_base_->singleton.update_map();

    report_unused_options(opt, unused_names_);
}

ClientOptions::~ClientOptions() = default;

}  // namespace corvane
