/*
 * Extracts subject, serial, digests and signature algorithm from a certificate the caller keeps
 * owning. The functions share no state and need no call order; whatever OpenSSL allocates for them
 * is held by an owning pointer, so early returns do not leak. Failure shows as an empty string or
 * false, except that the SHA-256 fingerprint throws and the signature algorithm yields a fixed
 * text.
 */
#include "core/corvane/openssl/pki/x509certinfo.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <cstring>

#include "core/corvane/foundation/hex.hpp"
#include "core/corvane/openssl/util/openssl_exception.hpp"
#include "core/corvane/openssl/util/openssl_ptr.hpp"

namespace corvane::OpenSSLPKI {

namespace {

using BioPtr = OpenSSLPtr<BIO, BIO_free>;
using BigNumPtr = OpenSSLPtr<BIGNUM, BN_free>;

// OPENSSL_free is a macro and cannot be a template argument, so these functions stand in as
// deleters.
void openssl_free_char(char* p) noexcept
{
    OPENSSL_free(p);
}
void openssl_free_uchar(unsigned char* p) noexcept
{
    OPENSSL_free(p);
}
using OpenSSLText = OpenSSLPtr<char, openssl_free_char>;
using OpenSSLBytes = OpenSSLPtr<unsigned char, openssl_free_uchar>;

BigNumPtr serial_bn(const ::X509* cert)
{
    // The get0 result still belongs to the certificate and must not be freed; the BIGNUM made from
    // it is a new object the caller owns.
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
    return BigNumPtr(serial ? ASN1_INTEGER_to_BN(serial, nullptr) : nullptr);
}

}  // namespace

std::string x509_get_subject(const ::X509* cert, bool new_format)
{
    const X509_NAME* name = X509_get_subject_name(cert);
    if (!name)
        return {};
    if (!new_format) {
        // With a null buffer OpenSSL allocates the text itself, hence the owning pointer.
        OpenSSLText text(X509_NAME_oneline(name, nullptr, 0));
        return text ? std::string(text.get()) : std::string();
    }
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out)
        return {};
    // These flags give short field names, a comma and space between components and a plus sign
    // inside multi-valued ones, as in "C=US, CN=host". Control characters come out escaped, so a
    // line break in a name cannot split the text.
    const unsigned long flags =
        XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_FN_SN | ASN1_STRFLGS_UTF8_CONVERT | ASN1_STRFLGS_ESC_CTRL;
    if (X509_NAME_print_ex(out.get(), name, 0, flags) < 0)
        return {};
    char* data = nullptr;
    const long len = BIO_get_mem_data(out.get(), &data);
    if (len <= 0 || !data)
        return {};
    // The BIO's data is not NUL-terminated, so the length has to be passed.
    return std::string(data, static_cast<std::size_t>(len));
}

std::string x509_get_name_entry(const ::X509* cert, int nid)
{
    const X509_NAME* name = X509_get_subject_name(cert);
    if (!name)
        return {};
    // Starting at -1 searches from the first entry, so the first match wins when the field
    // repeats. Both not-found and an unknown nid come back negative.
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0)
        return {};
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, index);
    const ASN1_STRING* value = entry ? X509_NAME_ENTRY_get_data(entry) : nullptr;
    if (!value)
        return {};
    unsigned char* raw = nullptr;
    const int len = ASN1_STRING_to_UTF8(&raw, value);
    // Takes ownership before the length is checked, so every return below frees the buffer.
    OpenSSLBytes utf8(raw);
    if (len < 0 || !utf8)
        return {};
    const auto size = static_cast<std::size_t>(len);
    // A NUL inside the name would let "good.example\0.evil" compare as something it is not.
    if (std::memchr(utf8.get(), 0, size))
        return {};
    return std::string(reinterpret_cast<const char*>(utf8.get()), size);
}

std::vector<std::uint8_t> x509_sha256_fingerprint(const ::X509* cert)
{
    // Sized for the largest digest, then cut to the length written: 64 bytes down to 32 for
    // SHA-256.
    std::vector<std::uint8_t> fp(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    if (X509_digest(cert, EVP_sha256(), fp.data(), &len) != 1)
        throw OpenSSLException("OpenSSL error while calling X509_digest()");
    fp.resize(len);
    return fp;
}

bool x509_sha1_digest(const ::X509* cert, std::array<std::uint8_t, 20>& out) noexcept
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The length check keeps the copy below within both arrays.
    if (X509_digest(cert, EVP_sha1(), md, &len) != 1 || len != out.size())
        return false;
    std::memcpy(out.data(), md, out.size());
    return true;
}

std::string x509_get_serial(const ::X509* cert)
{
    BigNumPtr bn = serial_bn(cert);
    if (!bn)
        return {};
    OpenSSLText text(BN_bn2dec(bn.get()));
    return text ? std::string(text.get()) : std::string();
}

std::string x509_get_serial_hex(const ::X509* cert)
{
    // The stored bytes are the magnitude without DER's sign padding: an encoded 00 9A 01 is
    // rendered from 9A 01. The sign is kept in the type, so it does not appear in the result.
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
    if (!serial)
        return {};
    return render_hex_sep(ASN1_STRING_get0_data(serial), static_cast<std::size_t>(ASN1_STRING_length(serial)),
                          ':', false);
}

bool x509_get_serial_bytes(const ::X509* cert, std::array<std::uint8_t, 20>& out)
{
    BigNumPtr bn = serial_bn(cert);
    // The binary form carries no sign, so a negative serial would otherwise look like its positive
    // counterpart.
    if (!bn || BN_is_negative(bn.get()))
        return false;
    std::uint8_t tmp[20];
    // Pads with zeros on the left: serial 0x1234 becomes 18 zero bytes, then 12 34. A serial over
    // 20 bytes gives -1, and going through tmp leaves out untouched in that case.
    if (BN_bn2binpad(bn.get(), tmp, sizeof tmp) != static_cast<int>(sizeof tmp))
        return false;
    std::memcpy(out.data(), tmp, out.size());
    return true;
}

std::string x509_get_signature_algorithm(const ::X509* cert)
{
    const int nid = X509_get_signature_nid(cert);
    const char* sn = nid != NID_undef ? OBJ_nid2sn(nid) : nullptr;
    return sn ? std::string(sn) : std::string("(error getting signature algorithm)");
}

}  // namespace corvane::OpenSSLPKI
