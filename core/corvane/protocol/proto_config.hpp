#pragma once
// The protocol configuration: every setting of the tunnel protocol that one connection attempt needs.
// The client configuration builds one per client configuration (a second one for a relay session),
// installs the factories and random sources, and loads it from the profile; every connection attempt
// then works on its own copy, which the client session completes (transport protocol, per-connection
// peer information) and which the server's push may change. The key contexts, the control-channel
// wrapping and the data channel read it.
//
// Copies share the factories, the frame, the random sources and the peer-information sets, and hold
// their own values and their own key bytes, so nothing a session changes reaches the configuration it
// was copied from. A configuration is used by one thread at a time; its count is not thread-safe.

#include <cstdint>
#include <string>

#include "core/corvane/foundation/buffer.hpp"
#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/foundation/frame.hpp"
#include "core/corvane/foundation/log.hpp"
#include "core/corvane/foundation/option_list.hpp"
#include "core/corvane/foundation/rc.hpp"
#include "core/corvane/foundation/time.hpp"
#include "core/corvane/openssl/crypto/crvn_hmac.hpp"
#include "core/corvane/openssl/crypto/random_api.hpp"
#include "core/corvane/openssl/crypto/static_key.hpp"
#include "core/corvane/openssl/crypto/tls_crypt.hpp"
#include "core/corvane/openssl/ssl/ssl_api.hpp"
#include "core/corvane/protocol/app_control_settings.hpp"
#include "core/corvane/protocol/compress_context.hpp"
#include "core/corvane/protocol/crypto_dc_settings.hpp"
#include "core/corvane/protocol/peer_info.hpp"
#include "core/corvane/protocol/protocol.hpp"
#include "core/corvane/protocol/tls_crypt_metadata.hpp"
#include "core/corvane/protocol/tls_prf.hpp"

namespace corvane {

// The protocol context; its class-wide logger also carries the configuration's log lines.
class ProtoContext;

// A protocol directive of the profile is missing, malformed or contradicts another.
CRVN_OPTION_ERROR(proto_option_error);
// A setting the server pushed was refused; the text says which ("Problem accepting ...").
CRVN_OPTION_ERROR(process_server_push_error);

class ProtoConfig : public RCCopyable<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<ProtoConfig>;
    // The protocol context's logger (level 1 by default, 2 at most).
    using Logging = logging::LoggingMixin<1, 2, ProtoContext>;

    // Which options load_timeouts reads.
    enum LoadKind {
        LOAD_SERVER = 0,  // a server's profile (not used by this client)
        LOAD_CLIENT = 1,  // the client's profile
        LOAD_PUSH = 2,    // options pushed by the server
    };

    // Bits of tls_crypt_mode.
    enum : std::uint32_t {
        TLS_CRYPT = 1,
        TLS_CRYPT_V2 = 2,
        DYNAMIC_TLS_CRYPT = 4,  // the server pushed "dyn-tls-crypt": later keys use exported key material
    };

    // Values of dev_type.
    enum : std::uint32_t {
        DEV_NONE = 0,
        DEV_TAP = 1,
        DEV_TUN = 2,
    };

    // Fills the configuration from the profile, in a fixed order: device type, data-channel cipher and
    // digest, control-channel protection (tls-auth, tls-crypt, tls-crypt-v2; read with the prefix
    // "relay-" in relay mode) and key direction, compression under the client's policy, MTU and MSS
    // settings, timeouts and keepalive. Throws proto_option_error, the accessors' option_error,
    // CryptoAlgs::crypto_alg for an unknown algorithm, CompressContext::compressor_unavailable and the
    // key parsers' errors; a failure leaves the configuration partly filled.
    void load(OptionList& opt, const ProtoContextCompressionOptions& pco, int default_key_direction, bool server);

    // Reads the renegotiation, handshake, retransmission and keepalive durations and "auth-nocache";
    // values the options do not set keep their current ones, and the derived values (expire interval,
    // become-primary delay, the timers of 8-byte-block ciphers) are recomputed from them.
    void load_timeouts(OptionList& opt, LoadKind kind);

    // Reads "mssfix" leniently: a missing or invalid value is logged and disables the default bound
    // instead of failing. Throws only for an argument longer than 16 characters.
    void parse_mssfix(OptionList& opt);

    // Makes the tls-crypt context (HMAC-SHA256, AES-256-CTR) unless one exists. Throws
    // proto_option_error ERR_INVALID_OPTION_CRYPTO when the algorithm table lacks either algorithm.
    void set_tls_crypt_algs();

    // The options string of the key-method-2 message, which peers compare for compatibility. Built
    // once per configuration copy and cached, so a later push does not change what this copy sends.
    // Throws CryptoDCSettings::no_data_channel_factory when the size of the data-channel overhead needs
    // a context and no factory is installed (never for BF-CBC).
    std::string options_string();
    // Bytes the link adds to a tunnel packet: data-channel protection, stream framing, compression
    // framing, the pushed peer id and the data-packet header.
    std::uint32_t link_mtu_overhead();
    // The peer-information text of the key-method-2 message: the client's capabilities as "IV_" lines,
    // then the client's and the connection's extra pairs. `epoch_supported`: the tunnel can run the
    // epoch data format.
    std::string peer_info_string(bool epoch_supported) const;

    // Applies the server's pushed settings (cipher, digest, key derivation, protocol flags, compression,
    // peer id, application control, timeouts) in that order. The first refusal throws
    // process_server_push_error; the settings applied before it stay.
    void process_push(OptionList& opt, const ProtoContextCompressionOptions& pco);
    // Reads the last "custom-control" option (maximum message size, encodings, protocols) into
    // app_control_config; nothing without one. Throws process_server_push_error.
    void parse_custom_app_control(OptionList& opt);
    // The settings in force, one line each, for the log.
    std::string show_options() const;

    bool tls_auth_enabled() const noexcept { return static_cast<bool>(hmac_context); }

    // --- the fields; "load" marks what load() sets ---

    SSLFactoryAPI::Ptr tls_factory;  // TLS sessions; its mode tells client from server
    CryptoDCSettings dc_settings;    // data-channel choice, factory and context
    TLSPRFFactory::Ptr tls_prf_factory;
    Frame::Ptr frame;
    const Time* now = nullptr;  // the owner's current time (not owned)
    StrongRandomAPI::Ptr strong_rng;  // keys and session ids
    RandomAPI::Ptr weak_rng;          // non-secret choices

    bool relay_mode = false;             // the relay session's configuration: "relay-" directives, IV_RELAY
    bool data_channel_deferred = false;  // build the data channel only after the push was applied
    bool send_credentials = true;        // the key-method-2 message carries username and password
    bool cc_exit = false;                // the server takes the exit notification on the control channel

    Protocol protocol;  // the connected transport (set by the client session; load clears it)
    std::uint32_t dev_type = DEV_NONE;  // load: DEV_TUN
    CompressContext compression;        // load, push

    // Control-channel protection (load): the static key of tls-auth or tls-crypt or the client key of
    // tls-crypt-v2, and its mode bits, contexts and factories.
    CorvaneStaticKey control_key;
    std::uint32_t tls_crypt_mode = 0;
    bool v2_server_key_ids = false;  // server side: tls-crypt-v2 keys come from a directory by key id
    std::string v2_server_key_dir;
    BufferAllocated wrapped_client_key;  // tls-crypt-v2: sent after the client's first packets
    // Server side: the flag word of an early-negotiation entry (type 1) put into the server's hard reset
    // (bit 0 asks a tls-crypt-v2 client to resend its wrapped key); 0, the default, sends the reset
    // without a payload. Never set by loading a profile.
    std::uint16_t server_early_neg_flags = 0;
    CrvnHMACFactory::Ptr hmac_factory;
    CrvnHMACContext::Ptr hmac_context;  // tls-auth is in force exactly when this is set
    int key_direction = -1;             // tls-auth key halves: 0, 1, or -1 bidirectional
    TLSCryptFactory::Ptr crypt_factory;
    TLSCryptContext::Ptr crypt_context;
    TLSCryptMetadataFactory::Ptr metadata_factory;

    // Durations (load, push).
    Time hand_window;              // the TLS negotiation of a key must finish within it
    Time become_primary;           // after activation, until a new key becomes primary
    Time reneg_interval;           // key renegotiation
    Time expire_interval;          // a key expires this long after its creation
    Time tls_timeout;              // control-channel retransmission
    Time keepalive_ping;           // keepalive ping period
    Time keepalive_timeout;        // receive timeout once the primary key is active
    Time keepalive_timeout_early;  // receive timeout before that

    PeerInfo::Set::Ptr client_peer_info;  // pairs of the client configuration
    AppControlSettings app_control_config;  // the server's "custom-control"
    PeerInfo::Set::Ptr transport_peer_info;  // pairs of this connection (IV_HWADDR)
    bool push_peer_info = false;             // the client may announce its hardware address

    bool peer_id_set = false;  // the server pushed a peer id: data packets use P_DATA_V2
    int peer_id = -1;

    std::uint32_t tun_mtu = 1500;      // load: "tun-mtu"
    std::uint32_t tun_mtu_max = 1600;  // load: "tun-mtu-max"; announced as IV_MTU
    std::uint32_t mssfix = 0;          // MSS bound, 0 none (load: "mssfix")
    bool mssfix_mtu = false;
    bool mssfix_fixed = false;
    bool mssfix_default = true;  // the bound is the default one
    std::uint32_t mss_clamp = 0;  // the effective MSS value, computed with the data channel; 0 no clamp
    std::uint64_t mssfix_ctrl = 1280;  // largest control packet (load: "mssfix-ctrl")

    std::string options_string_cache;
    bool auth_nocache = false;  // "auth-nocache" in the profile or the push

private:
    // The tls-crypt algorithms (HMAC-SHA256, AES-256-CTR) when the algorithm table knows both.
    static bool tls_crypt_algs(CryptoAlgs::Type& digest, CryptoAlgs::Type& cipher) noexcept;

    void load_dev_type(OptionList& opt);
    CryptoAlgs::Type load_cipher_and_digest(OptionList& opt);
    void load_control_channel(OptionList& opt, CryptoAlgs::Type auth_digest);
    void load_compression(OptionList& opt, const ProtoContextCompressionOptions& pco);
    void push_cipher_and_digest(OptionList& opt);
    void push_key_derivation(OptionList& opt);
    void push_protocol_flags(OptionList& opt);
    void push_compression(OptionList& opt, const ProtoContextCompressionOptions& pco);
    void push_peer_id(OptionList& opt);
};

}  // namespace corvane
