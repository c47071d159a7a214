#pragma once
// The crypto binding the templated crypto code is instantiated with: which library context type and
// which primitive contexts it works on. OpenSSL 3 is the only binding.

#include <openssl/types.h>

#include "core/corvane/openssl/crypto/openssl_cipher.hpp"
#include "core/corvane/openssl/crypto/openssl_cipher_aead.hpp"
#include "core/corvane/openssl/crypto/openssl_digest.hpp"
#include "core/corvane/openssl/crypto/openssl_hmac.hpp"

namespace corvane {

struct OpenSSLCryptoAPI {
    // Not owned; null selects the library's default context.
    using LibContext = OSSL_LIB_CTX*;
    using CipherContext = OpenSSLCrypto::CipherContext;
    using CipherContextAEAD = OpenSSLCrypto::CipherContextAEAD;
    using HMACContext = OpenSSLCrypto::HMACContext;
    using DigestContext = OpenSSLCrypto::DigestContext;
};

}  // namespace corvane
