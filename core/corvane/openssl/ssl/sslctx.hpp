#pragma once
// The TLS context: turns one finished TLS configuration (OpenSSLContext::Config) into an OpenSSL SSL_CTX
// with its protocol limits, cipher choices, certificates, keys, trust store and callbacks, and then
// serves as the factory of TLS sessions (OpenSSLContext::SSL). The protocol configuration keeps one per
// client configuration; every key context of the protocol engine and the TLS-over-TCP link ask it for
// a session.
//
// The system runs it in client mode; server mode (DH parameters, client CA list, session tickets, SNI
// switching) is complete but nothing configures it. Built and used on one thread at a time.

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/corvane/foundation/assert.hpp"
#include "core/corvane/openssl/ssl/ssl_api.hpp"
#include "core/corvane/openssl/ssl/ssl_session_cache.hpp"
#include "core/corvane/openssl/util/openssl_ptr.hpp"

namespace corvane {

class ExternalPKIImpl;
namespace SNI {
class Metadata;
}

class OpenSSLContext : public SSLFactoryAPI {
public:
    using Ptr = RCPtr<OpenSSLContext>;

    class Config;  // the TLS configuration (ssl_config.hpp)
    class SSL;     // one TLS session over memory queues

    // One row of the cipher-name table: the library's name and the IANA-style name (dashes).
    struct CipherNameRow {
        const char* openssl_name;
        const char* iana_name;
    };

    // Ex-data slots of every library session: the session object (OpenSSLContext::SSL) and its context.
    // Registered once per process by the process initialisation; negative while unset.
    static inline int ssl_data_index = -1;
    static inline int context_data_index = -1;

    // The default cipher list; certificate profiles preferred and suiteb append ":!SHA1".
    static constexpr std::string_view DEFAULT_CIPHER_LIST =
        "DEFAULT:!EXP:!LOW:!MEDIUM:!kDH:!kECDH:!DSS:!RC4:!MD5:!PSK:!SRP:!kRSA:!SSLv2";

    // Builds the library context from `config` (called by Config::new_factory). Throws ssl_context_error
    // or OpenSSLException with the texts of each step; nothing is left behind. A server-mode context
    // takes the DH parameters out of the configuration.
    explicit OpenSSLContext(Config* config);
    // Every session made by this context must be gone by now (checked where CRVN_ASSERT is on).
    ~OpenSSLContext() override;

    SSLAPI::Ptr ssl() override;
    // The configuration's library context, created on first use; throws OpenSSLException when there is
    // none.
    OSSL_LIB_CTX* lib_ctx() override;
    SSLAPI::Ptr ssl(const std::string* hostname, const std::string* cache_key) override;
    const std::uint32_t& mode() const override;

    // The built library context; owned by this object.
    SSL_CTX* raw_ctx() const noexcept { return ssl_ctx_.get(); }
    const RCPtr<Config>& config() const noexcept { return config_; }
    const RCPtr<OpenSSLSessionCache>& session_cache() const noexcept { return session_cache_; }

    // Rewrites a ':'-separated cipher list so that IANA-style names become the library's names. A
    // library name found in the table is kept and a deprecation line is logged; unknown pieces are
    // kept for the library to judge; empty pieces at the start vanish.
    static std::string map_cipher_names(const std::string& cipher_list);
    // The first table row whose IANA-style name or library name (in that order, per row) equals `name`.
    static const CipherNameRow* find_cipher_name(std::string_view name) noexcept;
    static std::size_t cipher_name_count() noexcept;

    // The host name of the ClientHello's server_name extension (RFC 6066 section 3) being processed on
    // `ssl`; empty when the extension is absent. Throws on a malformed extension.
    static std::string read_client_hello_sni(::SSL* ssl);
    // The same on the extension's bytes: `size` is the extension length. A length below 5 throws
    // BufferException (buffer_const_index); list length not size - 2: "bad name list size"; a name
    // type other than host_name: "expecting TLSEXT_NAMETYPE_host_name"; a name longer than the rest:
    // "bad name size"; a name that is not printable UTF-8 of at most 1024 characters: "invalid UTF-8"
    // (each an Exception). Only the first name of the list is read.
    static std::string parse_sni_extension(const unsigned char* data, std::size_t size);

    // Library callbacks. They find their context and session through the session's ex-data slots and
    // never let an exception into the library. The verify callbacks answer 1 to accept the certificate
    // at hand and 0 to reject it; a failure inside them (or a session they cannot find) rejects it.
    static int verify_callback_client(int preverify_ok, X509_STORE_CTX* ctx);
    static int verify_callback_server(int preverify_ok, X509_STORE_CTX* ctx);

    // "VERIFY OK: depth=0, <subject>, signature: <alg>", or "VERIFY FAIL: ..." followed by " [<library
    // text of err>]"; an empty subject reads NO_SUBJECT.
    static std::string verify_status_line(bool ok, int depth, int err, const std::string& signature,
                                          const std::string& subject);
    // The one-line subject as tls-remote compares it: letters, digits and "-./:=@_" are kept, every other
    // byte becomes '_', and so does every '-' before the first other kept character.
    static std::string escape_tls_remote_subject(std::string_view subject);
    static void info_callback(const ::SSL* ssl, int where, int ret);
    static int client_hello_callback(::SSL* ssl, int* al, void* arg);
    static int tls_ticket_key_callback(::SSL* ssl, unsigned char key_name[16], unsigned char* iv,
                                       EVP_CIPHER_CTX* cipher_ctx, EVP_MAC_CTX* mac_ctx, int enc);

private:
    void setup_session_tickets();
    void apply_tls_groups(const std::string& groups);
    void make_external_pki();
    void load_local_cert_and_key();
    void set_protocol_versions();
    void set_cipher_lists_and_security_level();

    // SNI steps of the client-hello callback; `al` receives the alert when the hello is refused.
    int sni_hello(::SSL* ssl, const std::string& sni_name, int* al);
    // Records an SNI failure in the session and decides: 1 go on (deferred verification), 0 refuse.
    int sni_failure(::SSL* ssl, const std::string& reason, int alert, int* al);

    // The TLS session's part of the SNI steps (kept with the sessions): note the SNI name in the
    // session's AuthCert, hand it the handler's metadata, record a failure at depth 0 (answering whether
    // the AuthCert now carries a failure of non-zero type), and keep a reference to the context the
    // handler chose.
    static void sni_note_name(::SSL* ssl, const std::string& sni_name);
    static void sni_keep_metadata(::SSL* ssl, std::unique_ptr<SNI::Metadata>& metadata);
    static bool sni_record_failure(::SSL* ssl, const std::string& reason);
    static void sni_keep_context(::SSL* ssl, const Ptr& ctx);

    std::shared_ptr<ExternalPKIImpl> external_pki_;
    RCPtr<Config> config_;
    OpenSSLPtr<SSL_CTX, SSL_CTX_free> ssl_ctx_;
    RCPtr<OpenSSLSessionCache> session_cache_;
#if CRVN_DEBUG_CHECKS
    // Sessions made by this context and not yet destroyed. A session reaches its context through a plain
    // pointer (its library session's ex-data) and holds no reference on it, so none may outlive it.
    std::size_t live_sessions_ = 0;
#endif
};

}  // namespace corvane
