#pragma once
// The raw-library ceilings of the per-packet crypto benchmarks: AEAD seal+open and AES-256-CBC with
// HMAC-SHA256 as bare EVP calls on contexts keyed once, over one set of buffers. The benchmarks of the
// crypto wrappers and of the data channels measure their paths against these.

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstddef>
#include <cstring>

#include "bench/support/packet_bench.hpp"
#include "core/corvane/openssl/crypto/crypto_algs.hpp"
#include "core/corvane/openssl/util/openssl_ptr.hpp"

namespace corvane::bench {

namespace raw_crypto {
using CipherCtxPtr = OpenSSLPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using MacCtxPtr = OpenSSLPtr<EVP_MAC_CTX, EVP_MAC_CTX_free>;
constexpr std::size_t AD_LEN = 8;
constexpr std::size_t TAG = 16;
constexpr std::size_t ROOM = 1500 + 64;

[[noreturn]] inline void die(const char* what)
{
    bench::die("raw crypto", what);
}
}  // namespace raw_crypto

// Key, IV, additional data and the plain, sealed and opened areas of packets up to 1500 bytes.
struct Buffers {
    unsigned char key[64];
    unsigned char iv[16];
    unsigned char ad[raw_crypto::AD_LEN];
    unsigned char plain[raw_crypto::ROOM];
    unsigned char sealed[raw_crypto::ROOM];
    unsigned char opened[raw_crypto::ROOM];
    unsigned char mac[64];
    unsigned char mac2[64];

    Buffers()
    {
        for (std::size_t i = 0; i < sizeof key; ++i)
            key[i] = static_cast<unsigned char>(i * 7 + 1);
        std::memset(iv, 0x42, sizeof iv);
        std::memset(ad, 0x11, sizeof ad);
        for (std::size_t i = 0; i < sizeof plain; ++i)
            plain[i] = static_cast<unsigned char>(i);
    }
};

// AEAD seal (+ open) as bare EVP calls; the key is the first bytes of Buffers::key.
struct AeadRaw {
    raw_crypto::CipherCtxPtr enc{EVP_CIPHER_CTX_new()}, dec{EVP_CIPHER_CTX_new()};
    Buffers& b;
    AeadRaw(CryptoAlgs::Type type, Buffers& bufs) : b(bufs)
    {
        OpenSSLPtr<EVP_CIPHER, EVP_CIPHER_free> cipher(EVP_CIPHER_fetch(nullptr, CryptoAlgs::name(type), nullptr));
        if (!cipher || !EVP_EncryptInit_ex(enc.get(), cipher.get(), nullptr, b.key, nullptr) ||
            !EVP_DecryptInit_ex(dec.get(), cipher.get(), nullptr, b.key, nullptr) ||
            !EVP_CIPHER_CTX_ctrl(enc.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) ||
            !EVP_CIPHER_CTX_ctrl(dec.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr))
            raw_crypto::die("raw AEAD keying");
    }
    bool seal(std::size_t n)
    {
        int len = 0, fin = 0;
        EVP_EncryptInit_ex(enc.get(), nullptr, nullptr, nullptr, b.iv);
        EVP_EncryptUpdate(enc.get(), nullptr, &len, b.ad, raw_crypto::AD_LEN);
        EVP_EncryptUpdate(enc.get(), b.sealed, &len, b.plain, static_cast<int>(n));
        EVP_EncryptFinal_ex(enc.get(), b.sealed + len, &fin);
        return EVP_CIPHER_CTX_ctrl(enc.get(), EVP_CTRL_AEAD_GET_TAG, raw_crypto::TAG, b.sealed + n) == 1;
    }
    // Opens `in`: n bytes sealed with this key, IV and additional data, followed by their tag.
    bool open(const unsigned char* in, std::size_t n)
    {
        int len = 0, fin = 0;
        EVP_DecryptInit_ex(dec.get(), nullptr, nullptr, nullptr, b.iv);
        EVP_DecryptUpdate(dec.get(), nullptr, &len, b.ad, raw_crypto::AD_LEN);
        EVP_DecryptUpdate(dec.get(), b.opened, &len, in, static_cast<int>(n));
        EVP_CIPHER_CTX_ctrl(dec.get(), EVP_CTRL_AEAD_SET_TAG, raw_crypto::TAG, const_cast<unsigned char*>(in) + n);
        return EVP_DecryptFinal_ex(dec.get(), b.opened + len, &fin) == 1;
    }
    bool packet(std::size_t n)
    {
        seal(n);
        return open(b.sealed, n);
    }
};

// AES-256-CBC with HMAC-SHA256 as bare EVP calls, laid out [mac][iv][ciphertext]; cipher key
// Buffers::key[0..32), MAC key Buffers::key[32..64).
struct CbcHmacRaw {
    raw_crypto::CipherCtxPtr enc{EVP_CIPHER_CTX_new()}, dec{EVP_CIPHER_CTX_new()};
    raw_crypto::MacCtxPtr send, recv;
    Buffers& b;
    explicit CbcHmacRaw(Buffers& bufs) : b(bufs)
    {
        OpenSSLPtr<EVP_CIPHER, EVP_CIPHER_free> cipher(EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr));
        OpenSSLPtr<EVP_MAC, EVP_MAC_free> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>("SHA256"), 0),
            OSSL_PARAM_construct_octet_string("key", b.key + 32, 32),
            OSSL_PARAM_construct_end(),
        };
        send.reset(EVP_MAC_CTX_new(mac.get()));
        recv.reset(EVP_MAC_CTX_new(mac.get()));
        if (!cipher || !EVP_CipherInit_ex(enc.get(), cipher.get(), nullptr, b.key, nullptr, 1) ||
            !EVP_CipherInit_ex(dec.get(), cipher.get(), nullptr, b.key, nullptr, 0) || !send || !recv ||
            !EVP_MAC_init(send.get(), nullptr, 0, params) || !EVP_MAC_init(recv.get(), nullptr, 0, params))
            raw_crypto::die("raw CBC/HMAC keying");
    }
    void mac(EVP_MAC_CTX* ctx, const unsigned char* in, std::size_t n, unsigned char* out)
    {
        std::size_t len = 0;
        EVP_MAC_init(ctx, nullptr, 0, nullptr);
        EVP_MAC_update(ctx, in, n);
        EVP_MAC_final(ctx, out, &len, 64);
    }
    bool packet(std::size_t n)
    {
        int len = 0, fin = 0;
        std::memcpy(b.sealed, b.iv, 16);
        EVP_CipherInit_ex(enc.get(), nullptr, nullptr, nullptr, b.iv, -1);
        EVP_CipherUpdate(enc.get(), b.sealed + 16, &len, b.plain, static_cast<int>(n));
        EVP_CipherFinal_ex(enc.get(), b.sealed + 16 + len, &fin);
        const std::size_t ct = static_cast<std::size_t>(len + fin);
        mac(send.get(), b.sealed, 16 + ct, b.mac);

        mac(recv.get(), b.sealed, 16 + ct, b.mac2);
        if (CRYPTO_memcmp(b.mac, b.mac2, 32) != 0)
            return false;
        EVP_CipherInit_ex(dec.get(), nullptr, nullptr, nullptr, b.sealed, -1);
        EVP_CipherUpdate(dec.get(), b.opened, &len, b.sealed + 16, static_cast<int>(ct));
        EVP_CipherFinal_ex(dec.get(), b.opened + len, &fin);
        return static_cast<std::size_t>(len + fin) == n;
    }
};

}  // namespace corvane::bench
