/*
 * Converts certificates between PEM text and a counted handle using the memory BIO helpers. A list
 * renders its certificates one after another in list order, skipping empty holders.
 */
#include "core/corvane/openssl/pki/x509.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/corvane/openssl/pki/pem_io.hpp"

namespace corvane::OpenSSLPKI {

void X509::parse_pem(const std::string& pem, const std::string& title)
{
    ::X509* cert = pem_read<::X509>(pem, "X509::parse_pem: error in " + title + ":",
                                    [](BIO* bio) { return PEM_read_bio_X509(bio, nullptr, nullptr, nullptr); });
    // The handle releases its previous certificate here, after the new one has parsed.
    x509_.reset(cert);
}

std::string X509::render_pem() const
{
    if (!defined())
        return {};
    return pem_write("X509::render_pem", false, [this](BIO* bio) { return PEM_write_bio_X509(bio, x509_.get()); });
}

std::string X509List::render_pem() const
{
    std::string out;
    for (const auto& c : *this)
        out += c.render_pem();
    return out;
}

}  // namespace corvane::OpenSSLPKI
