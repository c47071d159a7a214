#include "core/corvane/openssl/pki/pem_io.hpp"

namespace corvane::OpenSSLPKI {

std::string pem_write_impl(const char* error_message, bool secret, int (*thunk)(BIO*, const void*),
                           const void* ctx)
{
    BIO* bio = BIO_new(secret ? BIO_s_secmem() : BIO_s_mem());
    if (!bio)
        throw OpenSSLException(error_message);
    if (thunk(bio, ctx) <= 0) {
        BIO_free(bio);
        throw OpenSSLException(error_message);
    }
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    std::string out(data && len > 0 ? data : "", len > 0 ? static_cast<std::size_t>(len) : 0);
    BIO_free(bio);
    return out;
}

}  // namespace corvane::OpenSSLPKI
