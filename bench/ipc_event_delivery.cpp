// An event from the extension to the application's acknowledgement: XPCService::sendEvent with a
// statistics event (the proxy, the archive, the application's reply, the hop of the acknowledgement to
// the main queue) against a bare platform call carrying data of the same archive size and answered at
// once, over the same kind of in-process connection, in one run. Runs in the platform's sandbox.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <future>
#include <string>

#include "bench/support/packet_bench.hpp"
#include "bench/support/xpc_echo.hpp"
#include "extension/ipc/xpc_service.hpp"
#include "platform/testing/sandbox.hpp"
#include "platform/xpc/constants.hpp"
#include "shared/code_requirement.hpp"
#include "tests/support/coded_archive.hpp"

namespace {

namespace fd = platform::foundation;
namespace xpc = platform::xpc;

const char* const kProgram = "ipc_event_delivery";
constexpr std::uint32_t kAppLabel = 7;

// The bare call: bytes there, an empty reply back.
class BenchPing {
public:
    virtual ~BenchPing() = default;
    virtual void ping(fd::Data payload, std::function<void()> reply) = 0;
};
const xpc::Protocol& xpcProtocol(BenchPing*);

class BenchPingProxy final : public xpc::Proxy<BenchPing> {
public:
    using Proxy::Proxy;
    void ping(fd::Data payload, std::function<void()> reply) override
    {
        call<&BenchPing::ping>(std::move(payload), std::move(reply));
    }
};

class PingServer final : public BenchPing {
public:
    void ping(fd::Data, std::function<void()> reply) override { reply(); }
};

const xpc::Protocol& xpcProtocol(BenchPing*)
{
    static const auto protocol = xpc::Protocol::make<BenchPing, BenchPingProxy>({
        xpc::method<&BenchPing::ping>("ping:reply:"),
    });
    return protocol;
}

// The application: acknowledges every event at once.
class AckingApp final : public CRVNEventProtocol {
public:
    void extensionEvent(std::shared_ptr<CRVNEvent>, std::function<void()> reply) override { reply(); }
};

std::shared_ptr<xpc::Connection> dial(const char* service)
{
    xpc::Connection::Options options;
    options.flags = xpc::kConnectionPrivileged;
    options.testSessionLabel = kAppLabel;
    return xpc::Connection::create(service, options);
}

const auto fail = [](const fd::Error& e) { corvane::bench::die(kProgram, e.description.c_str()); };

}  // namespace

int main(int argc, char** argv)
{
    platform::testing::Sandbox sandbox;
    sandbox.codeSigning().setIdentity(kAppLabel, std::string(crvn_shared::kTeamId),
                                      std::string(crvn_shared::kAppIdentifier));
    sandbox.consoleUser().set(::geteuid(), "bench");
    const auto service = XPCService::create();

    const auto appConnection = dial(kExtensionServiceName);
    appConnection->setRemoteObjectInterface(commandInterface());
    appConnection->setExportedInterface(eventInterface());
    appConnection->setExportedObject<CRVNEventProtocol>(std::make_shared<AckingApp>());
    appConnection->resume();
    {
        // A first command: once it is answered, the application is wired.
        std::promise<void> wired;
        appConnection->remoteObjectProxyWithErrorHandler<CRVNCommandProtocol>(fail)->requestStateSnapshotWithReply(
            [&](std::shared_ptr<CRVNCommandResult>) { wired.set_value(); });
        wired.get_future().get();
    }

    auto pingListener = xpc::Listener::create("corvane.bench.ping");
    // The listener holds its delegate weakly.
    const auto pingDelegate = std::make_shared<corvane::bench::ExportingDelegate<BenchPing>>(std::make_shared<PingServer>());
    pingListener->setDelegate(pingDelegate);
    pingListener->resume();
    const auto pingConnection = dial("corvane.bench.ping");
    pingConnection->setRemoteObjectInterface(xpc::Interface::of<BenchPing>());
    pingConnection->resume();
    const auto ping = pingConnection->remoteObjectProxyWithErrorHandler<BenchPing>(fail);

    // A statistics event as the provider sends one every second: counters, a minute of speeds.
    auto stats = std::make_shared<CRVNStats>();
    stats->bytesIn = 123456789;
    stats->bytesOut = 98765432;
    stats->packetsIn = 123456;
    stats->packetsOut = 98765;
    stats->speedDownload = fd::Array(60, fd::Value(12345.5));
    stats->speedUpload = fd::Array(60, fd::Value(2345.25));
    stats->duration = 3600;
    stats->connectionStarted = fd::Date(std::chrono::system_clock::now());
    auto event = CRVNEvent::eventWithStats(stats);
    event->profileId = "work";
    const std::size_t archiveSize = corvane::test::archiveOf(*event).size();

    const auto deliver = [&](std::size_t) {
        std::promise<bool> done;
        service->sendEvent(event, nullptr, [&](bool delivered) { done.set_value(delivered); });
        return done.get_future().get();
    };
    const std::string filler(archiveSize, 'p');
    const fd::Data payload(filler.data(), filler.size());
    const auto bare = [&](std::size_t) {
        std::promise<bool> done;
        ping->ping(payload, [&] { done.set_value(true); });
        return done.get_future().get();
    };

    std::vector<corvane::bench::Case> cases;
    cases.push_back({"stats event to its acknowledgement", archiveSize,
                     {{"sendEvent + acknowledgement", deliver}, {"bare call of the same size", bare}}, 1, true});
    return corvane::bench::run_cases(kProgram, cases, argc, argv);
}
