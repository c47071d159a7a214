#pragma once
// A message digest context for the digest rows of the algorithm table (MD4 to SHA512), fetched from a
// given library context: MD4 needs a context with the legacy provider loaded. Used by the digest
// factory for proxy authentication and by the key derivations. One owner, one thread.

#include <cstddef>

#include <openssl/evp.h>

#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/openssl/crypto/crypto_algs.hpp"
#include "core/corvane/openssl/util/openssl_ptr.hpp"

namespace corvane::OpenSSLCrypto {

class DigestContext {
public:
    CRVN_EXCEPTION(openssl_digest_error);

    static constexpr std::size_t MAX_DIGEST_SIZE = EVP_MAX_MD_SIZE;

    // Starts a digest of the row `type` from `libctx` (null: the default context). Failures:
    // openssl_digest_error "<name>: not usable" for a row that is not a digest, "EVP_DigestInit" when
    // the library cannot supply or start it; crypto_alg_index above the last row.
    void init(CryptoAlgs::Type type, OSSL_LIB_CTX* libctx);
    // Failure (also after final without a new init): "EVP_DigestUpdate".
    void update(const unsigned char* in, std::size_t size);
    // Writes the digest (at most MAX_DIGEST_SIZE bytes) and answers its length; the context must be
    // initialised again before further use. Failure: "EVP_DigestFinal".
    std::size_t final(unsigned char* out);
    // Output length of the digest; 0 before init.
    std::size_t size() const noexcept;

private:
    OpenSSLPtr<EVP_MD, EVP_MD_free> md_;
    OpenSSLPtr<EVP_MD_CTX, EVP_MD_CTX_free> ctx_;
    bool ready_ = false;  // between a successful init and the next final
};

}  // namespace corvane::OpenSSLCrypto
