// Feeds random text to the PEM readers of profile key material: the certificate/CRL splitter, the
// private-key reader (with a password) and the DH parameter reader. Every input either parses or
// throws the reader's exception; the OpenSSL error queue is left empty either way.
#include <openssl/err.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/corvane/openssl/pki/cert_crl_list.hpp"
#include "core/corvane/openssl/pki/pkey.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        CertCRLList list(text, "fuzz");
        (void)list.render_pem();
    } catch (const std::exception&) {
    }
    try {
        OpenSSLPKI::PKey key;
        key.set_private_key_password("pw");
        key.parse_pem(text, "fuzz", nullptr);
    } catch (const std::exception&) {
    }
    try {
        OpenSSLPKI::DH dh(text);
    } catch (const std::exception&) {
    }
    if (ERR_peek_error() != 0)
        std::abort();
    return 0;
}
