/*
 * Fills an OpenSSL trust store from parsed certificates and CRLs, then either frees it on
 * destruction or gives it up through release.
 */
#include "core/corvane/openssl/pki/x509_store.hpp"

#include <openssl/err.h>

#include <utility>

namespace corvane::OpenSSLPKI {

X509Store::X509Store(const CertCRLList& list) : store_(X509_STORE_new())
{
    if (!store_)
        throw x509_store_error("X509_STORE_new");
    // A throwing constructor never runs the destructor, so the store has to be freed here.
    try {
        for (const auto& cert : list.certs)
            if (!X509_STORE_add_cert(store_, cert.obj()))
                throw x509_store_error("X509_STORE_add_cert(");
        if (!list.crls.empty()) {
            // CRL_CHECK alone covers just the leaf. Both flags stay off without CRLs, since a
            // certificate with no matching CRL then fails verification.
            X509_STORE_set_flags(store_, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
            for (const auto& crl : list.crls)
                if (!X509_STORE_add_crl(store_, crl.obj()))
                    throw x509_store_error("X509_STORE_add_crl");
        }
    } catch (...) {
        // The refusal's queued library errors belong to this failure, not to a later one.
        ERR_clear_error();
        X509_STORE_free(store_);
        throw;
    }
}

X509Store::~X509Store()
{
    X509_STORE_free(store_);
}

X509_STORE* X509Store::release() noexcept
{
    // The null left behind makes the destructor's free a no-op.
    return std::exchange(store_, nullptr);
}

}  // namespace corvane::OpenSSLPKI
