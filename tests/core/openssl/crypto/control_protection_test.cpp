/*
 * Checks two ways of protecting control packets against results worked out directly with OpenSSL
 * calls. The TlsAuth tests write a MAC into a field inside the packet and verify it there; the
 * TlsCrypt tests compute a tag over header and plaintext, then use that tag as the IV of the
 * cipher. A sender therefore calls hmac_gen before encrypt, while a receiver decrypts first and
 * gives the recovered plaintext to hmac_cmp. Instances come from a factory and need their keys
 * through init before use.
 */
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include <numeric>

#include "core/corvane/openssl/crypto/crvn_hmac.hpp"
#include "core/corvane/openssl/crypto/tls_crypt.hpp"
#include "tests/core/openssl/crypto/crypto_test_util.hpp"

namespace corvane {
namespace {

using test::Bytes;

// Neighbouring bytes differ, so a region read from the wrong offset changes the MAC; 64 bytes from
// 0x40 run up to 0x7f.
Bytes counting(std::size_t n, unsigned char start = 0)
{
    Bytes b(n);
    std::iota(b.begin(), b.end(), start);
    return b;
}

ConstBuffer view(const Bytes& b)
{
    return ConstBuffer(b.data(), b.size(), true);
}

// HMAC over B, then A, then C, computed independently with the library's one-shot HMAC.
Bytes reference_tls_auth_mac(const EVP_MD* md, const Bytes& key, std::size_t key_len, const Bytes& pkt,
                             std::size_t l1, std::size_t l2, std::size_t l3)
{
    // With l1, l2, l3 = 9, 20, 8 and a 50-byte packet, A is bytes 0 to 8, the MAC field 9 to 28, B
    // 29 to 36 and C 37 to 49. The field is left out of the input, so the reference is the same
    // before and after the MAC is written.
    Bytes input(pkt.begin() + l1 + l2, pkt.begin() + l1 + l2 + l3);
    input.insert(input.end(), pkt.begin(), pkt.begin() + l1);
    input.insert(input.end(), pkt.begin() + l1 + l2 + l3, pkt.end());
    Bytes mac(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    HMAC(md, key.data(), static_cast<int>(key_len), input.data(), input.size(), mac.data(), &len);
    mac.resize(len);
    return mac;
}

CrvnHMACInstance::Ptr tls_auth_instance(CryptoAlgs::Type digest, const Bytes& key)
{
    CryptoCrvnHMACFactory<OpenSSLCryptoAPI> factory;
    auto inst = factory.new_obj(digest)->new_obj();
    inst->init(view(key));
    return inst;
}

TEST(TlsAuth, MacCoversRegionsInOrderAndLandsInField)
{
    const Bytes key = counting(64, 0x40);  // a 64-byte slice: only the first 20 bytes key SHA1
    auto inst = tls_auth_instance(CryptoAlgs::SHA1, key);
    ASSERT_EQ(inst->output_size(), 20u);

    for (const std::size_t size : {50u, 37u}) {  // 37 = l1+l2+l3: region C is empty
        SCOPED_TRACE(size);
        Bytes pkt = counting(size);
        inst->hmac_gen(pkt.data(), pkt.size(), 9, 20, 8);
        const Bytes want = reference_tls_auth_mac(EVP_sha1(), key, 20, pkt, 9, 20, 8);
        EXPECT_EQ(Bytes(pkt.begin() + 9, pkt.begin() + 29), want);
        EXPECT_TRUE(inst->hmac_cmp(pkt.data(), pkt.size(), 9, 20, 8));
        // One flipped bit in A, B, C or the MAC field itself must make the comparison fail, which
        // shows that no byte is left uncovered.
        for (std::size_t i = 0; i < size; ++i) {
            Bytes bad = pkt;
            bad[i] ^= 0x01;
            EXPECT_FALSE(inst->hmac_cmp(bad.data(), bad.size(), 9, 20, 8)) << "byte " << i;
        }
    }
}

TEST(TlsAuth, SizingAndKeyErrors)
{
    using H = CrvnHMAC<OpenSSLCryptoAPI>;
    auto inst = tls_auth_instance(CryptoAlgs::SHA1, counting(20));
    // The regions need 9 + 20 + 8 = 37 bytes, so 36 is one too few. Generating throws, while
    // comparing just answers false.
    Bytes pkt = counting(36);
    EXPECT_THROW(inst->hmac_gen(pkt.data(), pkt.size(), 9, 20, 8), H::crvn_hmac_context_bad_sizing);
    EXPECT_FALSE(inst->hmac_cmp(pkt.data(), pkt.size(), 9, 20, 8));
    pkt = counting(50);
    // Here 9 + 32 + 8 = 49 fits into 50 bytes; what is refused is a 32-byte field for SHA1's
    // 20-byte output.
    EXPECT_THROW(inst->hmac_gen(pkt.data(), pkt.size(), 9, 32, 8), H::crvn_hmac_context_bad_sizing);
    EXPECT_FALSE(inst->hmac_cmp(pkt.data(), pkt.size(), 9, 32, 8));
    // In size_t arithmetic 9 + 20 + SIZE_MAX wraps to 28, which a plain check of the sum would
    // accept for a 50-byte packet.
    EXPECT_FALSE(inst->hmac_cmp(pkt.data(), pkt.size(), 9, 20, SIZE_MAX));  // no wrap-around

    EXPECT_THROW(tls_auth_instance(CryptoAlgs::SHA1, counting(19)), H::crvn_hmac_context_digest_size);
    EXPECT_THROW(tls_auth_instance(static_cast<CryptoAlgs::Type>(19), counting(64)), CryptoAlgs::crypto_alg_index);

    CryptoCrvnHMACFactory<OpenSSLCryptoAPI> factory;
    EXPECT_EQ(factory.new_obj(CryptoAlgs::SHA256)->size(), 32u);
    EXPECT_EQ(factory.new_obj(CryptoAlgs::SHA512)->size(), 64u);
    EXPECT_THROW(factory.new_obj(static_cast<CryptoAlgs::Type>(25))->size(), CryptoAlgs::crypto_alg_index);
}

struct TlsCryptPair {
    TLSCryptInstance::Ptr send, recv;
};

// Both ends come from one context and get the same two keys, so they differ only in direction.
TlsCryptPair tls_crypt_pair(const Bytes& hmac_key, const Bytes& cipher_key)
{
    CryptoTLSCryptFactory<OpenSSLCryptoAPI> factory;
    auto ctx = factory.new_obj(nullptr, CryptoAlgs::SHA256, CryptoAlgs::AES_256_CTR);
    TlsCryptPair p{ctx->new_obj_send(), ctx->new_obj_recv()};
    p.send->init(nullptr, view(hmac_key), view(cipher_key));
    p.recv->init(nullptr, view(hmac_key), view(cipher_key));
    return p;
}

TEST(TlsCrypt, TagThenCtrWithTagAsIv)
{
    const Bytes hkey = counting(64, 1), ckey = counting(64, 100);
    auto p = tls_crypt_pair(hkey, ckey);
    ASSERT_EQ(p.send->output_size(), 32u);

    const Bytes plain = test::bytes_of("control channel payload, any length at all");
    Bytes header = counting(16, 0xa0);
    Bytes pkt(header);
    pkt.resize(16 + 32);
    ASSERT_TRUE(p.send->hmac_gen(pkt.data(), 16, plain.data(), plain.size()));

    // The tag is HMAC-SHA256(first 32 key bytes, header || plaintext).
    Bytes input = header;
    input.insert(input.end(), plain.begin(), plain.end());
    unsigned char mac[32];
    unsigned int mac_len = 0;
    HMAC(EVP_sha256(), hkey.data(), 32, input.data(), input.size(), mac, &mac_len);
    EXPECT_EQ(Bytes(pkt.begin() + 16, pkt.end()), Bytes(mac, mac + 32));

    Bytes cipher(plain.size());
    // The IV is read from the tag, so hmac_gen has to run first. The 42 plaintext bytes are two
    // AES blocks and 10 bytes more, and the output is just as long because CTR adds no padding.
    ASSERT_EQ(p.send->encrypt(pkt.data() + 16, cipher.data(), cipher.size(), plain.data(), plain.size()), plain.size());

    // AES-256-CTR with the tag's first 16 bytes as IV, computed directly.
    Bytes direct(plain.size());
    int outl = 0;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, EVP_aes_256_ctr(), nullptr, ckey.data(), pkt.data() + 16);
    // No final call is needed: in CTR mode the update emits all the input bytes at once.
    EVP_EncryptUpdate(c, direct.data(), &outl, plain.data(), static_cast<int>(plain.size()));
    EVP_CIPHER_CTX_free(c);
    EXPECT_EQ(cipher, direct);

    Bytes back(plain.size());
    ASSERT_EQ(p.recv->decrypt(pkt.data() + 16, back.data(), back.size(), cipher.data(), cipher.size()), plain.size());
    EXPECT_EQ(back, plain);
    EXPECT_TRUE(p.recv->hmac_cmp(pkt.data(), 16, back.data(), back.size()));
    back[0] ^= 1;
    EXPECT_FALSE(p.recv->hmac_cmp(pkt.data(), 16, back.data(), back.size()));

    // Another tag, another keystream.
    Bytes other_iv(pkt.begin() + 16, pkt.end());
    other_iv[0] ^= 0xff;
    Bytes cipher2(plain.size());
    p.send->encrypt(other_iv.data(), cipher2.data(), cipher2.size(), plain.data(), plain.size());
    EXPECT_NE(cipher, cipher2);
}

TEST(TlsCrypt, DirectionKeyAndRoomChecks)
{
    using T = TLSCrypt<OpenSSLCryptoAPI>;
    const Bytes key = counting(64);
    auto p = tls_crypt_pair(key, key);
    unsigned char iv[16] = {}, out[64], in[32] = {};
    EXPECT_THROW(p.recv->encrypt(iv, out, sizeof out, in, sizeof in), T::crvn_tls_crypt_wrong_mode);
    EXPECT_THROW(p.send->decrypt(iv, out, sizeof out, in, sizeof in), T::crvn_tls_crypt_wrong_mode);
    EXPECT_EQ(p.send->encrypt(iv, out, 31, in, sizeof in), 0u);  // no room: refused before the cipher runs

    CryptoTLSCryptFactory<OpenSSLCryptoAPI> factory;
    auto ctx = factory.new_obj(nullptr, CryptoAlgs::SHA256, CryptoAlgs::AES_256_CTR);
    EXPECT_EQ(ctx->digest_size(), 32u);
    EXPECT_EQ(ctx->cipher_key_size(), 32u);
    // An instance that has not been through init answers with the same exception as one used in
    // the wrong direction.
    auto fresh = ctx->new_obj_send();
    EXPECT_THROW(fresh->encrypt(iv, out, sizeof out, in, sizeof in), T::crvn_tls_crypt_wrong_mode);
    // Each key needs at least 32 bytes here. The other argument is the full 64-byte key, so only
    // the short one can cause the exception.
    EXPECT_THROW(fresh->init(nullptr, view(counting(31)), view(key)), T::crvn_tls_crypt_context_digest_size);
    EXPECT_THROW(fresh->init(nullptr, view(key), view(counting(31))), T::crvn_tls_crypt_context_key_size);
    // A failed init leaves the instance unusable.
    EXPECT_THROW(fresh->encrypt(iv, out, sizeof out, in, sizeof in), T::crvn_tls_crypt_wrong_mode);

    // The factory accepts the GCM row; the refusal comes only at init. The check after it makes
    // sure that the failure leaves nothing in OpenSSL's error queue.
    auto bad_cipher = factory.new_obj(nullptr, CryptoAlgs::SHA256, CryptoAlgs::AES_256_GCM)->new_obj_send();
    EXPECT_THROW(bad_cipher->init(nullptr, view(key), view(key)), OpenSSLCrypto::CipherContext::openssl_cipher_error);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
}  // namespace corvane
