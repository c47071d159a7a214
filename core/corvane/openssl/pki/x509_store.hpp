#pragma once
// The trust store a TLS context verifies peers against: the configured CA certificates and, when any
// CRL is configured, CRL checking for the leaf and every certificate of the chain.

#include <openssl/x509_vfy.h>

#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/openssl/pki/cert_crl_list.hpp"

namespace corvane::OpenSSLPKI {

class X509Store {
public:
    CRVN_EXCEPTION(x509_store_error);

    // Builds a store holding all certificates and CRLs of `list`; throws x509_store_error when OpenSSL
    // refuses one (the partly built store is freed).
    explicit X509Store(const CertCRLList& list);
    X509Store(const X509Store&) = delete;
    X509Store& operator=(const X509Store&) = delete;
    ~X509Store();

    X509_STORE* obj() const noexcept { return store_; }
    // Hands the store to the caller, who must free it.
    X509_STORE* release() noexcept;

private:
    X509_STORE* store_ = nullptr;
};

}  // namespace corvane::OpenSSLPKI
