#pragma once
// The shared steps of reading one object from PEM text and writing one object as PEM text through an
// OpenSSL memory BIO, used by the certificate, CRL, key and DH holders.

#include <openssl/bio.h>

#include <string>
#include <type_traits>

#include "core/corvane/foundation/numeric_cast.hpp"
#include "core/corvane/openssl/util/openssl_exception.hpp"
#include "core/corvane/openssl/util/openssl_ptr.hpp"

namespace corvane::OpenSSLPKI {

// Reads one object with `reader(bio)`; a null result throws OpenSSLException(error_message).
template <typename T, typename Reader>
T* pem_read(const std::string& pem, const std::string& error_message, Reader&& reader)
{
    const OpenSSLPtr<BIO, BIO_free> bio(BIO_new_mem_buf(pem.data(), numeric_cast<int>(pem.size())));
    if (!bio)
        throw OpenSSLException();
    T* obj = reader(bio.get());
    if (!obj)
        throw OpenSSLException(error_message);
    return obj;
}

// Runs `writer(bio)` into a memory BIO and returns its bytes. `secret` selects a BIO whose memory is
// wiped when it is freed (rendered private keys).
std::string pem_write_impl(const char* error_message, bool secret, int (*thunk)(BIO*, const void*),
                           const void* ctx);

template <typename Writer>
std::string pem_write(const char* error_message, bool secret, Writer&& writer)
{
    using W = std::remove_reference_t<Writer>;
    return pem_write_impl(
        error_message, secret, [](BIO* bio, const void* ctx) { return (*static_cast<const W*>(ctx))(bio); },
        &writer);
}

}  // namespace corvane::OpenSSLPKI
