/*
 * Runs published HMAC vectors through HMACContext and through instances from the factory, then
 * checks which keys and algorithm rows init turns down. A context takes its key in init; reset
 * then begins a new message under the same key, followed by the update calls and final. A failed
 * init leaves the context uninitialised, even if it was working before.
 */
#include "core/corvane/openssl/crypto/openssl_hmac.hpp"

#include <gtest/gtest.h>

#include <openssl/err.h>

#include "core/corvane/openssl/crypto/digest_factory.hpp"
#include "core/corvane/openssl/crypto/openssl_crypto_api.hpp"
#include "tests/core/openssl/crypto/crypto_test_util.hpp"

using namespace corvane;
using test::Bytes;
using test::from_hex;
using test::to_hex;
namespace CA = corvane::CryptoAlgs;
using HMAC = OpenSSLCrypto::HMACContext;

namespace {

// Keys and data are byte vectors because many of them are raw bytes of a set length, not text. The
// MAC is lower-case hex, to match what to_hex returns.
struct Vector {
    const char* source;
    CA::Type type;
    Bytes key;
    Bytes data;
    const char* mac;
};

// Gives the 25 bytes 0x01 to 0x19, the key of test case 4 in both RFCs.
Bytes range_key()
{
    Bytes k;
    for (unsigned char i = 1; i <= 25; ++i)
        k.push_back(i);
    return k;
}

// RFC 2202 and RFC 4231, test cases 1 to 4 (the ones whose keys fit the 64-byte store).
const std::vector<Vector>& vectors()
{
    // Local statics are built in order on the first call, so these inputs exist before the table
    // that copies them. The round brackets matter: dd(50, 0xdd) is 50 bytes of 0xdd, where braces
    // would give a list of two bytes.
    static const Bytes hi = test::bytes_of("Hi There"), jefe = test::bytes_of("Jefe"),
                       want = test::bytes_of("what do ya want for nothing?"), dd(50, 0xdd), cd(50, 0xcd);
    static const std::vector<Vector> v = {
        {"RFC 2202 MD5 1", CA::MD5, Bytes(16, 0x0b), hi, "9294727a3638bb1c13f48ef8158bfc9d"},
        {"RFC 2202 MD5 2", CA::MD5, jefe, want, "750c783e6ab0b503eaa86e310a5db738"},
        {"RFC 2202 MD5 3", CA::MD5, Bytes(16, 0xaa), dd, "56be34521d144c88dbb8c733f0e8b3f6"},
        {"RFC 2202 MD5 4", CA::MD5, range_key(), cd, "697eaf0aca3a3aea3a75164746ffaa79"},
        {"RFC 2202 SHA1 1", CA::SHA1, Bytes(20, 0x0b), hi, "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"RFC 2202 SHA1 2", CA::SHA1, jefe, want, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {"RFC 2202 SHA1 3", CA::SHA1, Bytes(20, 0xaa), dd, "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {"RFC 2202 SHA1 4", CA::SHA1, range_key(), cd, "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {"RFC 4231 1 SHA224", CA::SHA224, Bytes(20, 0x0b), hi,
         "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22"},
        {"RFC 4231 1 SHA256", CA::SHA256, Bytes(20, 0x0b), hi,
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"RFC 4231 1 SHA384", CA::SHA384, Bytes(20, 0x0b), hi,
         "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
        {"RFC 4231 1 SHA512", CA::SHA512, Bytes(20, 0x0b), hi,
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4"
         "be9d914eeb61f1702e696c203a126854"},
        {"RFC 4231 2 SHA224", CA::SHA224, jefe, want, "a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44"},
        {"RFC 4231 2 SHA256", CA::SHA256, jefe, want,
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"RFC 4231 2 SHA384", CA::SHA384, jefe, want,
         "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
        {"RFC 4231 2 SHA512", CA::SHA512, jefe, want,
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fd"
         "caeab1a34d4a6b4b636e070a38bce737"},
        {"RFC 4231 3 SHA224", CA::SHA224, Bytes(20, 0xaa), dd,
         "7fb3cb3588c6c1f6ffa9694d7d6ad2649365b0c1f65d69d1ec8333ea"},
        {"RFC 4231 3 SHA256", CA::SHA256, Bytes(20, 0xaa), dd,
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"RFC 4231 3 SHA384", CA::SHA384, Bytes(20, 0xaa), dd,
         "88062608d3e6ad8a0aa2ace014c8a86f0aa635d947ac9febe83ef4e55966144b2a5ab39dc13814b94e3ab6e101a34f27"},
        {"RFC 4231 3 SHA512", CA::SHA512, Bytes(20, 0xaa), dd,
         "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807"
         "b946a337bee8942674278859e13292fb"},
        {"RFC 4231 4 SHA224", CA::SHA224, range_key(), cd, "6c11506874013cac6a2abc1bb382627cec6a90d86efc012de7afec5a"},
        {"RFC 4231 4 SHA256", CA::SHA256, range_key(), cd,
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"RFC 4231 4 SHA384", CA::SHA384, range_key(), cd,
         "3e8a69b7783c25851933ab6290af6ca77a9981480850009cc5577c6e1f573b4e6801dd23c4a7d679ccf8a386c674cffb"},
        {"RFC 4231 4 SHA512", CA::SHA512, range_key(), cd,
         "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063"
         "a5f19741120c4f2de2adebeb10a298dd"},
    };
    return v;
}

}  // namespace

TEST(HMACContext, KnownAnswersThroughContextAndFactory)
{
    CryptoDigestFactory<OpenSSLCryptoAPI> factory;
    for (const Vector& v : vectors()) {
        SCOPED_TRACE(v.source);
        HMAC h;
        // The size is 0 until init has picked an algorithm, so it cannot be used to plan a buffer
        // before that.
        EXPECT_EQ(h.size(), 0u);
        h.init(v.type, v.key.data(), v.key.size());
        EXPECT_EQ(h.size(), CA::size(v.type));
        unsigned char out[HMAC::MAX_HMAC_SIZE];
        // Twice, the second time after a reset, as every packet does.
        for (int round = 0; round < 2; ++round) {
            // A reset straight after init, before any data, is allowed and does not change the
            // result.
            h.reset();
            // Splitting the data shows that several updates count as one message: "Hi There" goes
            // in as 3 and 5 bytes. The shortest data in the table has 8 bytes, so size() - 3
            // cannot wrap.
            h.update(v.data.data(), 3);
            h.update(v.data.data() + 3, v.data.size() - 3);
            EXPECT_EQ(to_hex(out, h.final(out)), v.mac);
        }

        // The instance comes back already keyed, so update follows with no init or reset.
        HMACInstance::Ptr inst = factory.new_hmac(v.type, v.key.data(), v.key.size());
        inst->update(v.data.data(), v.data.size());
        EXPECT_EQ(to_hex(out, inst->final(out)), v.mac);
    }
}

TEST(HMACContext, RefusesKeysLongerThanItsStore)
{
    // RFC 2202 test case 6 has an 80-byte key.
    const Bytes key(80, 0xaa);
    HMAC h;
    // A key of exactly 64 bytes still fits. This init succeeds, so the refusal below is tested on
    // a context that was working.
    h.init(CA::SHA1, key.data(), 64);
    try {
        h.init(CA::SHA1, key.data(), key.size());
        ADD_FAILURE() << "no exception";
    } catch (const HMAC::openssl_mac_error& e) {
        EXPECT_STREQ(e.what(), "openssl_mac_error: key too long");
    }
    // The key set before must not stay in force after the refusal: the size drops back to 0 and
    // reset throws, so a caller that swallowed the exception cannot go on under the old key.
    EXPECT_FALSE(h.is_initialized());
    EXPECT_EQ(h.size(), 0u);
    EXPECT_THROW(h.reset(), HMAC::openssl_mac_error);
}

TEST(HMACContext, RowsThatAreNotDigestsFailAtInit)
{
    const Bytes key(20, 1);
    HMAC h;
    try {
        // NONE is a row of the table, so its index is valid and the failure comes from setting up
        // the MAC, the step that the message names.
        h.init(CA::NONE, key.data(), key.size());
        ADD_FAILURE() << "no exception";
    } catch (const HMAC::openssl_mac_error& e) {
        EXPECT_STREQ(e.what(), "openssl_mac_error: EVP_MAC_init (init)");
    }
    // The failed OpenSSL call must not leave an entry behind that a later, unrelated check of the
    // queue would pick up.
    EXPECT_EQ(ERR_peek_error(), 0u);
    // 19 lies just past the last row, so this is reported as a bad index and not as a MAC error.
    EXPECT_THROW(h.init(static_cast<CA::Type>(19), key.data(), key.size()), CA::crypto_alg_index);
    EXPECT_FALSE(h.is_initialized());
}
