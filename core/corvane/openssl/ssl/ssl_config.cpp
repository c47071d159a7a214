/*
 * Holds the settings and PKI material of a TLS configuration until new_factory builds a context
 * from them. The load functions keep what they parse, the extract functions render the kept
 * objects back to PEM, and the validate functions parse into temporaries and leave the kept
 * material alone. Private keys are parsed inside a library context, which configurations with
 * equal flags share through a mutex-guarded registry. Call enable_legacy_algorithms before a
 * private key is loaded or validated, because the first such call fixes the context.
 */
#include "core/corvane/openssl/ssl/ssl_config.hpp"

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <map>
#include <mutex>

#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/openssl/pki/crl.hpp"
#include "core/corvane/openssl/util/openssl_exception.hpp"

namespace corvane {

namespace {

// Library contexts by their flags, made on first need and kept until the process ends. The crypto
// library keeps per-thread state (its random generators) for each context a thread has drawn from, and
// releases it only on that thread, when it ends or at the library's exit clean-up; freeing a context
// that other threads have used would leave them holding state of freed memory, which the library then
// reaches for as they (or the process) end. There is at most one context per combination of flags.
struct LibContextRegistry {
    std::mutex mutex;
    std::map<std::uint16_t, std::shared_ptr<OpenSSLContext::Config::LibContext>> contexts;
};

// Never destroyed: a static destructor could free the contexts after the library's exit clean-up.
LibContextRegistry& registry()
{
    // Initialisation of a function-local static is thread-safe, so configurations on different
    // threads get the same registry even when both ask first.
    static auto* const r = new LibContextRegistry;
    return *r;
}

}  // namespace

OpenSSLContext::Config::LibContext::LibContext(std::uint16_t flags)
{
    ctx_ = OSSL_LIB_CTX_new();
    if (!ctx_)
        throw OpenSSLException("OpenSSLContext: OSSL_LIB_CTX_new failed");
    // Once a provider is loaded explicitly, OpenSSL no longer loads the default one by itself as a
    // fallback. Loading "legacy" alone would therefore leave the context without the ordinary
    // algorithms.
    if (flags & LIBCTX_LEGACY) {
        static const struct {
            const char* name;
            const char* error;
        } to_load[] = {
            {"legacy", "OpenSSLContext: loading legacy provider failed"},
            {"default", "OpenSSLContext: loading default provider failed"},
        };
        for (const auto& p : to_load) {
            OSSL_PROVIDER* prov = OSSL_PROVIDER_load(ctx_, p.name);
            if (!prov) {
                // The destructor does not run when a constructor throws, so the context and the
                // providers loaded so far have to be released here. The exception is built first,
                // before the clean-up calls into the library again.
                OpenSSLException e(p.error);
                release();
                throw e;
            }
            providers_.push_back(prov);
        }
    }
}

OpenSSLContext::Config::LibContext::~LibContext()
{
    release();
}

void OpenSSLContext::Config::LibContext::release() noexcept
{
    // Providers belong to the context, so they go before it. Afterwards the list is empty and the
    // pointer null, which makes a repeated call harmless.
    while (!providers_.empty()) {
        OSSL_PROVIDER_unload(providers_.back());
        providers_.pop_back();
    }
    OSSL_LIB_CTX_free(ctx_);
    ctx_ = nullptr;
}

OpenSSLContext::Config::~Config() = default;

void OpenSSLContext::Config::ensure_lib_context()
{
    LibContextRegistry& r = registry();
    // Held while a new context is made, so two configurations with the same flags cannot each
    // create one.
    std::lock_guard<std::mutex> lock(r.mutex);
    if (lib_ctx)
        return;
    std::shared_ptr<LibContext>& entry = r.contexts[lib_ctx_flags];
    // If the LibContext constructor throws, the map keeps an empty entry, and the next call with
    // these flags tries again.
    if (!entry)
        entry = std::make_shared<LibContext>(lib_ctx_flags);
    lib_ctx = entry;
}

void OpenSSLContext::Config::set_external_pki_callback(ExternalPKIBase* external_pki_arg, const std::string& alias)
{
    external_pki = external_pki_arg;
    external_pki_alias = alias;
}

// Changes the flags only: a context already held stays as it is, since ensure_lib_context returns
// early for it.
void OpenSSLContext::Config::enable_legacy_algorithms(bool enabled)
{
    if (enabled)
        lib_ctx_flags |= LIBCTX_LEGACY;
    else
        lib_ctx_flags &= static_cast<std::uint16_t>(~LIBCTX_LEGACY);
}

// Both lists are passed here and in load_crl, so either text may supply certificates as well as
// CRLs.
void OpenSSLContext::Config::load_ca(const std::string& ca_txt, bool /*strict*/)
{
    CertCRLList::from_string(ca_txt, "ca", &ca.certs, &ca.crls);
}

void OpenSSLContext::Config::load_crl(const std::string& crl_txt)
{
    CertCRLList::from_string(crl_txt, "crl", &ca.certs, &ca.crls);
}

void OpenSSLContext::Config::load_cert(const std::string& cert_txt)
{
    cert.parse_pem(cert_txt, "cert");
}

void OpenSSLContext::Config::load_cert_and_extra_certs(const std::string& cert_txt,
                                                       const std::string& extra_certs_txt)
{
    load_cert(cert_txt);
    if (!extra_certs_txt.empty())
        CertCRLList::from_string(extra_certs_txt, "extra-certs", &extra_certs, nullptr);
}

void OpenSSLContext::Config::load_private_key(const std::string& key_txt)
{
    // Must come before parsing, as lib_ctx_raw() is null until a context is held.
    ensure_lib_context();
    pkey.parse_pem(key_txt, "private key", lib_ctx_raw());
}

void OpenSSLContext::Config::load_dh(const std::string& dh_txt)
{
    dh.parse_pem(dh_txt);
}

std::string OpenSSLContext::Config::extract_ca() const
{
    // CRLs that arrived with the CA text are not part of this result; extract_crl returns them.
    return ca.certs.render_pem();
}

std::string OpenSSLContext::Config::extract_crl() const
{
    return ca.crls.render_pem();
}

std::string OpenSSLContext::Config::extract_cert() const
{
    return cert.render_pem();
}

std::vector<std::string> OpenSSLContext::Config::extract_extra_certs() const
{
    std::vector<std::string> out;
    out.reserve(extra_certs.size());
    for (const auto& c : extra_certs)
        out.push_back(c.render_pem());
    return out;
}

SecretString OpenSSLContext::Config::extract_private_key() const
{
    std::string pem = pkey.render_pem();
    return to_secret(pem);
}

std::string OpenSSLContext::Config::extract_dh() const
{
    return dh.render_pem();
}

SSLConfigAPI::PKType OpenSSLContext::Config::private_key_type() const
{
    if (!pkey.defined())
        return PK_NONE;
    // Keys outside these families, such as Ed25519 or RSA-PSS, end up as PK_UNKNOWN.
    switch (EVP_PKEY_get_id(pkey.obj())) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA2:
        return PK_RSA;
    case EVP_PKEY_DSA:
    case EVP_PKEY_DSA1:
    case EVP_PKEY_DSA2:
    case EVP_PKEY_DSA3:
    case EVP_PKEY_DSA4:
        return PK_DSA;
    case EVP_PKEY_EC:
        return PK_EC;
    case EVP_PKEY_NONE:
        return PK_NONE;
    default:
        return PK_UNKNOWN;
    }
}

std::size_t OpenSSLContext::Config::private_key_length() const
{
    if (!pkey.defined())
        return 0;
    // With a null output, i2d_PrivateKey writes nothing and returns the size of the DER encoding.
    // The result is that size in bits, so 1190 bytes give 9520; a failed call gives 0.
    const int len = i2d_PrivateKey(pkey.obj(), nullptr);
    return len > 0 ? static_cast<std::size_t>(len) * 8 : 0;
}

void OpenSSLContext::Config::set_debug_level(int debug_level)
{
    // The logger is shared by the whole process, so this changes the level for other
    // configurations and running sessions too.
    SSLFactoryAPI::log_.set_level(debug_level);
}

void OpenSSLContext::Config::set_remote_cert_tls(RemoteCertTLS::Type kind)
{
    // Clearing first makes the last call win, and lets NONE drop a requirement set earlier.
    ku.clear();
    eku.clear();
    switch (kind) {
    case RemoteCertTLS::SERVER:
        ku.push_back(KU_ANY);
        eku = "TLS Web Server Authentication";
        break;
    case RemoteCertTLS::CLIENT:
        ku.push_back(KU_ANY);
        eku = "TLS Web Client Authentication";
        break;
    case RemoteCertTLS::NONE:
        break;
    }
}

void OpenSSLContext::Config::set_tls_version_min_override(const std::string& text)
{
    if (text.empty() || text == "default")
        return;
    // The one override that can take the minimum away. With the initial V1_2, "tls_1_3" raises it
    // to V1_3, while "tls_1_0" is accepted and leaves V1_2.
    if (text == "disabled") {
        tls_version_min = TLSVersion::UNDEF;
        return;
    }
    static const struct {
        const char* name;
        TLSVersion::Type version;
    } versions[] = {
        {"tls_1_0", TLSVersion::V1_0},
        {"tls_1_1", TLSVersion::V1_1},
        {"tls_1_2", TLSVersion::V1_2},
        {"tls_1_3", TLSVersion::V1_3},
    };
    for (const auto& v : versions) {
        if (text == v.name) {
            // An override raises the minimum, never lowers it.
            if (tls_version_min < v.version)
                tls_version_min = v.version;
            // A known name ends the search even when it changed nothing; only unmatched text
            // reaches the throw below. The comparison is exact, including case.
            return;
        }
    }
    throw option_error(ERR_INVALID_OPTION_CRYPTO, "tls-version-min: unrecognized override string");
}

void OpenSSLContext::Config::set_tls_cert_profile_override(const std::string& text)
{
    if (text.empty() || text == "default")
        return;
    static const struct {
        const char* name;
        TLSCertProfile::Type profile;
        // Set for the "-default" names, which fill in a missing profile but never replace one.
        // With PREFERRED already chosen, "legacy" switches to LEGACY, whereas "legacy-default"
        // keeps PREFERRED.
        bool only_when_undefined;
    } profiles[] = {
        {"insecure", TLSCertProfile::INSECURE, false},
        {"legacy", TLSCertProfile::LEGACY, false},
        {"preferred", TLSCertProfile::PREFERRED, false},
        {"suiteb", TLSCertProfile::SUITEB, false},
        {"insecure-default", TLSCertProfile::INSECURE, true},
        {"legacy-default", TLSCertProfile::LEGACY, true},
        {"preferred-default", TLSCertProfile::PREFERRED, true},
    };
    for (const auto& p : profiles) {
        if (text == p.name) {
            if (!p.only_when_undefined || tls_cert_profile == TLSCertProfile::UNDEF)
                tls_cert_profile = p.profile;
            return;
        }
    }
    throw option_error(ERR_INVALID_OPTION_CRYPTO, "tls-cert-profile: unrecognized override string");
}

std::string OpenSSLContext::Config::validate_cert(const std::string& cert_txt) const
{
    // The returned PEM is rendered from the parsed object rather than copied from the input, so it
    // may differ from the text passed in.
    return OpenSSLPKI::X509(cert_txt, "cert").render_pem();
}

std::string OpenSSLContext::Config::validate_cert_list(const std::string& certs_txt) const
{
    return CertCRLList(certs_txt, "cert list").render_pem();
}

std::string OpenSSLContext::Config::validate_crl(const std::string& crl_txt) const
{
    return OpenSSLPKI::CRL(crl_txt).render_pem();
}

// Not const like the other validate functions, because it may give this configuration its library
// context.
SecretString OpenSSLContext::Config::validate_private_key(const std::string& key_txt)
{
    ensure_lib_context();
    // A fresh holder has an empty password: an encrypted key fails here whatever password is set.
    OpenSSLPKI::PKey key;
    key.parse_pem(key_txt, "private key", lib_ctx_raw());
    std::string pem = key.render_pem();
    return to_secret(pem);
}

std::string OpenSSLContext::Config::validate_dh(const std::string& dh_txt) const
{
    return OpenSSLPKI::DH(dh_txt).render_pem();
}

SSLFactoryAPI::Ptr OpenSSLContext::Config::new_factory()
{
    return SSLFactoryAPI::Ptr(new OpenSSLContext(this));
}

void OpenSSLContext::Config::set_tls_cipher_list(const std::string& text)
{
    // Empty text means "not given" here and in the two setters below: an earlier value stays, and
    // these calls cannot clear it.
    if (!text.empty())
        tls_cipher_list = text;
}

void OpenSSLContext::Config::set_tls_ciphersuite_list(const std::string& text)
{
    if (!text.empty())
        tls_ciphersuite_list = text;
}

void OpenSSLContext::Config::set_tls_groups(const std::string& text)
{
    if (!text.empty())
        tls_groups = text;
}

}  // namespace corvane
