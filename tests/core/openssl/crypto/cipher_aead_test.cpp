/*
 * Checks the AEAD context against published vectors, then its usage counting, its answer to forged
 * input and its errors. Each context is keyed for one direction, so the tests pair an encrypting
 * with a decrypting one. A failed authentication is an ordinary false result, whereas wrong setup
 * or input too short to hold a tag throws openssl_gcm_error.
 */
#include "core/corvane/openssl/crypto/openssl_cipher_aead.hpp"

#include <gtest/gtest.h>

#include <openssl/err.h>

#include "tests/core/openssl/crypto/crypto_test_util.hpp"

using namespace corvane;
using test::Bytes;
using test::from_hex;
using test::to_hex;
namespace CA = corvane::CryptoAlgs;
using AEAD = OpenSSLCrypto::CipherContextAEAD;

namespace {

AEAD keyed(CA::Type type, const Bytes& key, int mode)
{
    AEAD c;
    c.init(nullptr, type, key.data(), static_cast<std::uint32_t>(key.size()), mode);
    return c;
}

const char* const GCM_TC15_PLAIN =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
const char* const GCM_TC15_CIPHER =
    "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
    "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad";

struct Vector {
    const char* source;
    CA::Type type;
    // Null and empty have different meanings, resolved by key_of: null selects the 16 bytes of
    // feffe written twice, and an empty string selects 32 zero bytes. Other keys are given as hex.
    const char* key;
    const char* iv;
    const char* ad;
    std::string plain;
    std::string cipher;
    const char* tag;
};

const std::string feffe = "feffe9928665731c6d6a8f9467308308";

// Hex digits count double: the zero plaintext of case 14 is 16 bytes, and case 16 cuts the text of
// case 15 to 120 digits, or 60 bytes, so its last block is only partly filled. Case 13 has no
// plaintext, which leaves the tag as the whole output.
const Vector vectors[] = {
    // The test cases 13 to 16 published with GCM by McGrew and Viega: AES-256 with 96-bit IVs.
    {"GCM test case 13", CA::AES_256_GCM, "", "000000000000000000000000", "", "", "",
     "530f8afbc74536b9a963b4f1c4cb738b"},
    {"GCM test case 14", CA::AES_256_GCM, "", "000000000000000000000000", "", std::string(32, '0'),
     "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"GCM test case 15", CA::AES_256_GCM, nullptr, "cafebabefacedbaddecaf888", "", GCM_TC15_PLAIN, GCM_TC15_CIPHER,
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"GCM test case 16", CA::AES_256_GCM, nullptr, "cafebabefacedbaddecaf888",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2", std::string(GCM_TC15_PLAIN, 120),
     std::string(GCM_TC15_CIPHER, 120), "76fc6ece0f4e1768cddf8853bb2d551b"},
    // RFC 8439 section 2.8.2.
    {"RFC 8439 2.8.2", CA::CHACHA20_POLY1305, "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f",
     "070000004041424344454647", "50515253c0c1c2c3c4c5c6c7",
     to_hex(test::bytes_of("Ladies and Gentlemen of the class of '99: If I could offer you only one tip for "
                           "the future, sunscreen would be it.")),
     "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
     "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
     "3ff4def08e4b7a9de576d26586cec64b6116",
     "1ae10b594f09e26a7e902ecbd0600691"},
};

Bytes key_of(const Vector& v)
{
    if (!v.key)
        return from_hex(feffe + feffe);
    if (!*v.key)
        return Bytes(32, 0);
    return from_hex(v.key);
}

}  // namespace

TEST(CipherContextAEAD, KnownAnswers)
{
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.source);
        const Bytes key = key_of(v), iv = from_hex(v.iv), ad = from_hex(v.ad), plain = from_hex(v.plain);
        AEAD enc = keyed(v.type, key, AEAD::ENCRYPT);
        AEAD dec = keyed(v.type, key, AEAD::DECRYPT);

        // Sealed as the data channel lays it out: ciphertext followed by the tag.
        Bytes sealed(plain.size() + AEAD::AUTH_TAG_LEN);
        // The tag pointer aims just past the ciphertext in the same buffer, so one comparison
        // covers both the ciphertext and the tag.
        enc.encrypt(plain.data(), sealed.data(), plain.size(), iv.data(), sealed.data() + plain.size(), ad.data(),
                    ad.size());
        EXPECT_EQ(to_hex(sealed), v.cipher + v.tag);

        Bytes opened(plain.size());
        // With a null tag pointer the tag is taken from the end of the input, so the length passed
        // must include its 16 bytes. With a separate tag, as in the second call, the length covers
        // the ciphertext alone.
        ASSERT_TRUE(dec.decrypt(sealed.data(), opened.data(), sealed.size(), iv.data(), nullptr, ad.data(),
                                ad.size()));
        EXPECT_EQ(opened, plain);
        // With the tag given apart from the ciphertext.
        ASSERT_TRUE(dec.decrypt(sealed.data(), opened.data(), plain.size(), iv.data(), sealed.data() + plain.size(),
                                ad.data(), ad.size()));
        EXPECT_EQ(opened, plain);
    }
}

TEST(CipherContextAEAD, OnlyEncryptionCountsUsage)
{
    const Bytes key(32, 4), iv(12, 1), ad(8, 2), plain(100, 3);
    AEAD enc = keyed(CA::AES_256_GCM, key, AEAD::ENCRYPT);
    AEAD dec = keyed(CA::AES_256_GCM, key, AEAD::DECRYPT);
    EXPECT_EQ(enc.limit(), (std::uint64_t(1) << 36) - 1);

    Bytes sealed(116);
    enc.encrypt(plain.data(), sealed.data(), 100, iv.data(), sealed.data() + 100, ad.data(), ad.size());
    EXPECT_EQ(enc.invocations(), 1u);
    EXPECT_EQ(enc.blocks(), 7u);  // ceil((100 + 8) / 16)
    enc.encrypt(plain.data(), sealed.data(), 100, iv.data(), sealed.data() + 100, ad.data(), ad.size());
    // Usage is the sum of invocations and blocks. Each call adds 1 + 7, so two calls give 16;
    // additional data counts towards the blocks just as plaintext does.
    EXPECT_EQ(enc.usage(), 16u);

    Bytes opened(100);
    EXPECT_TRUE(dec.decrypt(sealed.data(), opened.data(), 116, iv.data(), nullptr, ad.data(), ad.size()));
    EXPECT_EQ(dec.usage(), 0u);

    // A new key starts the count again.
    enc.init(nullptr, CA::CHACHA20_POLY1305, key.data(), 32, AEAD::ENCRYPT);
    EXPECT_EQ(enc.usage(), 0u);
    // The limit follows the algorithm, so it changes with the new key: 2^36 - 1 for AES-256-GCM
    // above, 0 for ChaCha20-Poly1305.
    EXPECT_EQ(enc.limit(), 0u);
}

TEST(CipherContextAEAD, ForgeriesAnswerFalseAndLeaveNoLibraryError)
{
    const Bytes key(16, 4), iv(12, 1), ad(8, 2), plain(64, 3);
    AEAD enc = keyed(CA::AES_128_GCM, key, AEAD::ENCRYPT);
    AEAD dec = keyed(CA::AES_128_GCM, key, AEAD::DECRYPT);
    Bytes sealed(80);
    enc.encrypt(plain.data(), sealed.data(), 64, iv.data(), sealed.data() + 64, ad.data(), ad.size());

    struct Case {
        const char* what;
        // Index of the byte whose lowest bit is inverted. Ciphertext fills bytes 0 to 63 and the
        // tag 64 to 79, so 70 hits the tag and 5 the ciphertext.
        std::size_t flip;
    } cases[] = {{"tag", 70}, {"ciphertext", 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes forged = sealed;
        forged[c.flip] ^= 1;
        Bytes opened(64);
        EXPECT_FALSE(dec.decrypt(forged.data(), opened.data(), 80, iv.data(), nullptr, ad.data(), ad.size()));
        // OpenSSL's error queue belongs to the thread, so an entry left behind here could be
        // mistaken for the failure of a later, unrelated call.
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
    Bytes other_ad = ad;
    other_ad[0] ^= 1;
    Bytes opened(64);
    // Additional data is authenticated though it is not part of the sealed bytes, so a change to
    // it alone must fail as well.
    EXPECT_FALSE(dec.decrypt(sealed.data(), opened.data(), 80, iv.data(), nullptr, other_ad.data(), other_ad.size()));
    // The context stays usable after a forgery.
    EXPECT_TRUE(dec.decrypt(sealed.data(), opened.data(), 80, iv.data(), nullptr, ad.data(), ad.size()));
}

TEST(CipherContextAEAD, InitAndInputFailures)
{
    // Turns the outcome of init into text, so that one comparison checks both that it threw and
    // why. It also checks that a failed init leaves the context uninitialized.
    auto what_of_init = [](CA::Type type, std::size_t key_len, int mode) -> std::string {
        const Bytes key(key_len, 0);
        AEAD c;
        try {
            c.init(nullptr, type, key.data(), static_cast<std::uint32_t>(key_len), mode);
        } catch (const AEAD::openssl_gcm_error& e) {
            EXPECT_FALSE(c.is_initialized());
            return e.what();
        }
        return "no exception";
    };
    EXPECT_EQ(what_of_init(CA::AES_256_GCM, 31, AEAD::ENCRYPT), "openssl_gcm_error: insufficient key material");
    EXPECT_EQ(what_of_init(CA::AES_256_CBC, 32, AEAD::ENCRYPT), "openssl_gcm_error: AES-256-CBC: not usable");
    // The key has the right length for AES-128, so the mode, which is neither ENCRYPT nor DECRYPT,
    // is the only thing left to reject.
    EXPECT_EQ(what_of_init(CA::AES_128_GCM, 16, 5), "openssl_gcm_error: bad mode");
    EXPECT_EQ(ERR_peek_error(), 0u);

    AEAD dec = keyed(CA::AES_128_GCM, Bytes(16, 0), AEAD::DECRYPT);
    const Bytes iv(12, 0), in(15, 0);
    Bytes out(15);
    try {
        // Without a separate tag the input must hold at least the 16 tag bytes, and 15 is one
        // short. This has to throw; a plain false would look like a forgery, and ADD_FAILURE
        // catches that case.
        dec.decrypt(in.data(), out.data(), in.size(), iv.data(), nullptr, nullptr, 0);
        ADD_FAILURE() << "no exception";
    } catch (const AEAD::openssl_gcm_error& e) {
        EXPECT_STREQ(e.what(), "openssl_gcm_error: decrypt input length too short");
    }
}
