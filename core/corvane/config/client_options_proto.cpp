// The frame, the protocol configurations and the peer information of the client options.

#include <openssl/crypto.h>

#include <algorithm>
#include <map>

#include "core/corvane/config/client_options.hpp"
#include "core/corvane/config/profile_summary.hpp"
#include "core/corvane/foundation/log.hpp"
#include "core/corvane/openssl/crypto/crvn_hmac.hpp"
#include "core/corvane/openssl/crypto/openssl_crypto_api.hpp"
#include "core/corvane/openssl/crypto/tls_crypt.hpp"
#include "core/corvane/openssl/ssl/ssl_config.hpp"
#include "core/corvane/protocol/crypto_dc_select.hpp"
#include "core/corvane/protocol/crypto_tls_prf.hpp"
#include "core/corvane/protocol/tls_crypt_metadata.hpp"

namespace corvane {

// Lays out the packet buffers and turns the profile plus the application's settings into protocol
// configurations. The frame has to exist first, because the protocol configuration hands it to the
// TLS settings, the data-channel factory and the result. The same builder serves the main and the
// relay configuration: it loads TLS, makes a factory from it, installs the crypto factories, loads
// the protocol options, and then attaches credentials policy, peer information, clock and random
// sources. It reads members the constructor has already filled, so the random sources, autologin
// flags and compression options must be set before it runs.
Frame::Ptr ClientOptions::frame_init(bool align_adjust, std::size_t mtu_max, std::size_t control_channel_payload,
                                     bool verbose)
{
    constexpr std::size_t headroom = 512;
    constexpr std::size_t tailroom = 512;
    constexpr std::size_t align_block = 16;
    // The floor applies to small MTUs: 1500 gives 2012 and is raised to 2048, while 1600 gives
    // 2112 and is kept.
    const std::size_t payload = std::max<std::size_t>(mtu_max + 512, 2048);

    Frame::Ptr frame(new Frame(FrameContext(headroom, payload, tailroom, 0, align_block, 0)));
    if (align_adjust) {
        // Link reads carry the link's own header in front of the protocol packet: one byte of opcode on
        // datagrams, and the two-byte length as well on streams.
        frame->set_context(Frame::READ_LINK_TCP, FrameContext(headroom, payload, tailroom, 3, align_block, 0));
        frame->set_context(Frame::READ_LINK_UDP, FrameContext(headroom, payload, tailroom, 1, align_block, 0));
    }
    // Taking the minimum means the control-channel limit can shrink this payload but not enlarge
    // it: with a payload of 2112, a limit of 1140 gives 1140 and a limit of 3000 gives 2112.
    frame->set_context(Frame::WRITE_SSL_CIPHERTEXT,
                       FrameContext(headroom, std::min(payload, control_channel_payload), tailroom, 0, align_block, 0));
    frame->set_context(Frame::WRITE_SSL_CLEARTEXT,
                       FrameContext(headroom, payload, tailroom, 0, align_block, BufAllocFlags::MAY_GROW));
    // Runs after the last set_context, so the contexts replaced above are included when capacities
    // are evened out.
    frame->equalize_capacity(0xffff);

    if (verbose && Log::global_log) {
        CRVN_LOG("Frame=" << headroom << '/' << payload << '/' << tailroom << " control-channel-payload="
                          << frame->context(Frame::WRITE_SSL_CIPHERTEXT).payload());
    }
    return frame;
}

// Returns null for a relay request when the profile has no "relay-mode"; callers must test for
// that. Each call builds its own TLS configuration and factory, while frame, random sources,
// statistics and clock are shared between the results.
ProtoConfig::Ptr ClientOptions::make_proto_config(OptionList& opt, const Config& config, const ProfileSummary& summary,
                                                  bool relay)
{
    unsigned int load_flags = 1;
    if (relay) {
        if (!opt.exists("relay-mode"))
            return ProtoConfig::Ptr();
        load_flags = 5;  // the "relay-" variants of the TLS options
    }

    OpenSSLContext::Config::Ptr tls(new OpenSSLContext::Config());
    tls->set_external_pki_callback(config.external_pki, config.external_pki_alias);
    tls->set_frame(frame_);
    tls->set_flags(1);
    tls->set_debug_level(config.clientconf.ssl_debug_level);
    // Either side can switch the client certificate off: the application by its setting, the
    // profile by its summary. This is set before load, as is the key password.
    tls->set_local_cert_enabled(!config.clientconf.disable_client_cert && summary.client_cert_enabled);
    tls->enable_legacy_algorithms(config.clientconf.enable_legacy_algorithms);
    if (!config.clientconf.private_key_password.empty()) {
        // The TLS configuration takes a plain string: wipe that copy once it has taken its own.
        std::string password(config.clientconf.private_key_password.view());
        tls->set_private_key_password(password);
        OPENSSL_cleanse(password.data(), password.size());
    }
    tls->load(opt, load_flags);
    // The application's TLS settings follow load, so they are applied on top of what the profile
    // supplied. Empty cipher lists are skipped, which leaves the profile's choice alone.
    tls->set_tls_version_min_override(config.clientconf.tls_version_min_override);
    tls->set_tls_cert_profile_override(config.clientconf.tls_cert_profile_override);
    if (!config.clientconf.tls_cipher_list.empty())
        tls->set_tls_cipher_list(config.clientconf.tls_cipher_list);
    if (!config.clientconf.tls_ciphersuites.empty())
        tls->set_tls_ciphersuite_list(config.clientconf.tls_ciphersuites);

    ProtoConfig::Ptr cp(new ProtoConfig());
    cp->tls_factory = tls->new_factory();
    cp->relay_mode = relay;

    // Keys, IVs and session ids of the data channel come from the strong source only.
    cp->dc_settings.install_factory(CryptoDCFactory::Ptr(
        new CryptoDCSelect<OpenSSLCryptoAPI>(cp->tls_factory->lib_ctx(), frame_, cli_stats_, rng_)));
    cp->data_channel_deferred = true;

    cp->hmac_factory.reset(new CryptoCrvnHMACFactory<OpenSSLCryptoAPI>());
    cp->crypt_factory.reset(new CryptoTLSCryptFactory<OpenSSLCryptoAPI>());
    cp->metadata_factory.reset(new CryptoTLSCryptMetadataFactory());
    cp->tls_prf_factory.reset(new CryptoTLSPRFFactory());

    cp->load(opt, *proto_context_options_, config.default_key_direction, false);

    // False only for an autologin profile with neither autologin sessions nor an embedded
    // password. A session token can still turn it on later, in the copy session_config makes.
    cp->send_credentials = autologin_sessions_ || summary.has_embedded_password || !autologin_;
    cp->client_peer_info = build_peer_info(config, summary, autologin_sessions_);
    cp->push_peer_info = summary.push_peer_info;

    cp->frame = frame_;
    // Points into this object, so the configuration must not read its clock after the
    // ClientOptions is gone.
    cp->now = &now_;
    cp->strong_rng = rng_;
    cp->weak_rng = prng_;
    return cp;
}

// Builds a new set on each call, in a fixed order. Empty settings add no pair, and the version,
// sign-on and custom-protocol pairs at the end are sent whether or not push-peer-info is on.
PeerInfo::Set::Ptr ClientOptions::build_peer_info(const Config& config, const ProfileSummary& summary,
                                                  bool autologin_sessions)
{
    const ClientAPI::ConfigBase& c = config.clientconf;
    PeerInfo::Set::Ptr pi(new PeerInfo::Set());

    if (autologin_sessions)
        pi->append("IV_AUTO_SESS", "1");

    if (summary.push_peer_info) {
        if (!c.hw_addr_override.empty())
            pi->append("IV_HWADDR", c.hw_addr_override);
        pi->append("IV_SSL", OpenSSL_version(OPENSSL_VERSION));
        if (!c.platform_version.empty())
            pi->append("IV_PLAT_VER", c.platform_version);

        // The application's pairs override the profile's of the same key.
        std::map<std::string, std::string> extra;
        if (summary.peer_info_uv)
            for (const PeerInfo::KeyValue& kv : *summary.peer_info_uv)
                extra[kv.key] = kv.value;
        if (config.extra_peer_info)
            for (const PeerInfo::KeyValue& kv : *config.extra_peer_info)
                extra[kv.key] = kv.value;
        // The map leaves one value per key and yields keys in sorted order: B=1 and A=1 from the
        // profile with A=2 from the application become A=2, B=1.
        for (auto& [key, value] : extra)
            pi->append(key, value);
    }

    if (!c.gui_version.empty())
        pi->append("IV_GUI_VER", c.gui_version);
    if (!c.sso_methods.empty())
        pi->append("IV_SSO", c.sso_methods);
    // The fixed prefix precedes the application's list, so "foo" is sent as "2048,6:A,foo".
    if (!c.app_custom_protocols.empty())
        pi->append("IV_ACC", "2048,6:A," + c.app_custom_protocols);
    return pi;
}

}  // namespace corvane
