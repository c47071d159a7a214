#include "core/corvane/openssl/pki/pem_io.hpp"

#include "core/corvane/openssl/util/openssl_ptr.hpp"

namespace corvane::OpenSSLPKI {

std::string pem_write_impl(const char* error_message, bool secret, int (*thunk)(BIO*, const void*),
                           const void* ctx)
{
    // Owned for every path, the allocation of the result included: a secret BIO wipes the rendered
    // private key when it is freed.
    const OpenSSLPtr<BIO, BIO_free_all> bio(BIO_new(secret ? BIO_s_secmem() : BIO_s_mem()));
    if (!bio || thunk(bio.get(), ctx) <= 0)
        throw OpenSSLException(error_message);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data && len > 0 ? data : "", len > 0 ? static_cast<std::size_t>(len) : 0);
}

}  // namespace corvane::OpenSSLPKI
