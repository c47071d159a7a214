#pragma once
// The Security objects behind the opaque references of the public headers (keys, certificates,
// identities, keychains): CoreFoundation objects that own their OpenSSL handles. Internal to
// platform/security.

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/foundation/core_foundation.hpp"
#include "platform/security/constants.hpp"

namespace platform::security::detail {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Owns one reference of a CoreFoundation object and releases it at the end.
class Owned {
public:
    Owned() = default;
    explicit Owned(foundation::CFTypeRef ref) : ref_(ref) {}
    explicit Owned(const foundation::CFObject* object) : ref_(static_cast<const void*>(object)) {}
    ~Owned() { foundation::CFRelease(ref_); }
    Owned(Owned&& other) noexcept : ref_(std::exchange(other.ref_, nullptr)) {}
    Owned& operator=(Owned&& other) noexcept
    {
        std::swap(ref_, other.ref_);
        return *this;
    }
    foundation::CFTypeRef get() const { return ref_; }
    // Hands the reference to the caller.
    foundation::CFTypeRef release() { return std::exchange(ref_, nullptr); }

private:
    foundation::CFTypeRef ref_ = nullptr;
};

// The object behind `ref` when it is a `T`, else null.
template <typename T>
const T* objectAs(foundation::CFTypeRef ref)
{
    return dynamic_cast<const T*>(foundation::CFObject::from(ref));
}

// A private key. OpenSSL wipes the key material when the last handle goes.
class KeyObject : public foundation::CFObject {
public:
    explicit KeyObject(PkeyPtr key) : key_(std::move(key)) {}
    foundation::CFTypeID typeID() const override;
    EVP_PKEY* pkey() const { return key_.get(); }

private:
    PkeyPtr key_;
};

class CertificateObject : public foundation::CFObject {
public:
    explicit CertificateObject(X509Ptr certificate) : certificate_(std::move(certificate)) {}
    foundation::CFTypeID typeID() const override;
    bool equals(const CFObject& other) const override;
    X509* x509() const { return certificate_.get(); }

private:
    X509Ptr certificate_;
};

// A certificate with the private key of its public key.
class IdentityObject : public foundation::CFObject {
public:
    IdentityObject(const CertificateObject* certificate, const KeyObject* key);
    ~IdentityObject() override;
    foundation::CFTypeID typeID() const override;
    const CertificateObject* certificate() const { return certificate_; }
    const KeyObject* key() const { return key_; }

private:
    const CertificateObject* certificate_;  // retained
    const KeyObject* key_;                  // retained
};

// A keychain file: only its path; it is read when a query searches it.
class KeychainObject : public foundation::CFObject {
public:
    explicit KeychainObject(std::filesystem::path path) : path_(std::move(path)) {}
    foundation::CFTypeID typeID() const override;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The hash that names an identity: SHA-1 of the public key as the platform encodes it (an RSA key's
// RSAPublicKey DER, an EC key's X9.63 point). Nullopt for other key types.
std::optional<std::vector<std::uint8_t>> publicKeyHash(EVP_PKEY* publicKey);

// The identities of a PEM file, in file order: each certificate followed by a private key of its public
// key. Encrypted keys and unpaired blocks are skipped. errSecItemNotFound for a missing file, errSecIO
// for one that cannot be read, or (given `owner`) that is not that user's or that others may write.
OSStatus readIdentities(const std::filesystem::path& file, std::vector<Owned>& identities,
                        std::optional<uid_t> owner = std::nullopt);

}  // namespace platform::security::detail
