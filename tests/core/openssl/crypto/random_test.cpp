#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/corvane/openssl/crypto/mt_rand.hpp"
#include "core/corvane/openssl/crypto/openssl_random.hpp"

using namespace corvane;

TEST(MTRand, BytesAreMt19937_64DrawsLowestByteFirstCarriedAcrossCalls)
{
    const std::uint64_t seed = 1700000000;
    std::mt19937_64 reference(seed);
    std::vector<unsigned char> expected;
    for (int i = 0; i < 4; ++i) {
        std::uint64_t v = reference();
        for (int b = 0; b < 8; ++b, v >>= 8)
            expected.push_back(static_cast<unsigned char>(v));
    }

    MTRand r(seed);
    std::vector<unsigned char> got;
    // 3 + 6 bytes: the ninth byte is the first of the second draw.
    for (std::size_t n : {3, 6, 0, 1, 13, 9}) {
        std::vector<unsigned char> chunk(n);
        EXPECT_TRUE(r.rand_bytes_noexcept(chunk.data(), n));
        got.insert(got.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(r.name(), "MTRand");
}

TEST(OpenSSLRandom, RefusesRequestsAboveTwoGigabytes)
{
    OpenSSLRandom r;
    unsigned char buf[32] = {};
    const std::size_t too_big = std::size_t(1) << 31;
    try {
        r.rand_bytes(buf, too_big);
        ADD_FAILURE() << "no exception";
    } catch (const OpenSSLRandom::rand_error_openssl& e) {
        EXPECT_STREQ(e.what(), "rand_error_openssl: rand_bytes");
    }
    EXPECT_FALSE(r.rand_bytes_noexcept(buf, too_big));

    unsigned char other[32] = {};
    r.rand_bytes(buf, sizeof buf);
    EXPECT_TRUE(r.rand_bytes_noexcept(other, sizeof other));
    EXPECT_NE(std::vector<unsigned char>(buf, buf + 32), std::vector<unsigned char>(other, other + 32));
    EXPECT_EQ(r.name(), "OpenSSLRandom");
}
