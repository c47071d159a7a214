#pragma once
// The one implementation of the TLS configuration: plain settings plus the PKI material as parsed
// OpenSSL objects. It also owns the process-wide registry of OpenSSL library contexts: every
// configuration with the same library-context flags shares one context, kept until the process ends
// (threads keep per-thread state of each context they used, see ssl_config.cpp).
//
// The TLS context, its sessions and the verification callbacks read the members directly (they are
// fixed once new_factory is called).

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/corvane/openssl/pki/cert_crl_list.hpp"
#include "core/corvane/openssl/pki/pkey.hpp"
#include "core/corvane/openssl/pki/x509.hpp"
#include "core/corvane/openssl/ssl/ssl_config_api.hpp"
#include "core/corvane/openssl/ssl/sslctx.hpp"

namespace corvane {

class OpenSSLContext::Config : public SSLConfigAPI {
public:
    using Ptr = RCPtr<Config>;

    // Bits of the library-context flags.
    enum LibContextFlags : std::uint16_t {
        LIBCTX_LEGACY = 0x1,  // load the legacy provider (then the default one)
    };

    // One OpenSSL library context with the providers loaded into it explicitly. Shared between
    // configurations (and threads) through std::shared_ptr; the registry holds one reference for good.
    class LibContext {
    public:
        // Creates the context and, with LIBCTX_LEGACY, loads "legacy" then "default"; throws
        // OpenSSLException and releases what was made on failure.
        explicit LibContext(std::uint16_t flags);
        LibContext(const LibContext&) = delete;
        LibContext& operator=(const LibContext&) = delete;
        // Unloads the providers, last first, then frees the context.
        ~LibContext();

        OSSL_LIB_CTX* ctx() const noexcept { return ctx_; }
        std::size_t provider_count() const noexcept { return providers_.size(); }

    private:
        void release() noexcept;

        OSSL_LIB_CTX* ctx_ = nullptr;
        std::vector<OSSL_PROVIDER*> providers_;
    };

    Config() = default;
    ~Config() override;

    // Gives this configuration its library context: the one already held, else the process's context
    // for its flags, made on first need. Thread-safe with respect to other configurations.
    void ensure_lib_context();
    OSSL_LIB_CTX* lib_ctx_raw() const noexcept { return lib_ctx ? lib_ctx->ctx() : nullptr; }

    // SSLConfigAPI
    void set_mode(std::uint32_t mode_arg) override { mode = mode_arg; }
    const std::uint32_t& get_mode() const override { return mode; }
    void set_external_pki_callback(ExternalPKIBase* external_pki_arg, const std::string& alias) override;
    void set_session_ticket_handler(TLSSessionTicketBase* provider) override { session_ticket_handler = provider; }
    void set_client_session_tickets(bool enabled) override { client_session_tickets = enabled; }
    void enable_legacy_algorithms(bool enabled) override;
    void set_sni_handler(SNI::HandlerBase* handler) override { sni_handler = handler; }
    void set_sni_name(const std::string& sni_name_arg) override { sni_name = sni_name_arg; }
    void set_private_key_password(const std::string& password) override { pkey.set_private_key_password(password); }
    void set_cn_reject_handler(CommonNameReject* handler) override { cn_reject_handler = handler; }

    void load_ca(const std::string& ca_txt, bool strict) override;
    void load_crl(const std::string& crl_txt) override;
    void load_cert(const std::string& cert_txt) override;
    void load_cert_and_extra_certs(const std::string& cert_txt, const std::string& extra_certs_txt) override;
    void load_private_key(const std::string& key_txt) override;
    void load_dh(const std::string& dh_txt) override;

    std::string extract_ca() const override;
    std::string extract_crl() const override;
    std::string extract_cert() const override;
    std::vector<std::string> extract_extra_certs() const override;
    SecretString extract_private_key() const override;
    std::string extract_dh() const override;

    PKType private_key_type() const override;
    std::size_t private_key_length() const override;

    void set_frame(const Frame::Ptr& frame_arg) override { frame = frame_arg; }
    void set_debug_level(int debug_level) override;
    void set_flags(std::uint32_t flags_arg) override { flags = flags_arg; }
    void set_ns_cert_type(NSCert::Type type) override { ns_cert_type = type; }
    void set_remote_cert_tls(RemoteCertTLS::Type kind) override;
    void set_tls_remote(const std::string& text) override { tls_remote = text; }
    void set_tls_version_min(TLSVersion::Type version) override { tls_version_min = version; }
    void set_tls_version_max(TLSVersion::Type version) override { tls_version_max = version; }
    void set_tls_version_min_override(const std::string& text) override;
    void set_tls_cert_profile(TLSCertProfile::Type profile) override { tls_cert_profile = profile; }
    void set_tls_cert_profile_override(const std::string& text) override;
    void set_local_cert_enabled(bool enabled) override { local_cert_enabled = enabled; }
    void set_x509_track(X509Track::ConfigSet&& config) override { x509_track_config = std::move(config); }
    // This implementation draws from OpenSSL's own generator.
    void set_rng(const RCPtr<RandomAPI>&) override {}

    void load(OptionList& opt, unsigned int load_flags) override;

    std::string validate_cert(const std::string& cert_txt) const override;
    std::string validate_cert_list(const std::string& certs_txt) const override;
    std::string validate_crl(const std::string& crl_txt) const override;
    SecretString validate_private_key(const std::string& key_txt) override;
    std::string validate_dh(const std::string& dh_txt) const override;

    SSLFactoryAPI::Ptr new_factory() override;

    void set_tls_cipher_list(const std::string& text) override;
    void set_tls_ciphersuite_list(const std::string& text) override;
    void set_tls_groups(const std::string& text) override;

    // Members, in the order their defaults are documented.
    std::shared_ptr<LibContext> lib_ctx;
    std::uint16_t lib_ctx_flags = 0;
    std::uint32_t mode = CLIENT;
    CertCRLList ca;
    OpenSSLPKI::X509 cert;
    OpenSSLPKI::X509List extra_certs;
    OpenSSLPKI::PKey pkey;
    OpenSSLPKI::DH dh;
    ExternalPKIBase* external_pki = nullptr;  // not owned
    std::string external_pki_alias;
    TLSSessionTicketBase* session_ticket_handler = nullptr;  // not owned
    SNI::HandlerBase* sni_handler = nullptr;                 // not owned
    CommonNameReject* cn_reject_handler = nullptr;           // not owned
    Frame::Ptr frame;
    std::uint32_t flags = 0;  // SSLConst::Flags
    std::string sni_name;
    NSCert::Type ns_cert_type = NSCert::NONE;
    // Key usage values a peer certificate must carry; the single value KU_ANY accepts any.
    std::vector<unsigned int> ku;
    std::string eku;  // OID name or dotted OID
    std::string tls_remote;
    VerifyX509Name::Type verify_x509_name_type = VerifyX509Name::NONE;
    std::string verify_x509_name_value;
    std::vector<std::vector<std::uint8_t>> peer_fingerprints;  // SHA-256 digests
    TLSVersion::Type tls_version_min = TLSVersion::V1_2;
    TLSVersion::Type tls_version_max = TLSVersion::UNDEF;
    TLSCertProfile::Type tls_cert_profile = TLSCertProfile::UNDEF;
    std::string tls_cipher_list;
    std::string tls_ciphersuite_list;
    std::string tls_groups;
    X509Track::ConfigSet x509_track_config;
    bool local_cert_enabled = true;
    bool client_session_tickets = false;

    static constexpr unsigned int KU_ANY = 0xffff;
};

}  // namespace corvane
