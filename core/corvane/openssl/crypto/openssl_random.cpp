/*
 * The throwing call wraps the answering one, so both share one size check and one draw.
 */
#include "core/corvane/openssl/crypto/openssl_random.hpp"

#include <climits>

#include <openssl/rand.h>

namespace corvane {

bool OpenSSLRandom::rand_bytes_noexcept(unsigned char* buf, std::size_t size)
{
    // RAND_bytes can also answer -1, which a plain truth test would take for success.
    return size <= static_cast<std::size_t>(INT_MAX) && RAND_bytes(buf, static_cast<int>(size)) == 1;
}

void OpenSSLRandom::rand_bytes(unsigned char* buf, std::size_t size)
{
    if (!rand_bytes_noexcept(buf, size))
        throw rand_error_openssl("rand_bytes");
}

}  // namespace corvane
