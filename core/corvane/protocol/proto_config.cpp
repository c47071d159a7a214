/*
 * Turns a parsed option list into protocol settings: device type, algorithms, control channel
 * keys, compression, MTU, MSS clamp and timers. load writes fixed defaults first, then runs the
 * loaders. Their order matters: the auth digest feeds tls-auth, the MTU feeds the default clamp,
 * and the data cipher and renegotiation interval feed the derived timers. When an option is
 * refused by an exception, the fields assigned by then keep their new values.
 */
#include "core/corvane/protocol/proto_config.hpp"

#include <algorithm>

#include "core/corvane/foundation/assert.hpp"
#include "core/corvane/foundation/number_parse.hpp"
#include "core/corvane/foundation/unicode.hpp"

namespace corvane {

namespace {

constexpr std::size_t ALG_NAME_MAX = 128;
constexpr std::size_t SHORT_ARG_MAX = 16;
// Key sizes of tls-crypt-v2: the client's tls-crypt key and the server's wrapping key.
constexpr std::size_t V2_CLIENT_KEY_SIZE = CorvaneStaticKey::KEY_SIZE;
constexpr std::size_t V2_SERVER_KEY_SIZE = 128;

// Argument 1 of an algorithm directive: "none" exactly, else a table name in any case.
CryptoAlgs::Type algorithm_arg(const Option& o)
{
    o.min_args(2);
    o.validate_arg(1, ALG_NAME_MAX);
    const std::string& name = o.ref(1);
    return name == "none" ? CryptoAlgs::NONE : CryptoAlgs::lookup(name);
}

// A 256-byte key buffer as the control channel expects it: wiped when released, window full.
BufferAllocated control_key_storage(const unsigned char* key, std::size_t size)
{
    // A shorter key is padded with zeros and a longer one is cut: a 128-byte tls-crypt-v2 server
    // key fills the first 128 of the 256 bytes and the rest stay zero.
    BufferAllocated storage(CorvaneStaticKey::KEY_SIZE,
                            BufAllocFlags::ZERO_ON_FREE | BufAllocFlags::ZERO_ON_ALLOC | BufAllocFlags::START_FULL);
    std::memcpy(storage.data(), key, std::min(size, storage.size()));
    return storage;
}

}  // namespace

// Exceptions become false, since one escaping a noexcept function would end the program. On false,
// digest may already have been written.
bool ProtoConfig::tls_crypt_algs(CryptoAlgs::Type& digest, CryptoAlgs::Type& cipher) noexcept
{
    try {
        digest = CryptoAlgs::lookup("SHA256");
        cipher = CryptoAlgs::lookup("AES-256-CTR");
        return digest != CryptoAlgs::NONE && cipher != CryptoAlgs::NONE;
    } catch (...) {
        return false;
    }
}

// Fields not reset here, such as the MTUs and the HMAC and crypt contexts, enter with whatever
// they held before the call.
void ProtoConfig::load(OptionList& opt, const ProtoContextCompressionOptions& pco, int default_key_direction,
                       bool server)
{
    hand_window = Time::seconds(60);
    reneg_interval = Time::seconds(3600);
    tls_timeout = Time::seconds(1);
    keepalive_ping = Time::seconds(8);
    keepalive_timeout = Time::seconds(40);
    keepalive_timeout_early = Time::seconds(40);
    compression = CompressContext();
    protocol = Protocol();
    key_direction = default_key_direction;

    load_dev_type(opt);
    const CryptoAlgs::Type digest = load_cipher_and_digest(opt);
    load_control_channel(opt, digest);
    load_compression(opt, pco);

    tun_mtu = parse_tun_mtu(opt, tun_mtu);
    tun_mtu_max = parse_tun_mtu_max(opt, tun_mtu_max);

    parse_mssfix(opt);
    // Needs tun_mtu and the outcome of parse_mssfix, so it follows both. An MTU of 1500 gives a
    // clamp of 1492 with mssfix_mtu set; an MTU of 1400 gives 1400 with mssfix_fixed set.
    if (mssfix_default) {
        if (tun_mtu == 1500) {
            mssfix = 1492;
            mssfix_mtu = true;
        } else {
            mssfix = tun_mtu;
            mssfix_fixed = true;
        }
    }
    mssfix_ctrl = parse_mssfix_ctrl(opt);

    load_timeouts(opt, server ? LOAD_SERVER : LOAD_CLIENT);
}

void ProtoConfig::load_dev_type(OptionList& opt)
{
    // dev-type wins over dev, so a device may have a name of its own: "dev office" passes beside
    // "dev-type tun" but fails alone. Only the prefix is compared, so "tun0" is accepted.
    const Option* dev = opt.get_ptr("dev-type");
    if (!dev)
        dev = opt.get_ptr("dev");
    if (!dev)
        throw proto_option_error(ERR_INVALID_CONFIG, "missing dev-type or dev option");
    dev->min_args(2);
    dev->validate_arg(1, 64);
    const std::string& type = dev->ref(1);
    if (!type.starts_with("tun")) {
        if (type.starts_with("tap"))
            throw proto_option_error(ERR_INVALID_CONFIG, "TAP mode is not supported");
        throw proto_option_error(ERR_INVALID_OPTION_VAL, "bad dev-type");
    }
    dev_type = DEV_TUN;
}

// Falls back to BF_CBC and SHA1. The digest is returned as well as stored, because tls-auth uses
// the profile's value.
CryptoAlgs::Type ProtoConfig::load_cipher_and_digest(OptionList& opt)
{
    const Option* c = opt.get_ptr("cipher");
    dc_settings.choose_cipher(c ? algorithm_arg(*c) : CryptoAlgs::BF_CBC);
    const Option* a = opt.get_ptr("auth");
    const CryptoAlgs::Type digest = a ? algorithm_arg(*a) : CryptoAlgs::SHA1;
    dc_settings.choose_digest(digest);
    return digest;
}

void ProtoConfig::load_control_channel(OptionList& opt, CryptoAlgs::Type auth_digest)
{
    // In relay mode every option name looked up here except "client" gets the prefix, so
    // "relay-tls-auth" is read and a plain "tls-auth" is ignored.
    const std::string prefix = relay_mode ? "relay-" : "";

    if (const Option* o = opt.get_ptr(prefix + "tls-auth")) {
        // The exclusion tests look at contexts, not options. If none exists on entry, a clash
        // between tls-auth and tls-crypt surfaces only in the tls-crypt block, through the
        // hmac_context built here.
        if (crypt_context)
            throw proto_option_error(ERR_INVALID_OPTION_CRYPTO, "tls-auth and tls-crypt are mutually exclusive");
        o->min_args(2);
        control_key.parse(o->ref(1));
        // The MAC digest is the profile's "auth" even when an AEAD cipher makes the data channel ignore
        // it, so that AEAD profiles keep their tls-auth.
        bool explicit_digest = false;
        if (const Option* d = opt.get_ptr(prefix + "tls-auth-digest")) {
            auth_digest = algorithm_arg(*d);
            explicit_digest = true;
        }
        if (auth_digest != CryptoAlgs::NONE) {
            CRVN_CHECK(hmac_factory);  // installed by the client configuration before it loads
            hmac_context = hmac_factory->new_obj(auth_digest);
        } else if (!explicit_digest) {
            CRVN_LOG("WARNING: tls-auth key given with digest none: control packets are not authenticated");
        }
    }

    if (const Option* o = opt.get_ptr(prefix + "tls-crypt")) {
        if (hmac_context)
            throw proto_option_error(ERR_INVALID_OPTION_CRYPTO, "tls-auth and tls-crypt are mutually exclusive");
        if (crypt_context)
            throw proto_option_error(ERR_INVALID_OPTION_CRYPTO, "tls-crypt and tls-crypt-v2 are mutually exclusive");
        tls_crypt_mode = TLS_CRYPT;
        o->min_args(2);
        control_key.parse(o->ref(1));
        set_tls_crypt_algs();
    }

    if (const Option* o = opt.get_ptr(prefix + "tls-crypt-v2")) {
        if (hmac_context)
            throw proto_option_error(ERR_INVALID_OPTION_CRYPTO, "tls-auth and tls-crypt-v2 are mutually exclusive");
        if (crypt_context)
            throw proto_option_error(ERR_INVALID_OPTION_CRYPTO, "tls-crypt and tls-crypt-v2 are mutually exclusive");
        // Must precede the client key, whose constructor takes the digest size from crypt_context,
        // which is null until this call.
        set_tls_crypt_algs();
        o->min_args(2);
        const std::string& text = o->ref(1);
        // A client's text holds its own key, which becomes control_key, and the wrapped form kept
        // beside it. Otherwise it is the server's wrapping key, left unparsed when
        // v2_server_key_ids is set.
        if (opt.exists("client")) {
            TLSCryptV2ClientKey key(V2_CLIENT_KEY_SIZE, crypt_context->digest_size());
            key.parse(text);
            control_key.set(control_key_storage(key.key().c_data(), key.key().size()));
            wrapped_client_key = key.wrapped_key();
        } else if (!v2_server_key_ids) {
            TLSCryptV2ServerKey key(V2_SERVER_KEY_SIZE);
            key.parse(text);
            control_key.set(control_key_storage(key.key().c_data(), key.key().size()));
        }
        tls_crypt_mode = TLS_CRYPT_V2;
    }

    // The default is tested even when an option would replace it. Valid directions are 0, 1 and -1
    // for bidirectional.
    if (key_direction < -1 || key_direction > 1)
        throw proto_option_error(ERR_INVALID_OPTION_CRYPTO, "bad key-direction default");
    if (const Option* o = opt.get_ptr(prefix + "key-direction")) {
        o->min_args(2);
        o->validate_arg(1, SHORT_ARG_MAX);
        const std::string& dir = o->ref(1);
        if (dir == "0")
            key_direction = 0;
        else if (dir == "1")
            key_direction = 1;
        else if (dir == "bidirectional" || dir == "bi")
            key_direction = -1;
        else
            throw proto_option_error(ERR_INVALID_OPTION_CRYPTO, "bad key-direction parameter");
    }
}

void ProtoConfig::load_compression(OptionList& opt, const ProtoContextCompressionOptions& pco)
{
    const auto mode = pco.compression_mode;
    const bool allowed = mode != ProtoContextCompressionOptions::COMPRESS_NO;
    const bool asym = mode == ProtoContextCompressionOptions::COMPRESS_ASYM;

    if (const Option* o = opt.get_ptr("compress")) {
        if (o->size() < 2) {
            compression = CompressContext(allowed ? CompressContext::ANY : CompressContext::COMP_STUB, asym);
            return;
        }
        o->validate_arg(1, ALG_NAME_MAX);
        const std::string& name = o->ref(1);
        const CompressContext::Type method = CompressContext::method_from_name(name);
        // An unknown name is refused in every mode, but whether a known method is available
        // matters only when compression is allowed.
        if (method == CompressContext::NONE)
            throw proto_option_error(ERR_INVALID_OPTION_VAL,
                                     "Unknown compressor: '" + Unicode::utf8_printable(name, 0) + "'");
        if (allowed) {
            if (!CompressContext::method_available(method))
                throw CompressContext::compressor_unavailable();
            compression = CompressContext(method, asym);
        } else {
            // Compression is off: keep only the framing the server expects.
            const bool v2 = name == "stub-v2" || name == "lz4-v2";
            compression = CompressContext(v2 ? CompressContext::COMP_STUBv2 : CompressContext::COMP_STUB, false);
        }
    } else if (const Option* o = opt.get_ptr("comp-lzo")) {
        // With compression allowed, "comp-lzo no" still yields ANY, while a bare comp-lzo or one
        // with another argument selects LZO.
        const bool no = o->size() == 2 && o->ref(1) == "no";
        const CompressContext::Type method = !allowed ? CompressContext::LZO_STUB
                                             : no     ? CompressContext::ANY
                                                      : CompressContext::LZO;
        compression = CompressContext(method, asym);
    }
}

void ProtoConfig::parse_mssfix(OptionList& opt)
{
    const Option* o = opt.get_ptr("mssfix");
    if (!o)
        return;
    o->validate_arg(1, SHORT_ARG_MAX);
    if (o->size() < 2) {
        CRVN_LOG("Missing mssfix value, mssfix functionality disabled");
        mssfix_default = false;
        return;
    }
    const std::string& text = o->ref(1);
    std::uint32_t value = 0;
    // Parsing into 32 bits lets 70000 fail the range test instead of being truncated. A refused
    // value such as 500 leaves mssfix unchanged and clears mssfix_default, so load does not
    // substitute its own.
    if (parse_number(text, value) && value >= 576 && value <= 65535) {
        mssfix = value;
        mssfix_default = false;
    } else if (text != "0") {
        CRVN_LOG("Invalid mssfix value " << Unicode::utf8_printable(text, 0) << ", mssfix functionality disabled");
        mssfix_default = false;
    }
    const std::string flag = o->get_optional(2, SHORT_ARG_MAX);
    mssfix_mtu = flag == "mtu";
    mssfix_fixed = flag == "fixed";
}

void ProtoConfig::load_timeouts(OptionList& opt, LoadKind kind)
{
    parse_duration_option(opt, "reneg-sec", 10, 0, false, reneg_interval);

    // The window defaults to the renegotiation interval, so it is copied after reneg-sec is read.
    // The default 3600 s gives an expiry of 7200 s; a tran-window of 600 gives 4200 s.
    Time window = reneg_interval;
    parse_duration_option(opt, "tran-window", 10, 0, false, window);
    expire_interval = reneg_interval + window;

    parse_duration_option(opt, "hand-window", 10, 0, false, hand_window);

    if (CryptoAlgs::block_size(dc_settings.cipher()) == 8) {
        // 64-bit block ciphers renegotiate often; a shorter retransmission keeps those handshakes quick.
        tls_timeout = Time::from_raw(1023);
        become_primary = Time::seconds(5);
    } else {
        // Takes half the renegotiation interval or the whole handshake window, whichever is
        // smaller. Raw values count 1/1024 s, so the defaults give min(3600 * 1024 / 2048, 60 *
        // 1024 / 1024) = min(1800, 60) = 60 s.
        const auto seconds = std::min(reneg_interval.raw() / 2048, hand_window.raw() / 1024);
        become_primary = Time::seconds(seconds);
    }
    // These two are read after the branch above, so that explicit options win over the derived
    // values.
    parse_duration_option(opt, "become-primary", 0, 0, false, become_primary);
    parse_duration_option(opt, "tls-timeout", 100, 0, true, tls_timeout);

    // Must follow the steps above, which need the unextended interval. With a become_primary of 60
    // s a server ends at 3660 s against a client's 3600 s, so the client's interval ends first.
    if (kind == LOAD_SERVER)
        reneg_interval += become_primary;

    const auto duration = [](const Option& o, std::size_t i, const char* name, unsigned shift) {
        return Time::from_raw(static_cast<Time::base_type>(parse_duration_value(o.get(i, SHORT_ARG_MAX), name, 1, shift, false)));
    };
    // ping and ping-restart are not read when keepalive is present. Without a third value the
    // early timeout equals the normal one, including the shift that a server applies to it.
    if (const Option* ka = opt.get_ptr("keepalive")) {
        keepalive_ping = duration(*ka, 1, "keepalive ping", 0);
        keepalive_timeout = duration(*ka, 2, "keepalive timeout", kind == LOAD_SERVER ? 1 : 0);
        keepalive_timeout_early = ka->size() >= 4 ? duration(*ka, 3, "keepalive timeout early", 0) : keepalive_timeout;
    } else {
        parse_duration_option(opt, "ping", 1, 0, false, keepalive_ping);
        parse_duration_option(opt, "ping-restart", 1, 0, false, keepalive_timeout);
    }

    // A push may add "auth-nocache" but never lifts the profile's: the server must not make the client
    // keep a password the user asked it not to cache.
    if (kind == LOAD_CLIENT)
        auth_nocache = opt.exists("auth-nocache");
    else if (kind == LOAD_PUSH && opt.exists("auth-nocache"))
        auth_nocache = true;
}

void ProtoConfig::set_tls_crypt_algs()
{
    // An existing context is kept, so a repeated call neither looks up the algorithms nor replaces
    // the object.
    if (crypt_context)
        return;
    CryptoAlgs::Type digest = CryptoAlgs::NONE;
    CryptoAlgs::Type cipher = CryptoAlgs::NONE;
    if (!tls_crypt_algs(digest, cipher))
        throw proto_option_error(ERR_INVALID_OPTION_CRYPTO, "missing support for tls-crypt algorithms");
    CRVN_CHECK(crypt_factory);  // installed by the client configuration before it loads
    crypt_context = crypt_factory->new_obj(nullptr, digest, cipher);
}

}  // namespace corvane
