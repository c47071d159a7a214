#include "core/corvane/openssl/crypto/openssl_digest.hpp"

#include <string>
#include <utility>

#include <openssl/err.h>

namespace corvane::OpenSSLCrypto {

namespace {
[[noreturn]] void fail(const char* step)
{
    ERR_clear_error();
    throw DigestContext::openssl_digest_error(step);
}
}  // namespace

void DigestContext::init(CryptoAlgs::Type type, OSSL_LIB_CTX* libctx)
{
    ready_ = false;
    ctx_.reset(EVP_MD_CTX_new());
    md_.reset();
    if (type < CryptoAlgs::MD4 || type > CryptoAlgs::SHA512)
        throw openssl_digest_error(std::string(CryptoAlgs::name(type)) + ": not usable");
    md_.reset(EVP_MD_fetch(libctx, CryptoAlgs::name(type), nullptr));
    if (!ctx_ || !md_ || !EVP_DigestInit_ex(ctx_.get(), md_.get(), nullptr)) {
        md_.reset();
        fail("EVP_DigestInit");
    }
    ready_ = true;
}

void DigestContext::update(const unsigned char* in, std::size_t size)
{
    if (!ready_ || !EVP_DigestUpdate(ctx_.get(), in, size))
        fail("EVP_DigestUpdate");
}

std::size_t DigestContext::final(unsigned char* out)
{
    unsigned int len = 0;
    // EVP_DigestFinal also clears the context; using it again before init would reach a null
    // function of the library, hence the flag.
    const bool ready = std::exchange(ready_, false);
    if (!ready || !EVP_DigestFinal(ctx_.get(), out, &len))
        fail("EVP_DigestFinal");
    return len;
}

std::size_t DigestContext::size() const noexcept
{
    // Read from the digest object: the context no longer names its digest after final.
    return md_ ? static_cast<std::size_t>(EVP_MD_get_size(md_.get())) : 0;
}

}  // namespace corvane::OpenSSLCrypto
