#pragma once
// Owning holders of certificate revocation lists, read from and rendered to PEM.

#include <openssl/x509.h>

#include <string>
#include <vector>

#include "core/corvane/openssl/pki/shared_handle.hpp"

namespace corvane::OpenSSLPKI {

class CRL {
public:
    CRL() noexcept = default;
    explicit CRL(const std::string& pem) { parse_pem(pem); }

    // Replaces the held CRL by the first one in `pem`; on failure throws OpenSSLException
    // ("CRL::parse_pem" + queue) and keeps the previous one.
    void parse_pem(const std::string& pem);
    std::string render_pem() const;

    bool defined() const noexcept { return crl_.get() != nullptr; }
    X509_CRL* obj() const noexcept { return crl_.get(); }

private:
    SharedHandle<X509_CRL, X509_CRL_up_ref, X509_CRL_free> crl_;
};

class CRLList : public std::vector<CRL> {
public:
    std::string render_pem() const;
};

}  // namespace corvane::OpenSSLPKI
