// Certificate identities from PEM files: the token folder's files and keychain files.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string_view>

#include "platform/security/bounded_file.hpp"
#include "platform/security/keychain.hpp"
#include "platform/security/objects.hpp"
#include "platform/security/secret.hpp"

namespace platform::security {

namespace detail {

namespace {

// A key file is a secret: cap what is read so that a wrong path cannot make us swallow a device.
constexpr std::size_t kMaxIdentityFileBytes = 1 << 20;

struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};

bool isKeyBlock(std::string_view name)
{
    return name == PEM_STRING_PKCS8INF || name == PEM_STRING_RSA || name == PEM_STRING_ECPRIVATEKEY;
}

}  // namespace

OSStatus readIdentities(const std::filesystem::path& file, std::vector<Owned>& identities, std::optional<uid_t> owner)
{
    SecretBytes text;
    const auto owned = [owner](const struct stat& st) {
        return !owner || (st.st_uid == *owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0);
    };
    switch (readBoundedFile(file, true, kMaxIdentityFileBytes, owned, text)) {
    case FileRead::Read:
        break;
    case FileRead::Missing:
        return errSecItemNotFound;
    case FileRead::Refused:
    case FileRead::Failed:
        return errSecIO;
    }
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio)
        return errSecIO;

    X509Ptr pending;  // the certificate waiting for its key
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1)
            break;
        const std::string_view blockName(name);
        const bool encrypted = std::strstr(header, "ENCRYPTED") != nullptr;
        const unsigned char* cursor = data;
        if (blockName == PEM_STRING_X509 && !encrypted) {
            pending.reset(d2i_X509(nullptr, &cursor, length));
        } else if (isKeyBlock(blockName) && !encrypted && pending) {
            PkeyPtr key(d2i_AutoPrivateKey(nullptr, &cursor, length));
            if (key && X509_check_private_key(pending.get(), key.get()) == 1) {
                const auto* certificate = new CertificateObject(std::move(pending));
                const auto* privateKey = new KeyObject(std::move(key));
                Owned identity(new IdentityObject(certificate, privateKey));  // retains both
                certificate->release();
                privateKey->release();
                identities.push_back(std::move(identity));
            }
            pending.reset();
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_clear_free(data, static_cast<std::size_t>(length));
    }
    // The loop ends on the missing start line at the end of the text; nothing else should see it.
    ERR_clear_error();
    return errSecSuccess;
}

foundation::CFTypeID KeychainObject::typeID() const
{
    return SecKeychainGetTypeID();
}

}  // namespace detail

foundation::CFTypeID SecKeychainGetTypeID()
{
    static const foundation::CFTypeID id = foundation::CFRegisterTypeID();
    return id;
}

OSStatus SecKeychainOpen(const char* pathName, SecKeychainRef* keychain)
{
    if (pathName == nullptr || *pathName == '\0' || keychain == nullptr)
        return errSecParam;
    *keychain = foundation::CFObject::ref<SecKeychainRef>(new detail::KeychainObject(pathName));
    return errSecSuccess;
}

}  // namespace platform::security
