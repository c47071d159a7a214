// The data channels end to end: one packet encrypted by a client instance and decrypted by a server
// instance (header as additional data, replay window, work-buffer exchange), for 64, 512 and 1400-byte
// packets. AES-256-GCM and CHACHA20-POLY1305 run against bare EVP seal+open of the same cipher on
// contexts keyed once (bench/support/raw_crypto.hpp); the epoch format against bare AES-256-GCM; and
// AES-256-CBC with HMAC-SHA256 against bare EVP CBC and HMAC calls after drawing the IV from OpenSSL's
// generator, as the channel does. Each prints its throughput ratio to the raw loop and the heap
// allocations per packet after warm-up, OpenSSL's included.
//
// The replay window is timed on its own: test-and-add of in-order ids, of ids reordered within small
// groups, and of ids that jump ahead by up to 3000.

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/support/packet_bench.hpp"
#include "bench/support/raw_crypto.hpp"
#include "core/corvane/openssl/crypto/crypto_algs.hpp"
#include "core/corvane/openssl/crypto/openssl_crypto_api.hpp"
#include "core/corvane/openssl/crypto/openssl_random.hpp"
#include "core/corvane/protocol/crypto_dc_select.hpp"
#include "core/corvane/protocol/packet_id_data.hpp"

namespace {

using namespace corvane;
namespace CA = corvane::CryptoAlgs;

constexpr std::size_t SIZES[] = {64, 512, 1400};
constexpr std::time_t NOW = 1700000000;

BufferAllocated key_slot(unsigned char seed)
{
    BufferAllocated key(64, BufAllocFlags::ZERO_ON_FREE);
    for (unsigned i = 0; i < 64; ++i)
        key.push_back(static_cast<unsigned char>(i * 13 + seed));
    return key;
}

// A client and a server instance of one choice, and the packet travelling between them. After a round
// trip the packet holds its payload again, so the next round starts from it without a copy.
struct DataChannelPath {
    Frame::Ptr frame{new Frame};
    CryptoDCInstance::Ptr client, server;
    BufferAllocated buf;
    std::size_t size = 0;
    const unsigned char header[4] = {0x48, 0x00, 0x00, 0x01};

    explicit DataChannelPath(CryptoDCChoice choice)
    {
        CryptoDCSelect<OpenSSLCryptoAPI> select(nullptr, frame, SessionStats::Ptr(new SessionStats),
                                                StrongRandomAPI::Ptr(new OpenSSLRandom));
        const CryptoDCContext::Ptr context = select.new_obj(choice);
        client = keyed(*context, true);
        server = keyed(*context, false);
    }

    static CryptoDCInstance::Ptr keyed(CryptoDCContext& context, bool is_client)
    {
        const CryptoDCInstance::Ptr dc = context.new_obj(0);
        const unsigned char send = is_client ? 0 : 2, recv = is_client ? 2 : 0;
        if (dc->defined() & CryptoDCInstance::HAS_CIPHER)
            dc->init_cipher(key_slot(send), key_slot(recv));
        if (dc->defined() & CryptoDCInstance::HAS_HMAC)
            dc->init_hmac(key_slot(send + 1), key_slot(recv + 1));
        dc->init_pid("DATA", 0, SessionStats::Ptr(new SessionStats));
        return dc;
    }

    bool packet(std::size_t n)
    {
        if (n != size) {
            frame->context(Frame::READ_TUN).prepare_buffer(buf);
            for (std::size_t i = 0; i < n; ++i)
                buf.push_back(static_cast<unsigned char>(i));
            size = n;
        }
        client->encrypt(buf, header);
        return server->decrypt(buf, NOW, header) == Error::SUCCESS && buf.size() == n &&
               buf[n - 1] == static_cast<unsigned char>(n - 1);
    }
};

// Replay-window test-and-add over a precomputed id sequence that keeps climbing across rounds.
struct WindowPath {
    std::vector<std::uint64_t> steps;  // ids of one round, relative to the round's base
    std::uint64_t round_span;          // the highest of them: the next round starts above it
    std::uint64_t base = 0;
    std::size_t next = 0;
    PacketIDDataReceive window;

    explicit WindowPath(std::vector<std::uint64_t> ids)
        : steps(std::move(ids)), round_span(*std::max_element(steps.begin(), steps.end()))
    {
        window.init("DATA", 0);
    }

    bool packet(std::size_t)
    {
        if (next == steps.size()) {
            base += round_span;
            next = 0;
        }
        return window.test_add(base + steps[next++], NOW) == Error::SUCCESS;
    }
};

std::vector<std::uint64_t> in_order()
{
    std::vector<std::uint64_t> ids(1 << 16);
    for (std::size_t i = 0; i < ids.size(); ++i)
        ids[i] = i + 1;
    return ids;
}

// Groups of 8 consecutive ids in shuffled order: late packets well inside the window.
std::vector<std::uint64_t> reordered()
{
    std::vector<std::uint64_t> ids = in_order();
    std::mt19937 rng(8);
    for (std::size_t i = 0; i + 8 <= ids.size(); i += 8)
        std::shuffle(ids.begin() + static_cast<std::ptrdiff_t>(i), ids.begin() + static_cast<std::ptrdiff_t>(i + 8),
                     rng);
    return ids;
}

// Each id 1 to 3000 above the last: skipped ids to clear, and now and then a restart of the window.
std::vector<std::uint64_t> jumping()
{
    std::vector<std::uint64_t> ids(1 << 16);
    std::mt19937 rng(3000);
    std::uint64_t id = 0;
    for (std::uint64_t& v : ids)
        v = id += 1 + rng() % 3000;
    return ids;
}

}  // namespace

int main(int argc, char** argv)
{
    CA::allow_default_dc_algs<OpenSSLCryptoAPI>(nullptr, false, false);

    static bench::Buffers bufs;
    static bench::AeadRaw gcm_raw(CA::AES_256_GCM, bufs), chacha_raw(CA::CHACHA20_POLY1305, bufs);
    static bench::CbcHmacRaw cbc_raw(bufs);
    static DataChannelPath gcm({CA::AES_256_GCM, CA::NONE, KeyDerivation::TLS_EKM, false});
    static DataChannelPath chacha({CA::CHACHA20_POLY1305, CA::NONE, KeyDerivation::TLS_EKM, false});
    static DataChannelPath epoch({CA::AES_256_GCM, CA::NONE, KeyDerivation::TLS_EKM, true});
    static DataChannelPath cbc({CA::AES_256_CBC, CA::SHA256, KeyDerivation::TLS_EKM, false});
    static WindowPath window_in_order(in_order()), window_reordered(reordered()), window_jumping(jumping());

    std::vector<bench::Case> cases;
    for (std::size_t n : SIZES) {
        cases.push_back({"AES-256-GCM data channel", n,
                         {{"ours", [](std::size_t s) { return gcm.packet(s); }},
                          {"raw", [](std::size_t s) { return gcm_raw.packet(s); }}}});
        cases.push_back({"CHACHA20-POLY1305 data channel", n,
                         {{"ours", [](std::size_t s) { return chacha.packet(s); }},
                          {"raw", [](std::size_t s) { return chacha_raw.packet(s); }}}});
        cases.push_back({"AES-256-GCM epoch data channel", n,
                         {{"ours", [](std::size_t s) { return epoch.packet(s); }},
                          {"raw", [](std::size_t s) { return gcm_raw.packet(s); }}}});
        // The channel draws a fresh IV from the strong source for every packet, as the raw ceiling does
        // here; the draw dominates the cost of small packets. "raw" leaves it out.
        cases.push_back({"AES-256-CBC+HMAC data channel", n,
                         {{"ours", [](std::size_t s) { return cbc.packet(s); }},
                          {"raw+iv", [](std::size_t s) { return RAND_bytes(bufs.iv, 16) == 1 && cbc_raw.packet(s); }},
                          {"raw", [](std::size_t s) { return cbc_raw.packet(s); }}}});
    }
    cases.push_back({"replay window in order", 0, {{"ours", [](std::size_t s) { return window_in_order.packet(s); }}}});
    cases.push_back({"replay window reordered", 0, {{"ours", [](std::size_t s) { return window_reordered.packet(s); }}}});
    cases.push_back({"replay window jumping", 0, {{"ours", [](std::size_t s) { return window_jumping.packet(s); }}}});

    bench::run_cases("bench_data_channel", cases, argc, argv);
    return 0;
}
