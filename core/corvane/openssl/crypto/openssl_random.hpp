#pragma once
// The strong random source: the crypto library's generator on its default context. It draws the data
// channel's CBC IVs, the session ids and the key-source material. Safe to share between threads.

#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/openssl/crypto/random_api.hpp"

namespace corvane {

class OpenSSLRandom : public StrongRandomAPI {
public:
    using Ptr = RCPtr<OpenSSLRandom>;
    CRVN_EXCEPTION(rand_error_openssl);

    std::string name() const override { return "OpenSSLRandom"; }
    // Raises rand_error_openssl "rand_bytes" for sizes above 2^31 - 1 or a library failure.
    void rand_bytes(unsigned char* buf, std::size_t size) override;
    bool rand_bytes_noexcept(unsigned char* buf, std::size_t size) override;
};

}  // namespace corvane
