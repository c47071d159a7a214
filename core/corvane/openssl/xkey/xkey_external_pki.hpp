#pragma once
// Makes the TLS library sign with a client key that the application holds. The object owns a private
// OpenSSL library context in which the provider "crvn.xkey" is loaded, builds there a private-key object
// from the client certificate's public key, installs it in the TLS context, and turns each signing request
// of the provider into an ExternalPKIBase::sign call with Base64 texts and algorithm names.
//
// Ownership: always held through a shared pointer. The TLS context keeps one for its own lifetime, and
// every key built here keeps another through its handle (a heap-allocated
// std::shared_ptr<XKeyExternalPKIImpl>, released by xkey_free_cb when OpenSSL frees the key), so the key
// may outlive the TLS context. The private library context goes with the object.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <memory>
#include <string>

#include "core/corvane/openssl/xkey/external_pki.hpp"
#include "core/corvane/openssl/xkey/xkey_provider.hpp"

namespace corvane {

class XKeyExternalPKIImpl : public ExternalPKIImpl, public std::enable_shared_from_this<XKeyExternalPKIImpl> {
public:
    using Ptr = std::shared_ptr<XKeyExternalPKIImpl>;

    // Makes the object for `external_pki` (not owned; must outlive it) and the key `alias`, and installs
    // the external key for `cert` into `ssl_ctx` (use_private_key). Throws OpenSSLException on failure.
    static Ptr create(SSL_CTX* ssl_ctx, ::X509* cert, ExternalPKIBase* external_pki, std::string alias);

    XKeyExternalPKIImpl(const XKeyExternalPKIImpl&) = delete;
    XKeyExternalPKIImpl& operator=(const XKeyExternalPKIImpl&) = delete;
    ~XKeyExternalPKIImpl() override;

    // Builds the external key for `cert` in the private library context (made on first use) and installs
    // it as the private key of `ssl_ctx`. Throws OpenSSLException ("OpenSSLContext::ExternalPKIImpl: ...")
    // on failure, std::bad_weak_ptr when the object is not held by a shared pointer; the key handle is
    // released exactly once either way.
    void use_private_key(SSL_CTX* ssl_ctx, ::X509* cert);

    // The private library context (null before the first use_private_key).
    OSSL_LIB_CTX* library_context() const noexcept { return tls_libctx_; }

    // OpenSSL callbacks; none of them throws.
    static void xkey_free_cb(void* handle) noexcept;
    // Returns the signature length (0 = failure). Writes nothing to `sig` when it fails.
    static int xkey_sign_cb(void* handle, unsigned char* sig, std::size_t* siglen, const unsigned char* tbs,
                            std::size_t tbslen, XKEY_SIGALG sigalg) noexcept;
    static void xkey_logging_callback(const char* message, bool debug) noexcept;

private:
    XKeyExternalPKIImpl(ExternalPKIBase* external_pki, std::string alias);

    void make_library_context();
    // The signing steps; may throw (the callback catches).
    int sign(unsigned char* sig, std::size_t* siglen, const unsigned char* tbs, std::size_t tbslen,
             const XKEY_SIGALG& sigalg) const;

    OSSL_LIB_CTX* tls_libctx_ = nullptr;
    ExternalPKIBase* external_pki_;
    std::string alias_;
};

}  // namespace corvane
