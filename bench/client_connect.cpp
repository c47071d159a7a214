// The client facade's connect to CONNECTED against the loopback test server over real UDP sockets on
// 127.0.0.1, with the test PKI (RSA 2048 both ways), tls-crypt and TLS 1.3: from the call to connect
// (which builds the client options from the evaluated profile) to the CONNECTED event, measured in
// real time; the test server runs on its own thread and answers the push at once. The tun side is a
// stand-in that reports the tunnel up (tests/support/session_harness.hpp), so no system configuration
// is timed. Each iteration is a new client object, as the application makes one per connection.
//
// Beside it, the bare TLS 1.3 handshake of the same keys: a client and a server TLS session of
// contexts loaded with the same certificates, pumped over memory on this thread. The target is an
// absolute one (under 50 ms per connect); the ratio shows what the connect adds to its handshake.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "core/corvane/client/corvane_client.hpp"
#include "core/corvane/client/my_session_stats.hpp"
#include "core/corvane/init_process.hpp"
#include "tests/peer/client_profile.hpp"
#include "tests/peer/test_peer.hpp"
#include "tests/support/session_harness.hpp"
#include "tests/support/tls_test_util.hpp"

namespace
{

using namespace corvane;
using Clock = std::chrono::steady_clock;

// Stops itself at CONNECTED and keeps the time it came.
class BenchClient : public ClientAPI::CorvaneClient
{
public:
    bool pause_instead_of_timeout() override { return false; }
    void on_event(const ClientAPI::Event& event) override
    {
        if (event.name == "CONNECTED" && !connected_at) {
            connected_at = Clock::now();
            stop();
        } else if (event.fatal && !connected_at) {
            failure = event.name + " " + event.info;
            stop();
        }
    }
    void on_app_control_message(const ClientAPI::AppControlMessage&) override {}
    void on_log(const ClientAPI::LogLine& line) override
    {
        if (line.text.find("TLSv1.3") != std::string::npos)
            tls13 = true;
    }
    void external_pki_cert_request(ClientAPI::CertificateRequest& request) override { request.error = true; }
    void external_pki_sign_request(ClientAPI::SignatureRequest& request) override { request.error = true; }
    TunClientFactory::Ptr new_tun_factory(const ExternalTunSettings&, const OptionList&) override
    {
        return TunClientFactory::Ptr(
            new test::PipeTunFactory(SessionStats::Ptr(new ClientAPI::MySessionStats)));
    }

    std::optional<Clock::time_point> connected_at;
    std::string failure;
    bool tls13 = false;  // the handshake's details named TLS 1.3
};

struct Server {
    Server()
    {
        peer::PeerOptions po;
        po.protection = peer::Protection::TLS_CRYPT;
        peer.emplace(po);
        config.content = peer::client_profile_for(po, peer->start()) + "remote-cert-tls server\ntls-version-min 1.3\n";
    }
    std::optional<peer::TestPeer> peer;
    ClientAPI::Config config;
};

void BM_connect(benchmark::State& state)
{
    static Server server;
    for (auto _ : state) {
        BenchClient client;
        const ClientAPI::EvalResult eval = client.evaluate_config(server.config);
        if (eval.error) {
            state.SkipWithError(eval.message.c_str());
            return;
        }
        const auto start = Clock::now();
        const ClientAPI::Status status = client.connect();
        if (!client.connected_at) {
            const std::string why = client.failure.empty() ? status.message : client.failure;
            state.SkipWithError(("no CONNECTED: " + why).c_str());
            return;
        }
        if (!client.tls13) {
            state.SkipWithError("the handshake was not TLS 1.3");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(*client.connected_at - start).count());
    }
    state.SetLabel("ceiling=BM_tls13_handshake/manual_time");
}

void BM_tls13_handshake(benchmark::State& state)
{
    static const OpenSSLContext::Ptr client_context = [] {
        OpenSSLContext::Config::Ptr c = test::tls_client_config();
        c->set_tls_version_min(TLSVersion::V1_3);
        return test::tls_context(c);
    }();
    static const OpenSSLContext::Ptr server_context = [] {
        OpenSSLContext::Config::Ptr c = test::tls_server_config();
        c->set_tls_version_min(TLSVersion::V1_3);
        return test::tls_context(c);
    }();
    for (auto _ : state) {
        const auto start = Clock::now();
        test::TlsSide c(client_context->ssl());
        test::TlsSide s(server_context->ssl());
        test::tls_pump(c, s);
        const auto end = Clock::now();
        if (!c.error.empty() || !s.error.empty() || !c.ssl->did_full_handshake()) {
            state.SkipWithError("the bare handshake failed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}

BENCHMARK(BM_connect)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_tls13_handshake)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    static InitProcess::Init init;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
