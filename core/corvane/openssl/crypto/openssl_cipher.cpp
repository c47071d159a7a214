/*
 * Binds a fetched cipher to a key and direction once, then runs each message as reset with its IV,
 * update for the data and final for the tail. Setup and reset throw and empty the library's error
 * queue, while update and final report failure through their result. Without a held context, reset
 * throws, update and final answer false, and the size queries answer zero.
 */
#include "core/corvane/openssl/crypto/openssl_cipher.hpp"

#include <climits>
#include <string>

#include <openssl/err.h>

namespace corvane::OpenSSLCrypto {

namespace {
using CipherPtr = OpenSSLPtr<EVP_CIPHER, EVP_CIPHER_free>;
}

bool CipherContext::is_supported(OSSL_LIB_CTX* libctx, CryptoAlgs::Type type)
{
    const CipherPtr cipher(EVP_CIPHER_fetch(libctx, CryptoAlgs::name(type), nullptr));
    // A failed fetch leaves an entry in the error queue; availability is an answer, not an error.
    if (!cipher)
        ERR_clear_error();
    return cipher != nullptr;
}

void CipherContext::init(OSSL_LIB_CTX* libctx, CryptoAlgs::Type type, const unsigned char* key, int mode)
{
    if (mode != DECRYPT && mode != ENCRYPT)
        throw openssl_cipher_mode_error();
    ctx_.reset();

    CipherPtr cipher;
    if (type >= CryptoAlgs::AES_128_CBC && type <= CryptoAlgs::AES_256_CTR)
        cipher.reset(EVP_CIPHER_fetch(libctx, CryptoAlgs::name(type), nullptr));
    if (!cipher) {
        ERR_clear_error();
        throw openssl_cipher_error(std::string(CryptoAlgs::name(type)) + ": not usable");
    }

    OpenSSLPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
    // The IV stays null because it belongs to a message, not to the key: reset must supply it
    // before the first update.
    if (!ctx || !EVP_CipherInit_ex(ctx.get(), cipher.get(), nullptr, key, nullptr, mode)) {
        ERR_clear_error();
        throw openssl_cipher_error("EVP_CipherInit_ex (init)");
    }
    ctx_ = std::move(ctx);
}

void CipherContext::reset(const unsigned char* iv)
{
    // Direction -1 keeps the direction chosen at init.
    if (!ctx_ || !EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, iv, -1)) {
        ERR_clear_error();
        throw openssl_cipher_error("EVP_CipherInit_ex (reset)");
    }
}

bool CipherContext::update(unsigned char* out, std::size_t& out_len, const unsigned char* in,
                           std::size_t in_len) noexcept
{
    out_len = 0;
    int len = 0;
    // The size test has to precede the cast, since a length above INT_MAX would change value as an
    // int.
    if (!ctx_ || in_len > INT_MAX || !EVP_CipherUpdate(ctx_.get(), out, &len, in, static_cast<int>(in_len)))
        return false;
    out_len = static_cast<std::size_t>(len);
    return true;
}

bool CipherContext::final(unsigned char* out, std::size_t& out_len) noexcept
{
    out_len = 0;
    int len = 0;
    // With the library's default padding, encrypting 20 bytes under CBC gives 16 bytes from update
    // and 16 more here; CTR adds nothing.
    if (!ctx_ || !EVP_CipherFinal_ex(ctx_.get(), out, &len))
        return false;
    out_len = static_cast<std::size_t>(len);
    return true;
}

// An uninitialised context answers 0 rather than handing the library a null context.
std::size_t CipherContext::iv_length() const noexcept
{
    return ctx_ ? static_cast<std::size_t>(EVP_CIPHER_CTX_get_iv_length(ctx_.get())) : 0;
}

std::size_t CipherContext::block_size() const noexcept
{
    return ctx_ ? static_cast<std::size_t>(EVP_CIPHER_CTX_get_block_size(ctx_.get())) : 0;
}

int CipherContext::cipher_mode() const noexcept
{
    // 0 is also the library's mode code for a plain stream cipher, so is_initialized is the test
    // for a missing context.
    return ctx_ ? EVP_CIPHER_CTX_get_mode(ctx_.get()) : 0;
}

}  // namespace corvane::OpenSSLCrypto
