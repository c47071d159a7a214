// The packet-path crypto wrappers against bare EVP calls on the same buffers, for 64, 512 and 1400-byte
// packets: AES-256-GCM and CHACHA20-POLY1305 seal+open, and AES-256-CBC with HMAC-SHA256 (encrypt then
// MAC, verify then decrypt). Both sides use contexts keyed once before the loop, so only per-packet work
// is measured. AES-256-GCM sealing alone is measured too, as the send path does it. After the runs it
// prints, per case, the wrapper/raw throughput ratio and the heap allocations per packet after warm-up
// (C++ and OpenSSL allocations both counted).
//
// The HMAC wrapper restarts the MAC keeping its key schedule, and so does its raw ceiling: it restarts
// the MAC with no parameters instead of passing digest and key again, which would re-key every packet
// and make a slower loop than the library allows. The program checks that both give the same MAC.

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support/packet_bench.hpp"
#include "core/corvane/openssl/crypto/cipher_context.hpp"
#include "core/corvane/openssl/crypto/openssl_cipher_aead.hpp"
#include "core/corvane/openssl/crypto/openssl_crypto_api.hpp"
#include "core/corvane/openssl/crypto/openssl_hmac.hpp"

// ---- the cases ----------------------------------------------------------------------------------

namespace {

using namespace corvane;
namespace CA = corvane::CryptoAlgs;
using AEAD = OpenSSLCrypto::CipherContextAEAD;
using CBC = CipherContext<OpenSSLCryptoAPI>;
using HMAC = OpenSSLCrypto::HMACContext;
using CipherCtxPtr = OpenSSLPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using MacCtxPtr = OpenSSLPtr<EVP_MAC_CTX, EVP_MAC_CTX_free>;

constexpr std::size_t SIZES[] = {64, 512, 1400};
constexpr std::size_t AD_LEN = 8;
constexpr std::size_t TAG = 16;
constexpr std::size_t ROOM = 1400 + 64;

[[noreturn]] void die(const char* what)
{
    bench::die("bench_crypto_primitives", what);
}

struct Buffers {
    unsigned char key[64];
    unsigned char iv[16];
    unsigned char ad[AD_LEN];
    unsigned char plain[ROOM];
    unsigned char sealed[ROOM];
    unsigned char opened[ROOM];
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


// --- AEAD ---
struct AeadWrapper {
    AEAD enc, dec;
    Buffers& b;
    AeadWrapper(CA::Type type, Buffers& bufs) : b(bufs)
    {
        enc.init(nullptr, type, b.key, 32, AEAD::ENCRYPT);
        dec.init(nullptr, type, b.key, 32, AEAD::DECRYPT);
    }
    bool seal(std::size_t n)
    {
        enc.encrypt(b.plain, b.sealed, n, b.iv, b.sealed + n, b.ad, AD_LEN);
        return true;
    }
    bool packet(std::size_t n)
    {
        seal(n);
        return dec.decrypt(b.sealed, b.opened, n + TAG, b.iv, nullptr, b.ad, AD_LEN);
    }
};

struct AeadRaw {
    CipherCtxPtr enc{EVP_CIPHER_CTX_new()}, dec{EVP_CIPHER_CTX_new()};
    Buffers& b;
    AeadRaw(CA::Type type, Buffers& bufs) : b(bufs)
    {
        OpenSSLPtr<EVP_CIPHER, EVP_CIPHER_free> cipher(EVP_CIPHER_fetch(nullptr, CA::name(type), nullptr));
        if (!cipher || !EVP_EncryptInit_ex(enc.get(), cipher.get(), nullptr, b.key, nullptr) ||
            !EVP_DecryptInit_ex(dec.get(), cipher.get(), nullptr, b.key, nullptr) ||
            !EVP_CIPHER_CTX_ctrl(enc.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) ||
            !EVP_CIPHER_CTX_ctrl(dec.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr))
            die("raw AEAD keying");
    }
    bool seal(std::size_t n)
    {
        int len = 0, fin = 0;
        EVP_EncryptInit_ex(enc.get(), nullptr, nullptr, nullptr, b.iv);
        EVP_EncryptUpdate(enc.get(), nullptr, &len, b.ad, AD_LEN);
        EVP_EncryptUpdate(enc.get(), b.sealed, &len, b.plain, static_cast<int>(n));
        EVP_EncryptFinal_ex(enc.get(), b.sealed + len, &fin);
        return EVP_CIPHER_CTX_ctrl(enc.get(), EVP_CTRL_AEAD_GET_TAG, TAG, b.sealed + n) == 1;
    }
    bool packet(std::size_t n)
    {
        int len = 0, fin = 0;
        const int in = static_cast<int>(n);
        seal(n);

        EVP_DecryptInit_ex(dec.get(), nullptr, nullptr, nullptr, b.iv);
        EVP_DecryptUpdate(dec.get(), nullptr, &len, b.ad, AD_LEN);
        EVP_DecryptUpdate(dec.get(), b.opened, &len, b.sealed, in);
        EVP_CIPHER_CTX_ctrl(dec.get(), EVP_CTRL_AEAD_SET_TAG, TAG, b.sealed + n);
        return EVP_DecryptFinal_ex(dec.get(), b.opened + len, &fin) == 1;
    }
};

// --- CBC + HMAC ---
// The MAC covers IV and ciphertext, as the CBC data channel lays them out: [mac][iv][ciphertext].
struct CbcHmacWrapper {
    CBC enc, dec;
    HMAC hmac_send, hmac_recv;
    Buffers& b;
    explicit CbcHmacWrapper(Buffers& bufs) : b(bufs)
    {
        const BufferAllocated key(b.key, 32);
        enc.init(nullptr, CA::AES_256_CBC, key, CBC::ENCRYPT);
        dec.init(nullptr, CA::AES_256_CBC, key, CBC::DECRYPT);
        hmac_send.init(CA::SHA256, b.key + 32, 32);
        hmac_recv.init(CA::SHA256, b.key + 32, 32);
    }
    bool packet(std::size_t n)
    {
        std::memcpy(b.sealed, b.iv, 16);
        const std::size_t ct = enc.transform(b.iv, b.sealed + 16, ROOM - 16, b.plain, n);
        hmac_send.reset();
        hmac_send.update(b.sealed, 16 + ct);
        hmac_send.final(b.mac);

        hmac_recv.reset();
        hmac_recv.update(b.sealed, 16 + ct);
        hmac_recv.final(b.mac2);
        if (CRYPTO_memcmp(b.mac, b.mac2, 32) != 0)
            return false;
        return dec.transform(b.sealed, b.opened, ROOM, b.sealed + 16, ct) == n;
    }
};

struct CbcHmacRaw {
    CipherCtxPtr enc{EVP_CIPHER_CTX_new()}, dec{EVP_CIPHER_CTX_new()};
    MacCtxPtr send, recv;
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
            die("raw CBC/HMAC keying");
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

}  // namespace

int main(int argc, char** argv)
{
    // Before the library allocates anything, so that its allocations are counted too.
    bench::count_openssl_allocations();

    static Buffers bufs;
    static AeadWrapper gcm_w(CA::AES_256_GCM, bufs), chacha_w(CA::CHACHA20_POLY1305, bufs);
    static AeadRaw gcm_r(CA::AES_256_GCM, bufs), chacha_r(CA::CHACHA20_POLY1305, bufs);
    static CbcHmacWrapper cbc_w(bufs);
    static CbcHmacRaw cbc_r(bufs);

    // The wrapper and the raw loop must produce the same MAC, or the ratio compares different work.
    for (std::size_t n : SIZES) {
        unsigned char a[64], b[64];
        cbc_w.packet(n);
        std::memcpy(a, bufs.mac, 32);
        cbc_r.packet(n);
        std::memcpy(b, bufs.mac, 32);
        if (std::memcmp(a, b, 32) != 0)
            die("identical HMAC output of wrapper and raw loop");
    }

    // One packet through the wrappers or through bare EVP calls; each answers false when opening fails.
    std::vector<bench::Case> cases;
    for (std::size_t n : SIZES) {
        cases.push_back({"AES-256-GCM seal", n,
                       {{"wrapper", [](std::size_t s) { return gcm_w.seal(s); }},
                        {"raw", [](std::size_t s) { return gcm_r.seal(s); }}}});
        cases.push_back({"AES-256-GCM seal+open", n,
                       {{"wrapper", [](std::size_t s) { return gcm_w.packet(s); }},
                        {"raw", [](std::size_t s) { return gcm_r.packet(s); }}}});
        cases.push_back({"CHACHA20-POLY1305 seal+open", n,
                       {{"wrapper", [](std::size_t s) { return chacha_w.packet(s); }},
                        {"raw", [](std::size_t s) { return chacha_r.packet(s); }}}});
        cases.push_back({"AES-256-CBC+HMAC-SHA256", n,
                       {{"wrapper", [](std::size_t s) { return cbc_w.packet(s); }},
                        {"raw", [](std::size_t s) { return cbc_r.packet(s); }}}});
    }

    bench::run_cases("bench_crypto_primitives", cases, argc, argv);
    return 0;
}
