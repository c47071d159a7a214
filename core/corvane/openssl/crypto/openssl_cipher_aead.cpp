/*
 * Keys an AEAD context once, then handles each packet in a fixed order: restart on the IV, feed
 * the additional data, process the payload, finish, and fetch or check the tag. The held context
 * carries cipher and key from packet to packet, so init must succeed before either operation.
 * Encryption alone adds to the usage counters, and only after the tag has been produced, so a
 * failed call is not counted.
 */
#include "core/corvane/openssl/crypto/openssl_cipher_aead.hpp"

#include <climits>
#include <string>

#include <openssl/err.h>

namespace corvane::OpenSSLCrypto {

namespace {

using CipherPtr = OpenSSLPtr<EVP_CIPHER, EVP_CIPHER_free>;

[[noreturn]] void fail(const char* step)
{
    ERR_clear_error();
    throw CipherContextAEAD::openssl_gcm_error(step);
}

// The library takes int lengths; a larger value would be reinterpreted, never processed.
bool fits_int(std::size_t n) noexcept
{
    return n <= static_cast<std::size_t>(INT_MAX);
}

}  // namespace

void CipherContextAEAD::init(OSSL_LIB_CTX* libctx, CryptoAlgs::Type type, const unsigned char* key,
                             std::uint32_t key_len, int mode)
{
    // The old key goes first, but the counters and limit keep their values until the new key is in
    // place.
    ctx_.reset();

    CipherPtr cipher;
    if (type >= CryptoAlgs::AES_128_GCM && type <= CryptoAlgs::CHACHA20_POLY1305)
        cipher.reset(EVP_CIPHER_fetch(libctx, CryptoAlgs::name(type), nullptr));
    if (!cipher) {
        ERR_clear_error();
        throw openssl_gcm_error(std::string(CryptoAlgs::name(type)) + ": not usable");
    }
    // Longer material is accepted and only its leading bytes are used: AES-256-GCM takes the first
    // 32 and refuses 31.
    if (key_len < static_cast<std::uint32_t>(EVP_CIPHER_get_key_length(cipher.get())))
        throw openssl_gcm_error("insufficient key material");

    OpenSSLPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
    switch (mode) {
    case ENCRYPT:
        if (!ctx || !EVP_EncryptInit_ex(ctx.get(), cipher.get(), nullptr, key, nullptr))
            fail("EVP_EncryptInit_ex (init)");
        break;
    case DECRYPT:
        if (!ctx || !EVP_DecryptInit_ex(ctx.get(), cipher.get(), nullptr, key, nullptr))
            fail("EVP_DecryptInit_ex (init)");
        break;
    default:
        fail("bad mode");
    }
    // The length is set while no IV is installed; encrypt and decrypt supply one per packet and
    // rely on this setting.
    if (!EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(IV_LEN), nullptr))
        fail("EVP_CIPHER_CTX_ctrl set IV len");

    ctx_ = std::move(ctx);
    invocations_ = 0;
    blocks_ = 0;
    limit_ = CryptoAlgs::aead_usage_limit(type);
}

void CipherContextAEAD::encrypt(const unsigned char* input, unsigned char* output, std::size_t length,
                                const unsigned char* iv, unsigned char* tag, const unsigned char* ad,
                                std::size_t ad_len)
{
    int len = 0;
    int final_len = 0;
    // Null cipher and key keep the installed ones. The caller must give a fresh IV for each
    // packet, because repeating one under the same key breaks GCM and ChaCha20-Poly1305.
    if (!ctx_ || !EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, iv))
        fail("EVP_EncryptInit_ex (reset)");
    // A null output marks the input as additional data, which has to be fed before any payload.
    if (!fits_int(ad_len) || !EVP_EncryptUpdate(ctx_.get(), nullptr, &len, ad, static_cast<int>(ad_len)))
        fail("EVP_EncryptUpdate AD");
    // This overwrites the additional-data count in `len`, so the size check below compares payload
    // bytes only.
    if (!fits_int(length) || !EVP_EncryptUpdate(ctx_.get(), output, &len, input, static_cast<int>(length)))
        fail("EVP_EncryptUpdate data");
    if (!EVP_EncryptFinal_ex(ctx_.get(), output + len, &final_len))
        fail("EVP_EncryptFinal_ex");
    if (static_cast<std::size_t>(len) + static_cast<std::size_t>(final_len) != length)
        throw openssl_gcm_error("encrypt size inconsistency");
    if (!EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(AUTH_TAG_LEN), tag))
        fail("EVP_CIPHER_CTX_ctrl get tag");

    ++invocations_;
    // Adding 15 rounds a partial block up: 100 payload bytes with 8 of additional data give 123 /
    // 16 = 7 blocks, so usage grows by 8 with the invocation.
    blocks_ += (static_cast<std::uint64_t>(length) + ad_len + 15) / 16;
}

bool CipherContextAEAD::decrypt(const unsigned char* input, unsigned char* output, std::size_t length,
                                const unsigned char* iv, const unsigned char* tag, const unsigned char* ad,
                                std::size_t ad_len)
{
    if (!tag) {
        if (length < AUTH_TAG_LEN)
            throw openssl_gcm_error("decrypt input length too short");
        // An input of 116 bytes becomes 100 of payload with the tag at offset 100. Decrypting in
        // place writes only those 100 bytes, so the tag is still intact when it is read below.
        length -= AUTH_TAG_LEN;
        tag = input + length;
    }

    int len = 0;
    int final_len = 0;
    if (!ctx_ || !EVP_DecryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, iv))
        fail("EVP_DecryptInit_ex (reset)");
    if (!fits_int(ad_len) || !EVP_DecryptUpdate(ctx_.get(), nullptr, &len, ad, static_cast<int>(ad_len)))
        fail("EVP_DecryptUpdate AD");
    // Plaintext reaches `output` here, before the tag is checked, so the caller must discard it
    // when the answer is false.
    if (!fits_int(length) || !EVP_DecryptUpdate(ctx_.get(), output, &len, input, static_cast<int>(length)))
        fail("EVP_DecryptUpdate data");
    // The library copies the expected tag; it never writes through this pointer.
    if (!EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(AUTH_TAG_LEN),
                             const_cast<unsigned char*>(tag)))
        fail("EVP_CIPHER_CTX_ctrl set tag");
    // The library compares the tag in constant time. A mismatch is a per-packet answer, not an error.
    if (!EVP_DecryptFinal_ex(ctx_.get(), output + len, &final_len)) {
        ERR_clear_error();
        return false;
    }
    if (static_cast<std::size_t>(len) + static_cast<std::size_t>(final_len) != length)
        throw openssl_gcm_error("decrypt size inconsistency");
    return true;
}

}  // namespace corvane::OpenSSLCrypto
