// The protocol context's data path end to end: a client's data_encrypt, then the server's packet_type
// and data_decrypt (header, replay window, crypto, MSS clamp check, keepalive test) and flush(false),
// for 1400-byte packets of a session negotiated in process (tests/support/loopback_session.hpp), with
// P_DATA_V2. AES-256-GCM and CHACHA20-POLY1305 run against bare EVP seal+open of the same cipher on
// contexts keyed once and the same buffers (bench/support/raw_crypto.hpp). Each prints its throughput
// ratio to the raw loop and the heap allocations per packet after warm-up, OpenSSL's included.

#include <string>
#include <vector>

#include "bench/support/packet_bench.hpp"
#include "bench/support/raw_crypto.hpp"
#include "core/corvane/init_process.hpp"
#include "tests/support/loopback_session.hpp"

namespace {

using namespace corvane;
namespace CA = corvane::CryptoAlgs;

Time now = Time::seconds(1000);

// A negotiated client and server of one cipher, and the packet travelling between them; after a round
// trip the packet holds its payload again.
struct SessionPath {
    test::LoopbackEnd client{false, true, &now};
    test::LoopbackEnd server{true, true, &now};
    BufferAllocated buf;
    std::size_t size = 0;

    explicit SessionPath(const char* cipher)
    {
        for (test::LoopbackEnd* e : {&client, &server})
            e->config->dc_settings.choose_cipher(CA::lookup(cipher));
        test::negotiate(client, server);
        if (!client.proto.primary() || !client.proto.primary()->has_data_channel() ||
            !server.proto.primary()->has_data_channel())
            bench::die("bench_proto_context_data", "the session did not become active");
    }

    bool packet(std::size_t n)
    {
        if (n != size) {
            client.config->frame->context(Frame::READ_TUN).prepare_buffer(buf);
            for (std::size_t i = 0; i < n; ++i)
                buf.push_back(static_cast<unsigned char>(i));
            size = n;
        }
        client.proto.data_encrypt(buf);
        const ProtoContext::PacketType type = server.proto.packet_type(buf);
        const bool ok = type.is_defined() && !type.is_control() && server.proto.data_decrypt(type, buf);
        server.proto.flush(false);
        return ok && buf.size() == n && buf[n - 1] == static_cast<unsigned char>(n - 1);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    static InitProcess::Init init;
    static bench::Buffers bufs;
    static bench::AeadRaw gcm_raw(CA::AES_256_GCM, bufs), chacha_raw(CA::CHACHA20_POLY1305, bufs);
    static SessionPath gcm("AES-256-GCM");
    static SessionPath chacha("CHACHA20-POLY1305");
    std::vector<bench::Case> cases;
    cases.push_back({"AES-256-GCM protocol context", 1400,
                     {{"ours", [](std::size_t s) { return gcm.packet(s); }},
                      {"raw", [](std::size_t s) { return gcm_raw.packet(s); }}}});
    cases.push_back({"CHACHA20-POLY1305 protocol context", 1400,
                     {{"ours", [](std::size_t s) { return chacha.packet(s); }},
                      {"raw", [](std::size_t s) { return chacha_raw.packet(s); }}}});
    return bench::run_cases("bench_proto_context_data", cases, argc, argv);
}
