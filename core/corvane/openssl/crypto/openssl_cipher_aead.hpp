#pragma once
// A keyed OpenSSL AEAD context (the GCM rows and CHACHA20-POLY1305) that also counts how much its key
// has been used, so that the data channel can advise renegotiation before the cipher's safety limit
// is reached. Keyed once by init; each packet restarts it on a new 12-byte IV and seals or opens in
// one call without allocating. One owner, one thread.

#include <cstddef>
#include <cstdint>

#include <openssl/evp.h>

#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/openssl/crypto/crypto_algs.hpp"
#include "core/corvane/openssl/util/openssl_ptr.hpp"

namespace corvane::OpenSSLCrypto {

class CipherContextAEAD {
public:
    CRVN_EXCEPTION(openssl_gcm_error);

    enum : int { DECRYPT = 0, ENCRYPT = 1 };
    static constexpr std::size_t IV_LEN = 12;
    static constexpr std::size_t AUTH_TAG_LEN = 16;

    // Keys the context for one of the rows AES-128-GCM to CHACHA20-POLY1305 and resets the counters.
    // Failures (openssl_gcm_error): "<name>: not usable", "insufficient key material" when key_len is
    // below the cipher's key length, "EVP_EncryptInit_ex (init)" / "EVP_DecryptInit_ex (init)",
    // "bad mode", "EVP_CIPHER_CTX_ctrl set IV len". A failure leaves the context without a key.
    void init(OSSL_LIB_CTX* libctx, CryptoAlgs::Type type, const unsigned char* key, std::uint32_t key_len,
              int mode);

    // Seals `length` bytes from `input` into `output` (which may be the same place) under `iv`
    // (IV_LEN bytes) and additional data `ad`, writing AUTH_TAG_LEN bytes of tag to `tag`. Counts one
    // invocation and ceil((length + ad_len) / 16) blocks. Failures raise openssl_gcm_error naming the
    // failing step.
    void encrypt(const unsigned char* input, unsigned char* output, std::size_t length, const unsigned char* iv,
                 unsigned char* tag, const unsigned char* ad, std::size_t ad_len);

    // Opens `length` bytes. With `tag` null the tag is the last AUTH_TAG_LEN bytes of the input (fewer
    // raise "decrypt input length too short"). Answers false, with the error queue emptied, when the tag
    // does not authenticate; other library failures raise openssl_gcm_error naming the step. Decryption
    // never changes the usage counters.
    bool decrypt(const unsigned char* input, unsigned char* output, std::size_t length, const unsigned char* iv,
                 const unsigned char* tag, const unsigned char* ad, std::size_t ad_len);

    bool is_initialized() const noexcept { return ctx_ != nullptr; }

    // Encryptions since init.
    std::uint64_t invocations() const noexcept { return invocations_; }
    // 16-byte blocks of data plus additional data encrypted since init.
    std::uint64_t blocks() const noexcept { return blocks_; }
    // The row's usage limit (0: none); 2^36 - 1 before the first init.
    std::uint64_t limit() const noexcept { return limit_; }
    // How much the key has been used: invocations plus blocks.
    std::uint64_t usage() const noexcept { return invocations_ + blocks_; }

private:
    OpenSSLPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx_;
    std::uint64_t invocations_ = 0;
    std::uint64_t blocks_ = 0;
    std::uint64_t limit_ = 68719476735ull;  // 2^36 - 1
};

}  // namespace corvane::OpenSSLCrypto
