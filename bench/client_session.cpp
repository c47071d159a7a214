// The client session's packet paths with a stand-in transport and tun client
// (tests/support/session_harness.hpp), for 1400-byte IPv4 packets after the session reached CONNECTED:
// tun in -> session tun_recv (MSS check, encrypt) -> datagram out, then the server decrypts it and
// encrypts it back, and datagram in -> session transport_recv (classify, decrypt) -> tun out, with
// the event loop polled once per packet as the session's thread would. The ceiling is the protocol
// engine alone doing the same round trip on a negotiated pair: client data_encrypt, server
// data_decrypt, server data_encrypt, client data_decrypt (tests/support/loopback_session.hpp). Both
// sides therefore carry the server's half of the work; the session's own cost is what separates them.
// AES-256-GCM and CHACHA20-POLY1305, and AES-256-GCM with a pushed "inactive" (the inactivity
// observers on the tun byte counters). After the table: the housekeeping timer's re-arms per 10^6
// packets.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/packet_bench.hpp"
#include "core/corvane/init_process.hpp"
#include "tests/support/loopback_session.hpp"
#include "tests/support/session_harness.hpp"

namespace {

using namespace corvane;
namespace CA = corvane::CryptoAlgs;

Time now = Time::seconds(1000);

// An IPv4 packet of `n` bytes (total length n, DF clear) with a counting payload.
void fill_ipv4(BufferAllocated& buf, std::size_t n)
{
    const unsigned char header[20] = {0x45, 0, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n), 0, 1, 0,
                                      0,    64, 17, 0, 0, 10, 8, 0, 2, 10, 8, 0, 1};
    buf.write(header, sizeof(header));
    for (std::size_t i = sizeof(header); i < n; ++i)
        buf.push_back(static_cast<unsigned char>(i));
}

bool intact(const BufferAllocated& buf, std::size_t n)
{
    return buf.size() == n && buf[n - 1] == static_cast<unsigned char>(n - 1);
}

// The session at CONNECTED; one round trip per call.
struct SessionPath {
    test::SessionHarness h;
    BufferAllocated buf;   // the tun packet, in and (after the round trip) out
    BufferAllocated wire;  // the datagram between the session and the server
    std::size_t size = 0;

    SessionPath(const char* cipher, const std::string& push_extra) : h(cipher, true)
    {
        if (!h.negotiate())
            bench::die("bench_client_session", "the session did not become active");
        h.server_says("PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0,topology subnet,cipher " + std::string(cipher) +
                      push_extra);
        if (!h.session->reached_connected() || !h.tun_factory->tun)
            bench::die("bench_client_session", "the session did not reach CONNECTED");
        h.transport().keep_control = false;
        h.transport().on_data = [this](BufferAllocated& b) { std::swap(wire, b); };
        h.tun_factory->tun->on_packet = [this](BufferAllocated& b) { std::swap(buf, b); };
    }

    bool packet(std::size_t n)
    {
        if (n != size || buf.empty()) {
            h.config->proto_context_config->frame->context(Frame::READ_TUN).prepare_buffer(buf);
            fill_ipv4(buf, n);
            size = n;
        }
        h.tun_factory->tun->receive(buf);
        ProtoContext& server = h.server.proto;
        const ProtoContext::PacketType type = server.packet_type(wire);
        if (!type.is_defined() || type.is_control() || !server.data_decrypt(type, wire))
            return false;
        server.data_encrypt(wire);
        server.flush(false);
        h.session->transport_recv(wire);
        h.io.poll();
        h.io.restart();
        return intact(buf, n);
    }
};

// The engine alone: the same round trip on a negotiated client and server.
struct EnginePath {
    test::LoopbackEnd client{false, true, &now};
    test::LoopbackEnd server{true, true, &now};
    BufferAllocated buf;
    std::size_t size = 0;

    explicit EnginePath(const char* cipher)
    {
        for (test::LoopbackEnd* e : {&client, &server})
            e->config->dc_settings.choose_cipher(CA::lookup(cipher));
        test::negotiate(client, server);
        if (!client.proto.primary() || !client.proto.primary()->has_data_channel())
            bench::die("bench_client_session", "the engine pair did not become active");
    }

    static bool through(ProtoContext& to, BufferAllocated& b)
    {
        const ProtoContext::PacketType type = to.packet_type(b);
        const bool ok = type.is_defined() && !type.is_control() && to.data_decrypt(type, b);
        to.flush(false);
        return ok;
    }

    bool packet(std::size_t n)
    {
        if (n != size || buf.empty()) {
            client.config->frame->context(Frame::READ_TUN).prepare_buffer(buf);
            fill_ipv4(buf, n);
            size = n;
        }
        client.proto.data_encrypt(buf);
        client.proto.flush(false);
        if (!through(server.proto, buf))
            return false;
        server.proto.data_encrypt(buf);
        server.proto.flush(false);
        return through(client.proto, buf) && intact(buf, n);
    }
};

// Housekeeping timer re-arms per 10^6 round trips, from a run of `packets`.
void report_rearms(const char* name, SessionPath& path, std::size_t packets)
{
    const std::uint64_t before = path.h.session->housekeeping_arms();
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < packets; ++i)
        path.packet(1400);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double per_million = double(path.h.session->housekeeping_arms() - before) * 1e6 / double(packets);
    std::printf("%s: housekeeping re-arms per 10^6 packets: %.1f (%zu packets in %.2f s)\n", name, per_million,
                packets, seconds);
}

}  // namespace

int main(int argc, char** argv)
{
    static InitProcess::Init init;
    static SessionPath gcm("AES-256-GCM", "");
    static SessionPath chacha("CHACHA20-POLY1305", "");
    static SessionPath gcm_inactive("AES-256-GCM", ",inactive 3600");
    static EnginePath gcm_engine("AES-256-GCM");
    static EnginePath chacha_engine("CHACHA20-POLY1305");
    std::vector<bench::Case> cases;
    cases.push_back({"AES-256-GCM client session", 1400,
                     {{"ours", [](std::size_t s) { return gcm.packet(s); }},
                      {"engine", [](std::size_t s) { return gcm_engine.packet(s); }}}});
    cases.push_back({"CHACHA20-POLY1305 client session", 1400,
                     {{"ours", [](std::size_t s) { return chacha.packet(s); }},
                      {"engine", [](std::size_t s) { return chacha_engine.packet(s); }}}});
    cases.push_back({"AES-256-GCM client session, inactive", 1400,
                     {{"ours", [](std::size_t s) { return gcm_inactive.packet(s); }},
                      {"engine", [](std::size_t s) { return gcm_engine.packet(s); }}}});
    const int rc = bench::run_cases("bench_client_session", cases, argc, argv);
    report_rearms("AES-256-GCM", gcm, 300000);
    report_rearms("AES-256-GCM, inactive", gcm_inactive, 300000);
    return rc;
}
