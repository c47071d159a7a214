/*
 * Turns a filled configuration into an OpenSSL SSL_CTX and answers the library's callbacks for
 * logging and session tickets. The constructor does all the setup in one pass, so a finished
 * object is ready to make sessions; its helpers read config_ and write to ssl_ctx_, and a refused
 * setting ends the construction with an exception. The callbacks run later, from inside a
 * handshake. The ticket callback has no object of its own and finds its context through the
 * ex-data slot that each session fills when it is made.
 */
#include "core/corvane/openssl/ssl/sslctx.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/corvane/foundation/numeric_cast.hpp"
#include "core/corvane/foundation/split.hpp"
#include "core/corvane/foundation/unicode.hpp"
#include "core/corvane/openssl/pki/x509_store.hpp"
#include "core/corvane/openssl/ssl/server_hooks.hpp"
#include "core/corvane/openssl/ssl/ssl_config.hpp"
#include "core/corvane/openssl/util/openssl_exception.hpp"
#include "core/corvane/openssl/xkey/xkey_external_pki.hpp"

namespace corvane {

namespace {

// Library protocol numbers are 0x0300 + the configuration's version value (TLS 1.0 = 0x0301).
constexpr int TLS_VERSION_BASE = 0x0300;
// Counts intermediate CAs only, not the peer's own certificate or the trust anchor, so a chain of
// up to 18 certificates can pass.
constexpr int MAX_VERIFY_DEPTH = 16;

// For a library refusal reported as ssl_context_error, which carries no library texts: the refusal's
// queued errors are dropped so that they cannot surface in a later, unrelated OpenSSLException.
[[noreturn]] void throw_context_error(const char* message)
{
    ERR_clear_error();
    throw SSLFactoryAPI::ssl_context_error(message);
}

}  // namespace

// The order of steps matters: the library context must exist before the SSL_CTX, and the security
// level must be set before the local certificate is loaded, because the library checks the
// certificate against the level in force at that moment. A throw skips the destructor, so what is
// built on the way sits in owning members or locals.
OpenSSLContext::OpenSSLContext(Config* config) : config_(config)
{
    const std::uint32_t m = config_->mode;
    if (m != SSLConfigAPI::SERVER && m != SSLConfigAPI::CLIENT)
        throw ssl_context_error("OpenSSLContext: unknown config->mode");
    const bool server = m == SSLConfigAPI::SERVER;
    const std::uint32_t flags = config_->flags;

    ssl_ctx_.reset(SSL_CTX_new_ex(lib_ctx(), nullptr, server ? TLS_server_method() : TLS_client_method()));
    if (!ssl_ctx_)
        throw OpenSSLException(server ? "OpenSSLContext: SSL_CTX_new_ex failed for server method"
                                      : "OpenSSLContext: SSL_CTX_new_ex failed for client method");
    SSL_CTX* ctx = ssl_ctx_.get();

    if (server) {
        if (config_->dh.defined()) {
            // The set0 call takes over a reference only when it succeeds. The extra reference
            // taken here is the one handed over; on failure the local pointer drops it again and
            // the configuration's own stays valid.
            OpenSSLPtr<EVP_PKEY, EVP_PKEY_free> dh(config_->dh.obj());
            EVP_PKEY_up_ref(dh.get());
            if (SSL_CTX_set0_tmp_dh_pkey(ctx, dh.get()) != 1)
                throw OpenSSLException("OpenSSLContext: SSL_CTX_set0_tmp_dh_pkey failed");
            // The context now owns the parameters; the configuration lets go of them.
            dh.release();
            // A second context built from the same configuration object would therefore find no DH
            // parameters.
            config_->dh = OpenSSLPKI::DH();
        }
        if (flags & SSLConst::SERVER_TO_SERVER)
            SSL_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
        // The callback gets no argument, so it has to work out its context from the library
        // session it is called with.
        if (config_->sni_handler)
            SSL_CTX_set_client_hello_cb(ctx, client_hello_callback, nullptr);
    }

    // With NO_VERIFY_PEER the library's default mode, SSL_VERIFY_NONE, stays in force and neither
    // verify callback is installed.
    if (!(flags & SSLConst::NO_VERIFY_PEER)) {
        int verify_mode = SSL_VERIFY_PEER;
        // Has an effect on a server only: without this bit a client that sends no certificate is
        // let through. The library ignores it in client mode.
        if (!(flags & SSLConst::PEER_CERT_OPTIONAL))
            verify_mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
        SSL_CTX_set_verify(ctx, verify_mode, server ? verify_callback_server : verify_callback_client);
        SSL_CTX_set_verify_depth(ctx, MAX_VERIFY_DEPTH);
    }

    // Records whether either side will use tickets; the options further down switch them off
    // otherwise.
    bool tickets = false;
    if (server) {
        // The server keeps no session state of its own. Resumption rests on tickets alone, which
        // carry the state and come back from the client.
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
        if (config_->session_ticket_handler) {
            setup_session_tickets();
            tickets = true;
        }
        if (flags & SSLConst::SEND_CLIENT_CA_LIST) {
            // Only the subject names go into the certificate request; the trust decision is made
            // with the certificate store set below.
            for (const auto& ca_cert : config_->ca.certs) {
                if (SSL_CTX_add_client_CA(ctx, ca_cert.obj()) != 1)
                    throw OpenSSLException("OpenSSLContext: SSL_CTX_add_client_CA failed");
            }
        }
    } else if (config_->client_session_tickets) {
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT);
        // Sessions take an entry from this cache when they start and put one back when they end,
        // so it has to exist before the first session is made.
        session_cache_.reset(new OpenSSLSessionCache());
        tickets = true;
    } else {
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    }

    set_protocol_versions();

    std::uint64_t options = SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION;
    if (!tickets)
        options |= SSL_OP_NO_TICKET;
    // The call adds bits to those already set and clears none, so the library's default options
    // remain.
    SSL_CTX_set_options(ctx, options);

    if (!config_->tls_groups.empty())
        apply_tls_groups(config_->tls_groups);

    set_cipher_lists_and_security_level();

    if (config_->local_cert_enabled)
        load_local_cert_and_key();

    if (!config_->ca.certs.empty()) {
        OpenSSLPKI::X509Store store(config_->ca);
        // The context takes ownership of the store, hence the release.
        SSL_CTX_set_cert_store(ctx, store.release());
    } else if (!(flags & (SSLConst::NO_VERIFY_PEER | SSLConst::VERIFY_PEER_FINGERPRINT))) {
        // A peer that is to be verified by chain needs at least one CA, so the setup stops here
        // instead of producing a context whose handshakes would all fail.
        throw ssl_context_error("OpenSSLContext: CA not defined");
    }

    // Installed only while logging is on at build time; a later level change does not add it.
    if (log_.level() > 0)
        SSL_CTX_set_info_callback(ctx, info_callback);
}

// Sessions hold a plain pointer to this object, so all of them must be gone by now. The SSL_CTX is
// released before the configuration, which supplied its library context, and before the external
// key object, which stands behind its private key.
OpenSSLContext::~OpenSSLContext()
{
    CRVN_ASSERT(live_sessions_ == 0);
    session_cache_.reset();
    ssl_ctx_.reset();
    config_.reset();
    external_pki_.reset();
}

// Creates the library context on first use. Since the constructor passes through here, the ticket
// callback can later read the raw pointer directly.
OSSL_LIB_CTX* OpenSSLContext::lib_ctx()
{
    config_->ensure_lib_context();
    OSSL_LIB_CTX* ctx = config_->lib_ctx_raw();
    if (!ctx)
        throw OpenSSLException("OpenSSLContext: library context is not initialised");
    return ctx;
}

const std::uint32_t& OpenSSLContext::mode() const
{
    return config_->mode;
}

void OpenSSLContext::set_protocol_versions()
{
    SSL_CTX* ctx = ssl_ctx_.get();
    // TLS 1.0 as the minimum means the library's own floor. A stored value beyond TLS 1.3 is refused
    // rather than read as "no minimum", which would silently allow every version.
    const std::uint32_t min = config_->tls_version_min;
    if (min > TLSVersion::V1_3)
        throw ssl_context_error("OpenSSLContext: unexpected tls-version-min value");
    // UNDEF (0) and V1_0 (1) set nothing. V1_2 (3) gives 0x0300 + 3 = 0x0303, the protocol number
    // of TLS 1.2.
    if (min >= TLSVersion::V1_1)
        SSL_CTX_set_min_proto_version(ctx, TLS_VERSION_BASE + static_cast<int>(min));

    const std::uint32_t max = config_->tls_version_max;
    if (max != TLSVersion::UNDEF) {
        // Unlike the minimum, a value beyond TLS 1.3 is accepted here: it becomes 0, which the
        // library reads as its own highest version.
        const int version = max <= TLSVersion::V1_3 ? TLS_VERSION_BASE + static_cast<int>(max) : 0;
        SSL_CTX_set_max_proto_version(ctx, version);
    }
}

void OpenSSLContext::set_cipher_lists_and_security_level()
{
    SSL_CTX* ctx = ssl_ctx_.get();
    // TLS 1.3 suites are configured separately from the ciphers of TLS 1.2 and below, so each list
    // leaves the other untouched. An empty text keeps the library's default suites.
    if (!config_->tls_ciphersuite_list.empty() &&
        SSL_CTX_set_ciphersuites(ctx, config_->tls_ciphersuite_list.c_str()) != 1)
        throw_context_error("OpenSSLContext: SSL_CTX_set_ciphersuites_list failed");

    std::string cipher_list(DEFAULT_CIPHER_LIST);
    if (config_->tls_cert_profile >= TLSCertProfile::PREFERRED)
        cipher_list += ":!SHA1";
    // A configured list replaces the default as a whole, including the SHA1 exclusion added above.
    if (!config_->tls_cipher_list.empty())
        cipher_list = map_cipher_names(config_->tls_cipher_list);
    if (SSL_CTX_set_cipher_list(ctx, cipher_list.c_str()) != 1)
        throw_context_error("OpenSSLContext: SSL_CTX_set_cipher_list failed");

    std::uint32_t profile = config_->tls_cert_profile;
    // UNDEF must be replaced before the subtraction below, since 0 - 1 would ask for level -1.
    if (profile == TLSCertProfile::UNDEF)
        profile = TLSCertProfile::LEGACY;
    if (profile > TLSCertProfile::SUITEB)
        throw ssl_context_error("OpenSSLContext: unexpected tls-cert-profile value");
    // insecure 0, legacy 1, preferred 2, suiteb 3
    SSL_CTX_set_security_level(ctx, static_cast<int>(profile) - 1);
}

void OpenSSLContext::load_local_cert_and_key()
{
    SSL_CTX* ctx = ssl_ctx_.get();
    if (!config_->cert.defined())
        throw ssl_context_error("OpenSSLContext: cert not defined");
    if (SSL_CTX_use_certificate(ctx, config_->cert.obj()) != 1)
        throw OpenSSLException("OpenSSLContext: SSL_CTX_use_certificate failed");

    // An external key takes precedence: a private key in the configuration is then not looked at.
    // Both branches need the certificate to be installed already, as the key is matched to it.
    if (config_->external_pki) {
        make_external_pki();
    } else {
        if (!config_->pkey.defined())
            throw ssl_context_error("OpenSSLContext: private key not defined");
        if (SSL_CTX_use_PrivateKey(ctx, config_->pkey.obj()) != 1)
            throw OpenSSLException("OpenSSLContext: SSL_CTX_use_PrivateKey failed");
        if (SSL_CTX_check_private_key(ctx) != 1)
            throw OpenSSLException("OpenSSLContext: private key does not match the certificate");
    }

    for (const auto& extra : config_->extra_certs) {
        // Adding a chain certificate hands over the caller's reference without taking another, so
        // the context gets a copy and the configuration keeps its own object.
        OpenSSLPtr<::X509, X509_free> dup(X509_dup(extra.obj()));
        if (!dup || SSL_CTX_add_extra_chain_cert(ctx, dup.get()) != 1)
            throw OpenSSLException("OpenSSLContext: SSL_CTX_add_extra_chain_cert failed");
        // Owned by the context from here on.
        dup.release();
    }
}

void OpenSSLContext::make_external_pki()
{
    // Installs the external key as the context's private key; the object stays with this context.
    external_pki_ = XKeyExternalPKIImpl::create(ssl_ctx_.get(), config_->cert.obj(), config_->external_pki,
                                                config_->external_pki_alias);
}

// The session id context marks which sessions belong to this server; a ticket made under a
// different one is not resumed. The library accepts at most 32 bytes, and a longer value ends in
// the exception below.
void OpenSSLContext::setup_session_tickets()
{
    SSL_CTX* ctx = ssl_ctx_.get();
    const std::string sid_ctx = config_->session_ticket_handler->session_id_context();
    const auto len = numeric_cast<unsigned int>(sid_ctx.size());
    if (SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char*>(sid_ctx.data()), len) != 1)
        throw OpenSSLException("OpenSSLContext: SSL_CTX_set_session_id_context failed");
    if (SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, tls_ticket_key_callback) != 1)
        throw OpenSSLException("OpenSSLContext: SSL_CTX_set_tlsext_ticket_evp_cb failed");
}

// Names are tried in the order given. For "X25519:secp256r1:foo", room for three ids is reserved,
// the second name becomes prime256v1, and foo is logged and skipped, leaving two ids. If no name
// is known the list is empty, which the library refuses, so the call throws.
void OpenSSLContext::apply_tls_groups(const std::string& groups)
{
    std::vector<int> ids;
    ids.reserve(static_cast<std::size_t>(std::count(groups.begin(), groups.end(), ':')) + 1);
    for (std::string& name : Split::by_char(groups, ':')) {
        // The library's object table knows this curve only by its X9.62 short name.
        if (name == "secp256r1")
            name = "prime256v1";
        // Looks in the table of all objects, not just groups: a known name that is no group passes
        // here and makes the whole call below fail.
        const int nid = OBJ_sn2nid(name.c_str());
        if (nid == NID_undef) {
            CRVN_LOG_AT(log_, 1,
                        "OpenSSL -- warning ignoring unknown group '" << Unicode::utf8_printable(name, 256)
                                                                       << "' in tls-groups");
            continue;
        }
        ids.push_back(nid);
    }
    if (SSL_CTX_set1_groups(ssl_ctx_.get(), ids.data(), numeric_cast<long>(ids.size())) != 1)
        throw_context_error("OpenSSLContext: SSL_CTX_set1_groups failed");
}

void OpenSSLContext::info_callback(const ::SSL* ssl, int where, int ret)
{
    try {
        // The level is tested again at each event, so lowering it later silences a callback that
        // is already installed.
        if ((where & SSL_CB_LOOP) && log_.level() > 0) {
            const char* mode = (where & SSL_ST_CONNECT) ? "connect" : (where & SSL_ST_ACCEPT) ? "accept" : "undefined";
            CRVN_LOG_AT(log_, 1, "SSL state (" << mode << "): " << SSL_state_string_long(ssl));
        }
        // For alert events ret packs the alert's level and description; "read" means the peer sent
        // it, "write" that this side did.
        if ((where & SSL_CB_ALERT) && log_.level() > 0) {
            CRVN_LOG_AT(log_, 1,
                        "SSL alert (" << ((where & SSL_CB_READ) ? "read" : "write")
                                      << "): " << SSL_alert_type_string_long(ret) << ": "
                                      << SSL_alert_desc_string_long(ret));
        }
    } catch (...) {
        // Logging only; nothing may unwind into the library.
    }
}

namespace {

// Keys the ticket cipher (AES-256-CBC) and MAC (HMAC-SHA256) for one ticket (RFC 5077 section 4).
bool init_ticket_crypto(OSSL_LIB_CTX* libctx, const TLSSessionTicketBase::Key& key, const unsigned char* iv,
                        EVP_CIPHER_CTX* cipher_ctx, EVP_MAC_CTX* mac_ctx, bool encrypt)
{
    // Released on return; the cipher context keeps its own reference. The encrypt flag selects the
    // cipher direction only, as the MAC is keyed alike for making and checking a ticket.
    const OpenSSLPtr<EVP_CIPHER, EVP_CIPHER_free> cipher(EVP_CIPHER_fetch(libctx, "AES-256-CBC", nullptr));
    if (!cipher)
        return false;
    const int ok = encrypt ? EVP_EncryptInit_ex(cipher_ctx, cipher.get(), nullptr, key.cipher_value, iv)
                           : EVP_DecryptInit_ex(cipher_ctx, cipher.get(), nullptr, key.cipher_value, iv);
    if (ok != 1)
        return false;
    char digest[] = "sha256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    return EVP_MAC_init(mac_ctx, key.hmac_value, sizeof(key.hmac_value), params) == 1;
}

}  // namespace

// The result steers the library. When issuing (enc set), 1 means the ticket is keyed and 0 that
// none is available; when reading, 0 leads to a full handshake, 1 accepts the ticket and 2 accepts
// and renews it. A negative value fails the handshake.
int OpenSSLContext::tls_ticket_key_callback(::SSL* ssl, unsigned char key_name[16], unsigned char* iv,
                                            EVP_CIPHER_CTX* cipher_ctx, EVP_MAC_CTX* mac_ctx, int enc)
{
    static_assert(TLSSessionTicketBase::Name::SIZE == 16, "the library's ticket key name is 16 bytes");
    try {
        auto* self = context_data_index >= 0
                         ? static_cast<OpenSSLContext*>(SSL_get_ex_data(ssl, context_data_index))
                         : nullptr;
        if (!self)
            return -1;
        const TLSSessionTicketBase* provider = self->config_->session_ticket_handler;
        if (!provider)
            return -1;
        OSSL_LIB_CTX* libctx = self->config_->lib_ctx_raw();

        TLSSessionTicketBase::Name name;
        TLSSessionTicketBase::Key key;
        if (enc) {
            switch (provider->create_session_ticket_key(name, key)) {
            case TLSSessionTicketBase::NO_TICKET:
            // A key close to its end is still accepted for reading old tickets below, but no new
            // ticket is made with it.
            case TLSSessionTicketBase::TICKET_EXPIRING:
                return 0;
            case TLSSessionTicketBase::TICKET_AVAILABLE:
                // CBC needs a fresh unpredictable IV for each ticket; 16 bytes is the AES block
                // size.
                if (RAND_bytes_ex(libctx, iv, 16, 0) != 1)
                    return -1;
                if (!init_ticket_crypto(libctx, key, iv, cipher_ctx, mac_ctx, true))
                    return -1;
                // The name travels in the ticket in clear and is what the lookup below uses to
                // find the key again.
                std::memcpy(key_name, name.value, TLSSessionTicketBase::Name::SIZE);
                return 1;
            default:
                return -1;
            }
        }
        std::memcpy(name.value, key_name, TLSSessionTicketBase::Name::SIZE);
        const TLSSessionTicketBase::Status status = provider->lookup_session_ticket_key(name, key);
        switch (status) {
        case TLSSessionTicketBase::NO_TICKET:
            return 0;
        case TLSSessionTicketBase::TICKET_AVAILABLE:
        case TLSSessionTicketBase::TICKET_EXPIRING:
            // TICKET_EXPIRING (2) asks the library to issue a renewed ticket.
            if (!init_ticket_crypto(libctx, key, iv, cipher_ctx, mac_ctx, false))
                return -1;
            // Passed on as a number, so the values of these two states must stay equal to the
            // library's answers 1 and 2.
            return status;
        default:
            return -1;
        }
    } catch (...) {
        // The caller is C code, which an exception must not cross; it becomes a failed handshake
        // instead.
        return -1;
    }
}

}  // namespace corvane
