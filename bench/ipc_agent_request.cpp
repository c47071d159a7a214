// The extension's synchronous certificate request to the agent (a proxy, the call over an in-process
// XPC connection, the reply into cells shared with the waiting thread, a semaphore wait) against the
// bare platform call of the same size: an echo of a text as long as the certificate, waited on with a
// promise. Target: at most 1.2 times the bare call.

#include <benchmark/benchmark.h>

#include <future>
#include <string>

#include "bench/support/packet_bench.hpp"
#include "bench/support/xpc_echo.hpp"
#include "extension/ipc/keychain_helper.hpp"
#include "platform/testing/sandbox.hpp"
#include "tests/support/recording_user_agent.hpp"

namespace {

namespace fd = platform::foundation;
const char* const kProgram = "ipc_agent_request";

// An agent whose token certificate is a fixed PEM text.
class CertificateAgent final : public corvane::test::RecordingUserAgent {
public:
    explicit CertificateAgent(std::string pem) : pem_(std::move(pem)) {}
    void getCertToken(std::string, TextReply reply) override { reply(pem_, std::nullopt); }

private:
    const std::string pem_;
};

}  // namespace

int main(int argc, char** argv)
{
    platform::testing::Sandbox sandbox;
    const std::vector<std::size_t> sizes{1200, 4800};
    std::vector<corvane::bench::Case> cases;
    // Kept for the run: listeners, connections and agents per size.
    std::vector<std::shared_ptr<void>> keep;
    for (const std::size_t size : sizes) {
        const std::string service = "corvane.bench.agent" + std::to_string(size);
        auto agent = std::make_shared<CertificateAgent>(std::string(size, 'c'));
        auto delegate = std::make_shared<corvane::bench::ExportingDelegate<CRVNUserAgentXPC>>(agent);
        auto listener = platform::xpc::Listener::create(service);
        listener->setDelegate(delegate);
        listener->resume();
        auto connection = platform::xpc::Connection::create(service);
        connection->setRemoteObjectInterface(platform::xpc::Interface::of<CRVNUserAgentXPC>());
        connection->resume();
        const auto echoService = std::make_shared<corvane::bench::EchoService>(("corvane.bench.echo" + std::to_string(size)).c_str());
        auto echo = corvane::bench::dial<corvane::bench::BenchEcho>(kProgram, echoService->listener->serviceName().c_str(), 0);
        keep.insert(keep.end(), {agent, delegate, listener, connection, echoService, echo});

        const auto request = [connection](std::size_t n) {
            std::string error;
            const auto pem = CRVNKeychainHelper::tokenCertForKeyid("k1", connection, nullptr, &error);
            return pem && pem->size() == n;
        };
        const auto bare = [echo](std::size_t n) {
            std::promise<bool> done;
            echo->echo(fd::Value(std::string(n, 'c')), [&](fd::Value back) {
                done.set_value(back.asString() && back.asString()->size() == n);
            });
            return done.get_future().get();
        };
        cases.push_back({"certificate request", size, {{"CRVNKeychainHelper", request}, {"echo of the same size", bare}}, 1, true});
    }
    return corvane::bench::run_cases(kProgram, cases, argc, argv);
}
