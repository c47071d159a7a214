#pragma once
// Owning holders of parsed certificates, read from and rendered to PEM. Certificates are immutable once
// parsed, so a copy shares the OpenSSL object through its reference count.

#include <openssl/x509.h>

#include <string>
#include <vector>

#include "core/corvane/openssl/pki/shared_handle.hpp"

namespace corvane::OpenSSLPKI {

class X509 {
public:
    X509() noexcept = default;
    // Takes ownership of `cert` (may be null).
    explicit X509(::X509* cert) noexcept : x509_(cert) {}
    X509(const std::string& pem, const std::string& title) { parse_pem(pem, title); }

    // Replaces the held certificate by the first one in `pem`; on failure throws OpenSSLException
    // ("X509::parse_pem: error in <title>:" + queue) and keeps the previous one.
    void parse_pem(const std::string& pem, const std::string& title);
    // PEM text, or empty when nothing is held.
    std::string render_pem() const;

    bool defined() const noexcept { return x509_.get() != nullptr; }
    ::X509* obj() const noexcept { return x509_.get(); }

private:
    SharedHandle<::X509, X509_up_ref, X509_free> x509_;
};

class X509List : public std::vector<X509> {
public:
    std::string render_pem() const;
};

}  // namespace corvane::OpenSSLPKI
