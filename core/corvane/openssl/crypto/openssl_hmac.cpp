#include "core/corvane/openssl/crypto/openssl_hmac.hpp"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/params.h>

namespace corvane::OpenSSLCrypto {

namespace {
[[noreturn]] void fail(const char* step)
{
    ERR_clear_error();
    throw HMACContext::openssl_mac_error(step);
}
}  // namespace

HMACContext::~HMACContext()
{
    wipe_key();
}

void HMACContext::wipe_key() noexcept
{
    OPENSSL_cleanse(key_, sizeof key_);
}

void HMACContext::init(CryptoAlgs::Type type, const unsigned char* key, std::size_t key_len)
{
    ctx_.reset();
    wipe_key();
    // Longer keys would overrun the store; no row has a digest longer than the store.
    if (key_len > MAX_KEY_SIZE)
        throw openssl_mac_error("key too long");

    // The MAC always comes from the default library context, never from a TLS configuration's.
    OpenSSLPtr<EVP_MAC_CTX, EVP_MAC_CTX_free> ctx;
    {
        OpenSSLPtr<EVP_MAC, EVP_MAC_free> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
        if (mac)
            ctx.reset(EVP_MAC_CTX_new(mac.get()));
    }
    if (!ctx)
        fail("EVP_MAC_init (init)");

    if (key_len)
        std::memcpy(key_, key, key_len);
    const char* digest = CryptoAlgs::name(type);
    params_[0] = OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(digest), 0);
    params_[1] = OSSL_PARAM_construct_octet_string("key", key_, key_len);
    params_[2] = OSSL_PARAM_construct_end();

    if (!EVP_MAC_init(ctx.get(), nullptr, 0, params_)) {
        wipe_key();  // a failed init holds no key
        fail("EVP_MAC_init (init)");
    }
    ctx_ = std::move(ctx);
}

// Restarts with the key already installed: passing the parameters again would re-key the MAC on every
// packet, which costs a fifth of the packet time for the same result.
void HMACContext::reset()
{
    if (!ctx_ || !EVP_MAC_init(ctx_.get(), nullptr, 0, nullptr))
        fail("EVP_HMAC_Init (reset)");
}

void HMACContext::update(const unsigned char* in, std::size_t size)
{
    if (!ctx_ || !EVP_MAC_update(ctx_.get(), in, size))
        fail("EVP_MAC_Update");
}

std::size_t HMACContext::final(unsigned char* out)
{
    std::size_t len = 0;
    if (!ctx_ || !EVP_MAC_final(ctx_.get(), out, &len, MAX_HMAC_SIZE))
        fail("HMAC_Final");
    return len;
}

std::size_t HMACContext::size() const noexcept
{
    return ctx_ ? EVP_MAC_CTX_get_mac_size(ctx_.get()) : 0;
}

}  // namespace corvane::OpenSSLCrypto
