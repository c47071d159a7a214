// A session's whole negotiation in process against the bare TLS handshake it carries. "ours": a client
// and a server protocol context, each configured from profile text (real TLS on the test PKI, RSA 2048
// certificates both ways), reset and started and joined by the loopback link without loss until both
// primaries are ACTIVE with their data channels: the reliable layer, the TLS handshake inside control
// packets, the key-method-2 exchange, the key derivation and the data-channel set-up. "raw": one client
// and one server TLS session of the same two TLS contexts, their handshake pumped over memory until
// nothing moves. Once with no control-channel protection and once with tls-crypt.
//
// The table's "ns/packet" is the time of one whole negotiation; "vs raw" is raw time over ours (0.667
// = ours takes 1.5 times as long), and "allocs/packet" the heap allocations of one negotiation.

#include <string>
#include <vector>

#include "bench/support/packet_bench.hpp"
#include "core/corvane/client/my_session_stats.hpp"
#include "core/corvane/foundation/option_list.hpp"
#include "core/corvane/init_process.hpp"
#include "core/corvane/openssl/crypto/crvn_hmac.hpp"
#include "core/corvane/openssl/crypto/mt_rand.hpp"
#include "core/corvane/openssl/crypto/tls_crypt.hpp"
#include "core/corvane/openssl/ssl/ssl_config.hpp"
#include "tests/support/data_files.hpp"
#include "tests/support/loopback_session.hpp"
#include "tests/support/tls_test_util.hpp"

namespace {

using namespace corvane;

constexpr const char* PROGRAM = "bench_proto_context_handshake";

Time now = Time::seconds(1000);

std::string block(const char* name, const std::string& text)
{
    return std::string("<") + name + ">\n" + text + "</" + name + ">\n";
}

std::string profile(bool server, bool tls_crypt)
{
    const char* own = server ? "pki/server" : "pki/client";
    std::string p = server ? "remote-cert-tls client\n" : "client\nremote-cert-tls server\n";
    p += "dev tun\ncipher AES-256-GCM\nauth SHA256\n";
    p += block("ca", test::read_data("pki/ca.crt"));
    p += block("cert", test::read_data(std::string(own) + ".crt"));
    p += block("key", test::read_data(std::string(own) + ".key"));
    if (tls_crypt)
        p += block("tls-crypt", test::read_data("keys/static.key"));
    return p;
}

// One end's configuration as the client and the test server load theirs: the TLS context and the
// protocol settings from the same profile.
ProtoConfig::Ptr load_config(bool server, bool tls_crypt, const SessionStats::Ptr& stats)
{
    OptionList opt;
    OptionList::parse_from_config(opt, profile(server, tls_crypt), nullptr);
    opt.update_map();
    Frame::Ptr frame(new Frame());
    OpenSSLContext::Config::Ptr tls(new OpenSSLContext::Config());
    tls->set_frame(frame);
    tls->load(opt, SSLConst::LF_PARSE_MODE);

    ProtoConfig::Ptr c(new ProtoConfig());
    c->tls_factory = tls->new_factory();
    // As the client options do before the data-channel settings are read.
    CryptoAlgs::allow_default_dc_algs<OpenSSLCryptoAPI>(c->tls_factory->lib_ctx(), false, false);
    StrongRandomAPI::Ptr rng(new OpenSSLRandom());
    c->dc_settings.install_factory(
        CryptoDCFactory::Ptr(new CryptoDCSelect<OpenSSLCryptoAPI>(c->tls_factory->lib_ctx(), frame, stats, rng)));
    c->hmac_factory.reset(new CryptoCrvnHMACFactory<OpenSSLCryptoAPI>());
    c->crypt_factory.reset(new CryptoTLSCryptFactory<OpenSSLCryptoAPI>());
    c->metadata_factory.reset(new CryptoTLSCryptMetadataFactory());
    c->tls_prf_factory.reset(new CryptoTLSPRFFactory());
    c->load(opt, ProtoContextCompressionOptions(ProtoContextCompressionOptions::COMPRESS_NO), -1, server);
    c->protocol = Protocol(Protocol::UDPv4);
    c->frame = frame;
    c->now = &now;
    c->strong_rng = rng;
    c->weak_rng.reset(new MTRand());
    return c;
}

bool active(test::LoopbackEnd& e)
{
    const auto& p = e.proto.primary();
    return p && p->state() == ProtoContext::KeyContext::ACTIVE && p->has_data_channel();
}

struct Handshake {
    SessionStats::Ptr client_stats{new ClientAPI::MySessionStats()};
    SessionStats::Ptr server_stats{new ClientAPI::MySessionStats()};
    test::LoopbackEnd client;
    test::LoopbackEnd server;

    explicit Handshake(bool tls_crypt)
        : client(false, client_stats, load_config(false, tls_crypt, client_stats)),
          server(true, server_stats, load_config(true, tls_crypt, server_stats))
    {
    }

    bool ours()
    {
        test::negotiate(client, server);
        return active(client) && active(server);
    }

    // The same two TLS contexts the protocol contexts draw their sessions from.
    bool raw()
    {
        test::TlsSide c(client.config->tls_factory->ssl());
        test::TlsSide s(server.config->tls_factory->ssl());
        test::tls_pump(c, s);
        return c.error.empty() && s.error.empty() && c.ssl->did_full_handshake() && s.ssl->did_full_handshake();
    }
};

}  // namespace

int main(int argc, char** argv)
{
    static InitProcess::Init init;
    static Handshake plain(false);
    static Handshake crypt(true);
    std::vector<bench::Case> cases;
    cases.push_back({"handshake to ACTIVE", 0,
                     {{"ours", [](std::size_t) { return plain.ours(); }},
                      {"raw", [](std::size_t) { return plain.raw(); }}}});
    cases.push_back({"handshake to ACTIVE tls-crypt", 0,
                     {{"ours", [](std::size_t) { return crypt.ours(); }},
                      {"raw", [](std::size_t) { return crypt.raw(); }}}});
    return bench::run_cases(PROGRAM, cases, argc, argv);
}
