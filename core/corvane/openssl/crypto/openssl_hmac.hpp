#pragma once
// An HMAC context on the library's MAC interface, keyed with a digest row of the algorithm table.
// It keeps its own copy of the key (the MAC parameters point into it); the copy is wiped
// whenever it is replaced and on destruction. Used by tls-auth, the CBC+HMAC data channel and the
// epoch key derivation. One owner, one thread; neither copyable nor movable (its parameters point into
// its own key store).

#include <cstddef>

#include <openssl/core.h>
#include <openssl/evp.h>

#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/openssl/crypto/crypto_algs.hpp"
#include "core/corvane/openssl/util/openssl_ptr.hpp"

namespace corvane::OpenSSLCrypto {

class HMACContext {
public:
    CRVN_EXCEPTION(openssl_mac_error);

    // The largest key the store holds and the largest MAC: the longest digest output in the table.
    static constexpr std::size_t MAX_KEY_SIZE = 64;
    static constexpr std::size_t MAX_HMAC_SIZE = 64;

    HMACContext() noexcept = default;
    HMACContext(const HMACContext&) = delete;
    HMACContext& operator=(const HMACContext&) = delete;
    ~HMACContext();

    // Keys an HMAC over the digest row `type`, fetched from the default library context. Failures:
    // openssl_mac_error "key too long" for keys above MAX_KEY_SIZE, crypto_alg_index above the last row,
    // openssl_mac_error "EVP_MAC_init (init)" when the library refuses (for example a row that is not a
    // digest). After a failure the context holds no key.
    void init(CryptoAlgs::Type type, const unsigned char* key, std::size_t key_len);

    // Starts a new MAC with the same digest and key. Failure: "EVP_HMAC_Init (reset)".
    void reset();
    // Failure: "EVP_MAC_Update".
    void update(const unsigned char* in, std::size_t size);
    // Writes the MAC (at most MAX_HMAC_SIZE bytes) and answers its length. Failure: "HMAC_Final".
    std::size_t final(unsigned char* out);
    // MAC length; 0 before init.
    std::size_t size() const noexcept;

    bool is_initialized() const noexcept { return ctx_ != nullptr; }

private:
    void wipe_key() noexcept;

    OSSL_PARAM params_[3]{};
    unsigned char key_[MAX_KEY_SIZE]{};
    OpenSSLPtr<EVP_MAC_CTX, EVP_MAC_CTX_free> ctx_;
};

}  // namespace corvane::OpenSSLCrypto
