#include "core/corvane/openssl/crypto/cipher_context.hpp"

#include <gtest/gtest.h>

#include <openssl/err.h>

#include "core/corvane/openssl/crypto/openssl_crypto_api.hpp"
#include "tests/core/openssl/crypto/crypto_test_util.hpp"

using namespace corvane;
using test::Bytes;
using test::from_hex;
using test::to_hex;
namespace CA = corvane::CryptoAlgs;
using Cipher = CipherContext<OpenSSLCryptoAPI>;

namespace {

// NIST SP 800-38A, Appendix F: the plaintext shared by all the AES examples.
const char* const SP800_38A_PLAIN =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

Bytes run(Cipher& c, const Bytes& iv, const Bytes& in, std::size_t slack = 16)
{
    Bytes out(in.size() + slack);
    const std::size_t n = c.transform(iv.data(), out.data(), out.size(), in.data(), in.size());
    out.resize(n);
    return out;
}

Cipher keyed(CA::Type type, const Bytes& key, int mode)
{
    Cipher c;
    c.init(nullptr, type, BufferAllocated(key.data(), key.size()), mode);
    return c;
}

}  // namespace

// SP 800-38A F.2.1, F.2.3, F.2.5. The wrapper pads, so its ciphertext is the vector plus one block of
// padding; decrypting that block gives back the plaintext.
TEST(CipherContext, CbcAesMatchesSp80038A)
{
    struct Case {
        CA::Type type;
        const char* key;
        const char* cipher;
    } cases[] = {
        {CA::AES_128_CBC, "2b7e151628aed2a6abf7158809cf4f3c",
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
         "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
        {CA::AES_192_CBC, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
         "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
         "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
        {CA::AES_256_CBC, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
         "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    };
    const Bytes iv = from_hex("000102030405060708090a0b0c0d0e0f");
    const Bytes plain = from_hex(SP800_38A_PLAIN);
    for (const Case& c : cases) {
        SCOPED_TRACE(CA::name(c.type));
        Cipher enc = keyed(c.type, from_hex(c.key), Cipher::ENCRYPT);
        Cipher dec = keyed(c.type, from_hex(c.key), Cipher::DECRYPT);
        EXPECT_EQ(enc.cipher_mode(), EVP_CIPH_CBC_MODE);
        const Bytes sealed = run(enc, iv, plain);
        ASSERT_EQ(sealed.size(), plain.size() + 16);
        EXPECT_EQ(to_hex(sealed.data(), plain.size()), c.cipher);
        EXPECT_EQ(run(dec, iv, sealed), plain);
    }
}

// SP 800-38A F.5.5 and F.5.6: CTR-AES256, a stream mode, so output and input have the same length.
TEST(CipherContext, CtrAes256MatchesSp80038A)
{
    const Bytes key = from_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const Bytes counter = from_hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    const Bytes plain = from_hex(SP800_38A_PLAIN);
    const Bytes cipher = from_hex(
        "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
        "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6");
    Cipher enc = keyed(CA::AES_256_CTR, key, Cipher::ENCRYPT);
    Cipher dec = keyed(CA::AES_256_CTR, key, Cipher::DECRYPT);
    EXPECT_EQ(run(enc, counter, plain, 1), cipher);
    EXPECT_EQ(run(dec, counter, cipher, 1), plain);
}

// SP 800-67 Rev. 1, Appendix B: three-key TDEA example. With a zero IV one CBC block is the forward
// cipher of that block, so each example block is checked on its own. A two-key cipher (K1 reused as
// K3) would give c44862f70cf2fbdc for the first block.
TEST(CipherContext, DesEde3UsesAllThreeKeys)
{
    const Bytes key = from_hex("0123456789abcdef23456789abcdef01456789abcdef0123");
    const Bytes iv(8, 0);
    struct Block {
        const char* plain;
        const char* cipher;
    } blocks[] = {{"5468652071756663", "a826fd8ce53b855f"},
                  {"6b2062726f776e20", "cce21c8112256fe6"},
                  {"666f78206a756d70", "68d5c05dd9b6b900"}};
    Cipher enc = keyed(CA::DES_EDE3_CBC, key, Cipher::ENCRYPT);
    for (const Block& b : blocks) {
        const Bytes out = run(enc, iv, from_hex(b.plain), 8);
        ASSERT_EQ(out.size(), 16u);
        EXPECT_EQ(to_hex(out.data(), 8), b.cipher);
    }
}

TEST(CipherContext, KeyBufferMustCoverTheRowsKey)
{
    const Bytes key64 = from_hex(std::string(128, '4'));
    EXPECT_THROW(keyed(CA::AES_128_CBC, Bytes(key64.begin(), key64.begin() + 15), Cipher::ENCRYPT),
                 Cipher::cipher_init_insufficient_key_material);
    // A longer buffer is used from its first byte on.
    Cipher long_key = keyed(CA::AES_128_CBC, key64, Cipher::ENCRYPT);
    Cipher exact_key = keyed(CA::AES_128_CBC, Bytes(key64.begin(), key64.begin() + 16), Cipher::ENCRYPT);
    const Bytes iv(16, 7), plain(40, 9);
    EXPECT_EQ(run(long_key, iv, plain), run(exact_key, iv, plain));
    EXPECT_EQ(long_key.mode(), Cipher::ENCRYPT);
    EXPECT_THROW(keyed(static_cast<CA::Type>(19), key64, Cipher::ENCRYPT), CA::crypto_alg_index);
}

TEST(CipherContext, OutputMustHoldInputPlusOneBlock)
{
    Cipher c = keyed(CA::AES_256_CBC, Bytes(32, 1), Cipher::ENCRYPT);
    const Bytes iv(16, 0), in(100, 2);
    Bytes out(116);
    EXPECT_EQ(c.transform(iv.data(), out.data(), 116, in.data(), in.size()), 112u);
    EXPECT_THROW(c.transform(iv.data(), out.data(), 115, in.data(), in.size()), Cipher::cipher_output_buffer);
    // A capacity below the input must not wrap the check around.
    EXPECT_THROW(c.transform(iv.data(), out.data(), 10, in.data(), in.size()), Cipher::cipher_output_buffer);
}

TEST(CipherContext, BadPaddingAnswersZeroWithEmptyErrorQueue)
{
    Cipher dec = keyed(CA::AES_128_CBC, Bytes(16, 3), Cipher::DECRYPT);
    const Bytes iv(16, 0), garbage(32, 0x5a);
    Bytes out(48);
    EXPECT_EQ(dec.transform(iv.data(), out.data(), out.size(), garbage.data(), garbage.size()), 0u);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(OpenSSLCipherContext, InitRefusesRowsThatAreNotCbcOrCtrCiphers)
{
    using C = OpenSSLCrypto::CipherContext;
    const Bytes key(32, 0);
    struct Case {
        CA::Type type;
        const char* what;
    } cases[] = {{CA::AES_128_GCM, "openssl_cipher_error: AES-128-GCM: not usable"},
                 {CA::NONE, "openssl_cipher_error: none: not usable"},
                 {CA::SHA256, "openssl_cipher_error: SHA256: not usable"}};
    for (const Case& c : cases) {
        C ctx;
        try {
            ctx.init(nullptr, c.type, key.data(), C::ENCRYPT);
            ADD_FAILURE() << "no exception for " << c.what;
        } catch (const C::openssl_cipher_error& e) {
            EXPECT_STREQ(e.what(), c.what);
        }
        EXPECT_FALSE(ctx.is_initialized());
    }
    C ctx;
    EXPECT_THROW(ctx.init(nullptr, CA::AES_128_CBC, key.data(), 2), C::openssl_cipher_mode_error);
    EXPECT_STREQ(C::openssl_cipher_mode_error().what(), "openssl_cipher_mode_error");
    // Without the legacy provider the default context cannot supply single DES.
    test::LibCtx no_legacy({"default"});
    EXPECT_THROW(ctx.init(no_legacy.get(), CA::DES_CBC, key.data(), C::ENCRYPT), C::openssl_cipher_error);
    EXPECT_EQ(ERR_peek_error(), 0u);
}
