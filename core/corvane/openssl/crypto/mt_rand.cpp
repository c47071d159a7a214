/*
 * Serves bytes from 64-bit generator draws through a small reservoir, so the stream depends on the
 * seed and not on how callers split their requests.
 */
#include "core/corvane/openssl/crypto/mt_rand.hpp"

#include <ctime>

namespace corvane {

MTRand::MTRand() : MTRand(static_cast<std::uint64_t>(std::time(nullptr))) {}

MTRand::MTRand(std::uint64_t seed) : rng_(seed) {}

void MTRand::rand_bytes(unsigned char* buf, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i) {
        if (reservoir_bytes_ == 0) {
            const std::uint64_t v = rng_();
            buf[i] = static_cast<unsigned char>(v);
            // A first request for 3 bytes leaves five here, and the next call uses those before
            // drawing again.
            reservoir_ = v >> 8;
            reservoir_bytes_ = 7;
        } else {
            buf[i] = static_cast<unsigned char>(reservoir_);
            reservoir_ >>= 8;
            --reservoir_bytes_;
        }
    }
}

bool MTRand::rand_bytes_noexcept(unsigned char* buf, std::size_t size)
{
    rand_bytes(buf, size);
    return true;
}

}  // namespace corvane
