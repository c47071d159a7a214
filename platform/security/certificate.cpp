/*
 * Implements certificate and identity objects over OpenSSL's X509 and the calls that take them
 * apart. Each public call first turns its opaque reference into the object behind it with
 * objectAs, and answers null or errSecParam when that yields nothing. An identity holds one
 * reference to its certificate and one to its key, and the identity Copy calls add another for the
 * caller.
 */
#include "platform/security/certificate.hpp"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <string>

#include "platform/security/objects.hpp"

namespace platform::security {

using foundation::CFDataRef;
using foundation::CFStringRef;
using foundation::CFTypeID;

namespace detail {

CFTypeID CertificateObject::typeID() const
{
    return SecCertificateGetTypeID();
}

bool CertificateObject::equals(const CFObject& other) const
{
    const auto* o = dynamic_cast<const CertificateObject*>(&other);
    // An object of another type fails the cast and is unequal; X509_cmp gives 0 for a match.
    return o && X509_cmp(x509(), o->x509()) == 0;
}

// Neither pointer may be null, as both are dereferenced here. The references taken keep both
// objects alive as long as the identity and are given back in the destructor.
IdentityObject::IdentityObject(const CertificateObject* certificate, const KeyObject* key)
    : certificate_(certificate), key_(key)
{
    certificate_->retain();
    key_->retain();
}

IdentityObject::~IdentityObject()
{
    certificate_->release();
    key_->release();
}

CFTypeID IdentityObject::typeID() const
{
    return SecIdentityGetTypeID();
}

// SHA-1 of the public key bits alone, without the algorithm identifier that surrounds them in a
// certificate. A null key, a type other than RSA or EC, or a failed encoding or digest gives
// nullopt.
std::optional<std::vector<std::uint8_t>> publicKeyHash(EVP_PKEY* publicKey)
{
    const int type = publicKey ? EVP_PKEY_get_base_id(publicKey) : EVP_PKEY_NONE;
    if (type != EVP_PKEY_RSA && type != EVP_PKEY_EC)
        return std::nullopt;
    // For RSA this is the PKCS#1 RSAPublicKey; for EC the bare point, as the certificate carries it.
    unsigned char* der = nullptr;
    // With `der` null, OpenSSL allocates the buffer itself, so it has to be freed once the digest
    // is taken.
    const int length = i2d_PublicKey(publicKey, &der);
    if (length <= 0)
        return std::nullopt;
    std::vector<std::uint8_t> hash(20);
    unsigned int hashLength = 0;
    const bool ok = EVP_Digest(der, static_cast<std::size_t>(length), hash.data(), &hashLength, EVP_sha1(), nullptr) == 1;
    OPENSSL_free(der);
    if (!ok || hashLength != hash.size())
        return std::nullopt;
    return hash;
}

}  // namespace detail

CFTypeID SecCertificateGetTypeID()
{
    // The static registers the type on the first call, once even if threads race here, and later
    // calls return the same id.
    static const CFTypeID id = foundation::CFRegisterTypeID();
    return id;
}

CFTypeID SecIdentityGetTypeID()
{
    static const CFTypeID id = foundation::CFRegisterTypeID();
    return id;
}

CFDataRef SecCertificateCopyData(SecCertificateRef certificate)
{
    const auto* c = detail::objectAs<detail::CertificateObject>(certificate);
    if (!c)
        return nullptr;
    unsigned char* der = nullptr;
    const int length = i2d_X509(c->x509(), &der);
    if (length <= 0)
        return nullptr;
    CFDataRef data = foundation::CFDataCreate(foundation::kCFAllocatorDefault, der, length);
    OPENSSL_free(der);
    return data;
}

CFStringRef SecCertificateCopySubjectSummary(SecCertificateRef certificate)
{
    const auto* c = detail::objectAs<detail::CertificateObject>(certificate);
    if (!c)
        return nullptr;
    const X509_NAME* subject = X509_get_subject_name(c->x509());
    // Kinds of name are tried in order of preference, and the first that yields a string wins.
    for (const int nid : {NID_commonName, NID_pkcs9_emailAddress, NID_organizationalUnitName, NID_organizationName}) {
        int last = -1;
        // Each search resumes after index i, and -1 starts from the beginning. With common names
        // at entries 1 and 3, i goes 1, 3, then negative, which leaves `last` at 3.
        for (int i = X509_NAME_get_index_by_NID(subject, nid, -1); i >= 0; i = X509_NAME_get_index_by_NID(subject, nid, i))
            last = i;
        if (last < 0)
            continue;
        unsigned char* utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last)));
        // A name that cannot be converted passes the turn to the next kind, not to an earlier
        // entry of the same kind.
        if (length < 0)
            continue;
        CFStringRef summary = foundation::CFStringCreateWithBytes(foundation::kCFAllocatorDefault, utf8, length,
                                                                  foundation::kCFStringEncodingUTF8, false);
        OPENSSL_free(utf8);
        if (summary)
            return summary;
    }
    return nullptr;
}

OSStatus SecIdentityCopyCertificate(SecIdentityRef identity, SecCertificateRef* certificateRef)
{
    const auto* i = detail::objectAs<detail::IdentityObject>(identity);
    // On errSecParam the caller's variable is left as it was.
    if (!i || !certificateRef)
        return errSecParam;
    // The caller gets a reference of its own, so the certificate stays valid after the identity is
    // released.
    i->certificate()->retain();
    *certificateRef = foundation::CFObject::ref<SecCertificateRef>(i->certificate());
    return errSecSuccess;
}

OSStatus SecIdentityCopyPrivateKey(SecIdentityRef identity, SecKeyRef* privateKeyRef)
{
    const auto* i = detail::objectAs<detail::IdentityObject>(identity);
    if (!i || !privateKeyRef)
        return errSecParam;
    // As with the certificate, this reference is the caller's to release, and the key may outlive
    // the identity.
    i->key()->retain();
    *privateKeyRef = foundation::CFObject::ref<SecKeyRef>(i->key());
    return errSecSuccess;
}

}  // namespace platform::security
