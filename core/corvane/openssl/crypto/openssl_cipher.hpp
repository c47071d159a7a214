#pragma once
// A keyed OpenSSL cipher context for the CBC and CTR rows of the algorithm table. The key and direction
// are set once by init; each packet only restarts the context on a new IV (reset), so the packet path
// allocates nothing. Used by the CBC+HMAC data channel and the control-channel encryption.
// One owner, one thread.

#include <cstddef>

#include <openssl/evp.h>

#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/openssl/crypto/crypto_algs.hpp"
#include "core/corvane/openssl/util/openssl_ptr.hpp"

namespace corvane::OpenSSLCrypto {

class CipherContext {
public:
    CRVN_EXCEPTION(openssl_cipher_error);
    CRVN_SIMPLE_EXCEPTION(openssl_cipher_mode_error);

    enum : int { MODE_UNDEF = -1, DECRYPT = 0, ENCRYPT = 1 };

    // True when `libctx` (null: the default context) can supply the row's cipher.
    static bool is_supported(OSSL_LIB_CTX* libctx, CryptoAlgs::Type type);

    // Keys the context for one of the rows 1 to 7. The library reads the cipher's own key length from
    // `key`. Failures: openssl_cipher_mode_error for a mode other than DECRYPT/ENCRYPT;
    // openssl_cipher_error "<name>: not usable" for another row or a cipher the context cannot supply,
    // "EVP_CipherInit_ex (init)" when keying fails. After a failure the context holds nothing.
    void init(OSSL_LIB_CTX* libctx, CryptoAlgs::Type type, const unsigned char* key, int mode);

    // Restarts on a new IV of iv_length() bytes, keeping cipher, key and direction.
    // Failure: openssl_cipher_error "EVP_CipherInit_ex (reset)".
    void reset(const unsigned char* iv);

    // The library's update and final. Answer false on failure; `out_len` is the number of bytes written.
    // The caller provides room for in_len plus one block. The error queue is left to the caller.
    bool update(unsigned char* out, std::size_t& out_len, const unsigned char* in, std::size_t in_len) noexcept;
    bool final(unsigned char* out, std::size_t& out_len) noexcept;

    bool is_initialized() const noexcept { return ctx_ != nullptr; }
    // 0 before init.
    std::size_t iv_length() const noexcept;
    std::size_t block_size() const noexcept;
    // The library's mode code of the cipher (EVP_CIPH_CBC_MODE for CBC).
    int cipher_mode() const noexcept;

private:
    OpenSSLPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx_;
};

}  // namespace corvane::OpenSSLCrypto
