#pragma once
// The weak random source: a 64-bit Mersenne Twister (MT19937-64). Its output is predictable from a few
// draws, so it serves only non-secret uses such as shuffling the server list and random host prefixes;
// keys, IVs and session ids come from OpenSSLRandom. Not thread-safe: one owner, one thread.

#include <cstdint>
#include <random>

#include "core/corvane/openssl/crypto/random_api.hpp"

namespace corvane {

class MTRand : public WeakRandomAPI {
public:
    using Ptr = RCPtr<MTRand>;

    // Seeded with the current time in whole seconds since the epoch.
    MTRand();
    explicit MTRand(std::uint64_t seed);

    std::string name() const override { return "MTRand"; }
    // Each 64-bit draw gives eight output bytes, lowest byte first; unused bytes carry over to the next
    // call. Never fails.
    void rand_bytes(unsigned char* buf, std::size_t size) override;
    bool rand_bytes_noexcept(unsigned char* buf, std::size_t size) override;

private:
    std::mt19937_64 rng_;
    std::uint64_t reservoir_ = 0;
    unsigned int reservoir_bytes_ = 0;  // 0..7
};

}  // namespace corvane
