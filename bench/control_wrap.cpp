// tls-crypt control packets of 1250 bytes: a client's protection wraps each message (header, tag,
// AES-256-CTR, swapped with the work buffer) and a server's unwraps it through the whole receive step
// (tag check, decryption, replay window, receive window, acknowledgement), against bare EVP calls on the
// same buffers ("raw": HMAC-SHA256 over header and plaintext, AES-256-CTR with the tag as IV, then
// decryption and the tag check). Both sides restart contexts keyed once before the loop. The table gives
// the throughput ratio to raw and the heap allocations per packet after warm-up, OpenSSL's included:
// OpenSSL 3.0's HMAC allocates inside each restart and final, so both variants show its allocations and
// the difference between them is ours.

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <vector>

#include "bench/support/packet_bench.hpp"
#include "core/corvane/openssl/crypto/openssl_random.hpp"
#include "core/corvane/openssl/util/openssl_ptr.hpp"
#include "core/corvane/protocol/control_protection.hpp"
#include "tests/support/receive_key.hpp"

namespace {

using namespace corvane;

constexpr std::size_t PACKET = 1250;
constexpr std::size_t ROOM = 2048;
constexpr std::size_t HEADER = ControlProtection::TLS_CRYPT_HEADER;
constexpr std::size_t TAG = 32;

[[noreturn]] void die(const char* what)
{
    bench::die("bench_control_wrap", what);
}

BufferAllocated pattern_key()
{
    BufferAllocated key(256, BufAllocFlags::START_FULL);
    for (std::size_t i = 0; i < 256; ++i)
        key.data()[i] = static_cast<unsigned char>(i * 7 + 3);
    return key;
}

struct Payload {
    unsigned char bytes[ROOM];
    Payload()
    {
        for (std::size_t i = 0; i < ROOM; ++i)
            bytes[i] = static_cast<unsigned char>(i * 131);
    }
};
const Payload payload;

struct Ours {
    Time now = Time::seconds(1000);
    SessionStats::Ptr stats{new SessionStats()};
    ProtoConfig::Ptr client_config = config(), server_config = config();
    ControlProtection client{client_config, stats, false}, server{server_config, stats, true};
    test::ReceiveKey key{*server_config, stats};
    BufferAllocated client_work;
    BufferPtr buf{new BufferAllocatedRc()};
    BufferAllocated ack_scratch{256};
    std::uint32_t next_id = 0;

    Ours()
    {
        client.reset();
        server.reset();
        client.peer_session_id = server.local_session_id;
    }

    ProtoConfig::Ptr config()
    {
        ProtoConfig::Ptr c(new ProtoConfig());
        c->frame.reset(new Frame());
        c->now = &now;
        c->strong_rng.reset(new OpenSSLRandom());
        c->crypt_factory.reset(new CryptoTLSCryptFactory<OpenSSLCryptoAPI>());
        c->control_key.set(pattern_key());
        c->tls_crypt_mode = ProtoConfig::TLS_CRYPT;
        c->set_tls_crypt_algs();
        return c;
    }

    // One message: the body (no ACKs, message id, TLS bytes) written into a packet buffer as the TLS
    // output arrives, wrapped, then unwrapped and handed up; its acknowledgement leaves as the next
    // packet's ACK part would take it.
    bool packet(std::size_t n)
    {
        client_config->frame->context(Frame::WRITE_SSL_CIPHERTEXT).prepare_buffer(*buf);
        buf->push_back(0);
        write_u32(buf->write_alloc(4), next_id++);
        buf->write(payload.bytes, n - 5);
        client.wrap(CONTROL_V1, 0, *buf, client_work);

        ProtoPacket pkt(CONTROL_V1, buf);
        if (!server.decapsulate(key, pkt) || !key.recv_window().ready())
            return false;
        const BufferAllocated& got = key.recv_window().next_sequenced().packet.buffer();
        const bool intact = got.size() == n - 5 && std::memcmp(got.c_data(), payload.bytes, n - 5) == 0;
        key.recv_window().advance();
        ack_scratch.init_headroom(200);
        key.acks().prepend(ack_scratch, false);
        return intact;
    }
};

using CipherCtxPtr = OpenSSLPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using MacCtxPtr = OpenSSLPtr<EVP_MAC_CTX, EVP_MAC_CTX_free>;

struct Raw {
    CipherCtxPtr enc{EVP_CIPHER_CTX_new()}, dec{EVP_CIPHER_CTX_new()};
    MacCtxPtr send, recv;
    unsigned char plain[ROOM], sealed[ROOM], opened[ROOM], tag[64];
    std::uint32_t next_id = 0;

    Raw()
    {
        const BufferAllocated key = pattern_key();
        OpenSSLPtr<EVP_CIPHER, EVP_CIPHER_free> cipher(EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr));
        OpenSSLPtr<EVP_MAC, EVP_MAC_free> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>("SHA256"), 0),
                               OSSL_PARAM_construct_octet_string("key", const_cast<unsigned char*>(key.c_data()) + 192, 32),
                               OSSL_PARAM_construct_end()};
        send.reset(EVP_MAC_CTX_new(mac.get()));
        recv.reset(EVP_MAC_CTX_new(mac.get()));
        if (!cipher || !send || !recv || !EVP_CipherInit_ex(enc.get(), cipher.get(), nullptr, key.c_data() + 128, nullptr, 1) ||
            !EVP_CipherInit_ex(dec.get(), cipher.get(), nullptr, key.c_data() + 128, nullptr, 0) ||
            !EVP_MAC_init(send.get(), nullptr, 0, params) || !EVP_MAC_init(recv.get(), nullptr, 0, params))
            die("raw keying");
    }
    static void mac(EVP_MAC_CTX* ctx, const unsigned char* header, const unsigned char* in, std::size_t n,
                    unsigned char* out)
    {
        std::size_t len = 0;
        EVP_MAC_init(ctx, nullptr, 0, nullptr);
        EVP_MAC_update(ctx, header, HEADER);
        EVP_MAC_update(ctx, in, n);
        EVP_MAC_final(ctx, out, &len, 64);
    }
    static std::size_t ctr(EVP_CIPHER_CTX* ctx, const unsigned char* iv, unsigned char* out, const unsigned char* in,
                           std::size_t n)
    {
        int len = 0, fin = 0;
        EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1);
        EVP_CipherUpdate(ctx, out, &len, in, static_cast<int>(n));
        EVP_CipherFinal_ex(ctx, out + len, &fin);
        return static_cast<std::size_t>(len + fin);
    }
    bool packet(std::size_t n)
    {
        plain[0] = 0;
        write_u32(plain + 1, next_id++);
        std::memcpy(plain + 5, payload.bytes, n - 5);
        std::memset(sealed, 0x48, HEADER);
        mac(send.get(), sealed, plain, n, sealed + HEADER);
        const std::size_t ct = ctr(enc.get(), sealed + HEADER, sealed + HEADER + TAG, plain, n);

        const std::size_t pt = ctr(dec.get(), sealed + HEADER, opened, sealed + HEADER + TAG, ct);
        mac(recv.get(), sealed, opened, pt, tag);
        return pt == n && CRYPTO_memcmp(tag, sealed + HEADER, TAG) == 0 &&
               std::memcmp(opened + 5, payload.bytes, n - 5) == 0;
    }
};

}  // namespace

int main(int argc, char** argv)
{

    static Ours ours;
    static Raw raw;
    std::vector<bench::Case> cases = {
        {"tls-crypt wrap+unwrap", PACKET,
         {{"control channel", [](std::size_t n) { return ours.packet(n); }},
          {"raw", [](std::size_t n) { return raw.packet(n); }}}},
    };
    return bench::run_cases("bench_control_wrap", cases, argc, argv);
}
