#pragma once
// Helpers shared by the external-key tests: Base64, keys and certificates from the test PKI, and a signer
// that answers external-key requests with a real private key.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "core/corvane/openssl/xkey/external_pki.hpp"

namespace corvane::test {

using Bytes = std::vector<unsigned char>;

struct PKeyFree {
    void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(::X509* p) const noexcept { X509_free(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
using X509Ptr = std::unique_ptr<::X509, X509Free>;

std::string b64(const Bytes& data);
Bytes unb64(const std::string& text);
Bytes hex(const std::string& text);

PKeyPtr load_key(const std::string& fixture);
// A fresh 1024-bit RSA-PSS key (a key type that cannot become an external key).
PKeyPtr generate_rsa_pss_key();
X509Ptr load_cert(const std::string& fixture);
// A bare certificate carrying `key`'s public key, for keys that have no certificate of their own.
X509Ptr cert_for(EVP_PKEY* key);

bool verify(EVP_PKEY* pub, const char* md, int padding, const Bytes& msg, const Bytes& sig);

// Signs like an application's key store: interprets the request strings and signs with the real key.
class KeySigner : public ExternalPKIBase {
public:
    struct Request {
        std::string alias, data, algorithm, hashalg, saltlen;
    };

    explicit KeySigner(EVP_PKEY* key) : key_(key) {}

    bool sign(const std::string& alias, const std::string& data, std::string& sig, const std::string& algorithm,
              const std::string& hashalg, const std::string& saltlen) override;

    std::vector<Request> requests;
    std::string reply_override;  // when set, returned instead of a real signature
    bool fail = false;

private:
    Bytes make_signature(const Request& r) const;
    EVP_PKEY* key_;
};

}  // namespace corvane::test
