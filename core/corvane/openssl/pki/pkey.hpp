#pragma once
// Owning holders of the private key and of Diffie-Hellman parameters, read from and rendered to PEM.
// The key's password answers OpenSSL's password request while an encrypted key is parsed; it is a
// SecretString, so every copy of it is wiped when replaced, moved from or destroyed.

#include <openssl/evp.h>

#include <string>

#include "core/corvane/foundation/secret_string.hpp"
#include "core/corvane/openssl/pki/shared_handle.hpp"

namespace corvane::OpenSSLPKI {

class PKey {
public:
    PKey() noexcept = default;
    PKey(const std::string& pem, const std::string& title, OSSL_LIB_CTX* libctx) { parse_pem(pem, title, libctx); }
    void set_private_key_password(const std::string& password);

    // Replaces the held key by the first private key in `pem`, parsed in `libctx` (null = default);
    // on failure throws OpenSSLException ("PKey::parse_pem: error in <title>:" + queue, with the fatal
    // PEM_PASSWORD_FAIL type for a wrong or missing password) and keeps the previous key.
    void parse_pem(const std::string& pem, const std::string& title, OSSL_LIB_CTX* libctx);
    // The key as unencrypted PEM text (empty when none is held). The text is a secret: the caller
    // wipes it when done.
    std::string render_pem() const;

    bool defined() const noexcept { return pkey_.get() != nullptr; }
    EVP_PKEY* obj() const noexcept { return pkey_.get(); }

    // OpenSSL password callback; `userdata` is the PKey.
    static int pem_password_callback(char* buf, int size, int rwflag, void* userdata) noexcept;

private:
    SharedHandle<EVP_PKEY, EVP_PKEY_up_ref, EVP_PKEY_free> pkey_;
    SecretString password_;
};

class DH {
public:
    DH() noexcept = default;
    explicit DH(const std::string& pem) { parse_pem(pem); }

    // Replaces the held parameters; on failure throws OpenSSLException ("DH::parse_pem" + queue).
    void parse_pem(const std::string& pem);
    std::string render_pem() const;

    bool defined() const noexcept { return dh_.get() != nullptr; }
    EVP_PKEY* obj() const noexcept { return dh_.get(); }

private:
    SharedHandle<EVP_PKEY, EVP_PKEY_up_ref, EVP_PKEY_free> dh_;
};

}  // namespace corvane::OpenSSLPKI
