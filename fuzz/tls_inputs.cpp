// Feeds outside input of the TLS layer: a ClientHello's server_name extension (from the network) to
// the SNI reader, profile text to the cipher-name mapping and the peer-fingerprint reader, and a peer
// certificate (DER, from the network) to the certificate-field readers and the tls-remote remapping.
// The SNI reader either returns a name that fits in the extension and is valid UTF-8 or throws; the
// mapping never fails; every fingerprint read has 32 bytes, or the reader throws option_error; a name
// entry never holds a NUL, and the remapped subject keeps its length and only the allowed characters.
#include <openssl/x509.h>

#include "core/corvane/foundation/unicode.hpp"
#include "core/corvane/openssl/pki/x509certinfo.hpp"
#include "core/corvane/openssl/ssl/sslctx.hpp"
#include "core/corvane/openssl/ssl/tls_directives.hpp"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try {
        const std::string name = OpenSSLContext::parse_sni_extension(data, size);
        if (size < 5 || name.size() > size - 5 || !Unicode::is_valid_utf8(name))
            std::abort();
    } catch (const std::exception&) {
    }
    SSLFactoryAPI::log_.set_level(0);
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string mapped = OpenSSLContext::map_cipher_names(text);
    if (mapped.size() > text.size() * 4 + 64)
        std::abort();
    try {
        for (const auto& fp : TLSDirectives::parse_peer_fingerprints(text))
            if (fp.size() != 32)
                std::abort();
    } catch (const option_error&) {
    }
    const unsigned char* der = data;
    if (::X509* cert = d2i_X509(nullptr, &der, static_cast<long>(size))) {
        const std::string subject = OpenSSLPKI::x509_get_subject(cert);
        OpenSSLPKI::x509_get_subject(cert, true);
        const std::string cn = OpenSSLPKI::x509_get_name_entry(cert, NID_commonName);
        if (cn.find('\0') != std::string::npos)
            std::abort();
        const std::string remapped = OpenSSLContext::escape_tls_remote_subject(subject);
        if (remapped.size() != subject.size() ||
            remapped.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-./:=@_") !=
                std::string::npos)
            std::abort();
        OpenSSLPKI::x509_get_serial(cert);
        OpenSSLPKI::x509_get_serial_hex(cert);
        OpenSSLPKI::x509_get_signature_algorithm(cert);
        X509_free(cert);
    }
    return 0;
}
