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
#include "bench/support/raw_crypto.hpp"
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
using bench::AeadRaw;
using bench::Buffers;
using bench::CbcHmacRaw;
using bench::raw_crypto::AD_LEN;
using bench::raw_crypto::ROOM;
using bench::raw_crypto::TAG;

constexpr std::size_t SIZES[] = {64, 512, 1400};

[[noreturn]] void die(const char* what)
{
    bench::die("bench_crypto_primitives", what);
}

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

}  // namespace

int main(int argc, char** argv)
{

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
