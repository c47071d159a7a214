/*
 * Moves CRLs between PEM text and a counted handle by way of the memory BIO helpers. A list
 * renders as its members' texts joined in order, and a holder without a CRL adds nothing.
 */
#include "core/corvane/openssl/pki/crl.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/corvane/openssl/pki/pem_io.hpp"

namespace corvane::OpenSSLPKI {

void CRL::parse_pem(const std::string& pem)
{
    X509_CRL* crl = pem_read<X509_CRL>(
        pem, "CRL::parse_pem", [](BIO* bio) { return PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr); });
    // Not reached when parsing fails, because pem_read throws first and the old CRL stays held.
    crl_.reset(crl);
}

std::string CRL::render_pem() const
{
    if (!defined())
        return {};
    return pem_write("CRL::render_pem", false, [this](BIO* bio) { return PEM_write_bio_X509_CRL(bio, crl_.get()); });
}

std::string CRLList::render_pem() const
{
    std::string out;
    for (const auto& c : *this)
        out += c.render_pem();
    return out;
}

}  // namespace corvane::OpenSSLPKI
