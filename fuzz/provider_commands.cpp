// A script of the application's eleven commands with random texts, clock steps, screen-lock and
// agent-ready notifications, retirements and stops, run against a tunnel provider in the platform's
// sandbox. The first bytes choose the start (with or without a profile id, a random profile text,
// server-locked or not) and the user agent's part: withheld (the console in transition) or serving,
// and then what its credentials load answers (saved ones, none, a locked keychain, a storage failure)
// and whether it has the profile text. The core's connect is replaced by one that returns at once, so
// no input reaches the network. Whatever the script does: nothing crashes, every command is answered
// exactly once, and every start completion the script hands in runs at most once.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "extension/ipc/agent_notifier.hpp"
#include "extension/ipc/xpc_service.hpp"
#include "extension/provider/system_tunnel_provider.hpp"
#include "platform/dispatch/queue.hpp"
#include "platform/foundation/notification_center.hpp"
#include "platform/ne/host.hpp"
#include "platform/notify/notify.hpp"
#include "platform/testing/sandbox.hpp"
#include "platform/xpc/connection.hpp"
#include "platform/xpc/constants.hpp"
#include "shared/agent_errors.hpp"
#include "shared/code_requirement.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/recording_user_agent.hpp"

namespace {

namespace fd = platform::foundation;
using Result = std::shared_ptr<CRVNCommandResult>;

class Script {
public:
    Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool done() const { return size_ == 0; }
    std::uint8_t byte() { return size_ ? (--size_, *data_++) : 0; }
    std::string text(std::size_t limit = 32)
    {
        // The length byte is taken first: the arguments of a call are evaluated in no fixed order.
        const std::size_t wanted = byte() % (limit + 1);
        const std::size_t n = std::min<std::size_t>(wanted, size_);
        std::string out(reinterpret_cast<const char*>(data_), n);
        data_ += n;
        size_ -= n;
        return out;
    }
    CRVNString maybeText() { return byte() % 3 == 0 ? std::nullopt : CRVNString(text()); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

// Counts the calls of one reply or completion; a second call is the finding.
struct Calls {
    std::atomic<int> n{0};
    void hit()
    {
        if (n.fetch_add(1) != 0)
            std::abort();
    }
};

// The user agent as the provider meets it, answering as the input chose; core log lines are taken and
// forgotten.
class Agent : public corvane::test::RecordingUserAgent {
public:
    void answer(CredsLoadResult result, std::string profileText)
    {
        std::lock_guard lock(mutex_);
        result_ = result;
        profileText_ = std::move(profileText);
    }

    void appendCoreLogLines(fd::Value, std::function<void(bool, Error)> reply) override { reply(true, std::nullopt); }
    void loadCredsForProfile(std::string, std::function<void(fd::Value, std::int64_t, Error)> reply) override
    {
        CredsLoadResult result;
        {
            std::lock_guard lock(mutex_);
            result = result_;
        }
        fd::Value saved;
        if (result == CredsLoadResult::OK)
            saved = fd::Dictionary{{"crvn_username", "user"}, {"crvn_password", "saved"}};
        reply(saved, static_cast<std::int64_t>(result), {});
    }
    void loadProfileBodyForProfile(std::string, std::function<void(fd::Data, Error)> reply) override
    {
        std::string text;
        {
            std::lock_guard lock(mutex_);
            text = profileText_;
        }
        if (text.empty())
            reply({}, fd::Error{"corvane.client.app.companiond", 2, "empty profile"});
        else
            reply(fd::Data::fromString(text), {});
    }

private:
    std::mutex mutex_;
    CredsLoadResult result_ = CredsLoadResult::Empty;
    std::string profileText_;
};

constexpr std::uint32_t kAgentLabel = 8;

struct World {
    World()
    {
        XPCService::Options options;
        options.requestCoreLogFlush = [] {};
        service = XPCService::create(options);
        SystemTunnelProvider::setXPCServiceForTesting(service);
        SystemTunnelProvider::setConnectForTesting([](CoreVpnClient&) { return corvane::ClientAPI::Status{}; });
        platform::ne::startSystemExtensionMode<SystemTunnelProvider>();
        AgentNotifier::setConnectionSource([s = std::weak_ptr<XPCService>(service)] {
            auto service = s.lock();
            return service ? service->consoleValidatedUserAgentConnection() : nullptr;
        });
        dialAgent();
    }

    // The agent dials the extension as the console user and registers; the service keeps it for the run.
    void dialAgent()
    {
        sandbox.codeSigning().setIdentity(kAgentLabel, std::string(crvn_shared::kTeamId),
                                          std::string(crvn_shared::kAgentIdentifier));
        sandbox.consoleUser().set(::geteuid(), "fuzzer");
        platform::xpc::Connection::Options options;
        options.flags = platform::xpc::kConnectionPrivileged;
        options.testSessionLabel = kAgentLabel;
        agentConnection = platform::xpc::Connection::create(kExtensionServiceName, options);
        agentConnection->setRemoteObjectInterface(platform::xpc::Interface::of<CRVNAgentLinkProtocol>());
        agentConnection->setExportedInterface(platform::xpc::Interface::of<CRVNUserAgentXPC>());
        agentConnection->setExportedObject<CRVNUserAgentXPC>(agent);
        agentConnection->resume();
        auto link = agentConnection->remoteObjectProxyWithErrorHandler<CRVNAgentLinkProtocol>([](const fd::Error&) {});
        auto registered = std::make_shared<std::promise<void>>();
        link->registerUserAgentWithReply([registered] { registered->set_value(); });
        if (registered->get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            std::abort();
        if (!corvane::test::eventually([this] { return service->userAgentConnection() != nullptr; }))
            std::abort();
    }

    // Nobody at the console lets the registered agent serve; uid 0 (the console in transition) withholds
    // it without dropping it.
    void agentServes(bool serves)
    {
        if (serves)
            sandbox.consoleUser().clear();
        else
            sandbox.consoleUser().set(0, "root");
    }

    platform::testing::Sandbox sandbox;
    std::shared_ptr<XPCService> service;
    std::shared_ptr<Agent> agent = std::make_shared<Agent>();
    std::shared_ptr<platform::xpc::Connection> agentConnection;
};

World& world()
{
    static World* const w = new World;  // lives until the process exits
    return *w;
}

void runCommand(SystemTunnelProvider& p, XPCService& s, Script& script, std::vector<std::shared_ptr<Calls>>& replies)
{
    auto calls = std::make_shared<Calls>();
    replies.push_back(calls);
    const auto reply = [calls](Result) { calls->hit(); };
    switch (script.byte() % 11) {
    case 0: {
        auto c = std::make_shared<CRVNProvideCredsCommand>();
        c->username = script.maybeText();
        c->password = script.maybeText();
        c->privateKeyPassword = script.maybeText();
        c->proxyUsername = script.maybeText();
        c->proxyPassword = script.maybeText();
        c->response = script.maybeText();
        c->challengeCookie = script.maybeText();
        return p.provideCredentials(s, c, reply);
    }
    case 1: {
        auto c = std::make_shared<CRVNConnectCommand>();
        c->profileId = script.maybeText();
        return p.connectWithCommand(s, c, reply);
    }
    case 2:
        return p.disconnectWithReply(s, reply);
    case 3: {
        auto c = std::make_shared<CRVNReconnectCommand>();
        c->timeoutSeconds = static_cast<std::int8_t>(script.byte());
        return p.reconnectWithCommand(s, c, reply);
    }
    case 4:
        return p.pauseWithReply(s, reply);
    case 5:
        return p.resumeWithReply(s, reply);
    case 6: {
        auto c = std::make_shared<CRVNAppControlCommand>();
        c->protocol = script.maybeText();
        c->message = script.maybeText();
        return p.sendAppControl(s, c, reply);
    }
    case 7: {
        auto c = std::make_shared<CRVNChallengeResponseCommand>();
        c->response = script.maybeText();
        return p.sendChallengeResponse(s, c, reply);
    }
    case 8:
        return p.requestStateSnapshotWithReply(s, reply);
    case 9:
        return p.dismissLastEventWithReply(s, reply);
    default: {
        std::string text = script.text();
        return p.ackOptionsProcessedForProfile(s, std::move(text), script.byte() % 2, reply);
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto& w = world();
    w.sandbox.log().clear();  // the sandbox keeps every line: drop the last input's
    Script script(data, size);

    fd::Dictionary configuration{{"appPrefs", fd::Dictionary{{"captivePortalDetection", false},
                                                             {"serverLocked", script.byte() % 4 == 0}}}};
    if (script.byte() % 2)
        configuration.set("crvnProfileId", "p1");
    fd::Dictionary options;
    if (script.byte() % 2)
        options.set("crvn_profile_body", fd::Data::fromString(script.text(512)));
    if (script.byte() % 2)
        options.set("crvn_username", script.text());
    if (script.byte() % 2)
        options.set("crvn_password", script.text());
    const std::uint8_t agentByte = script.byte();
    w.agentServes(agentByte % 2);
    w.agent->answer(static_cast<CredsLoadResult>((agentByte >> 1) % 4), agentByte & 0x8 ? script.text(512) : "");
    w.sandbox.clock().settle();
    auto provider = std::dynamic_pointer_cast<SystemTunnelProvider>(
        w.sandbox.host().start(platform::ne::TunnelProviderProtocol{configuration}, options));
    if (!provider)
        return 0;

    std::vector<std::shared_ptr<Calls>> replies;
    std::vector<std::shared_ptr<Calls>> completions;
    for (int step = 0; step < 64 && !script.done(); ++step) {
        switch (script.byte() % 8) {
        case 0:
        case 1:
        case 2:
            runCommand(*provider, *w.service, script, replies);
            break;
        case 3: {
            const int steps = script.byte() + 1;
            w.sandbox.clock().advance(std::chrono::milliseconds(250) * steps * (script.byte() % 16 + 1));
            break;
        }
        case 4:
            platform::notify::notify_post(script.byte() % 2 ? "com.apple.screenIsUnlocked" : "com.apple.screenIsLocked");
            break;
        case 5:
            fd::NotificationCenter::defaultCenter().post(kUserAgentEndpointReadyNotification, w.service.get());
            break;
        case 6: {
            // A start of the provider's own (as a park's re-entry would call it), with a completion of
            // the script's. A re-entry follows the start it resumes, never runs beside it: queued behind
            // whatever the host queue runs (the host's own start may still wait on the clock).
            auto calls = std::make_shared<Calls>();
            completions.push_back(calls);
            w.sandbox.host().hostQueue()->async([provider, calls] {
                provider->startTunnelWithOptions(std::nullopt, [calls](std::optional<fd::Error>) { calls->hit(); });
            });
            break;
        }
        default:
            if (script.byte() % 2)
                provider->retireSupersededByProfile(script.text());
            else
                provider->teardownSession();
            break;
        }
        w.sandbox.clock().settle();
    }

    // The session ends. The stop may wait for a start that itself waits on the clock (for the agent, at
    // most a few seconds each), so the clock moves on until the stop has completed; a stop that never
    // completes is a finding.
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    w.sandbox.host().stopTunnel(platform::ne::ProviderStopReason::userInitiated, [stopped] { stopped->store(true); });
    for (int i = 0; i < 120 && !stopped->load(); ++i) {
        w.sandbox.clock().settle();
        if (!stopped->load())
            w.sandbox.clock().advance(std::chrono::seconds(10));
    }
    if (!stopped->load())
        std::abort();
    w.sandbox.clock().advance(std::chrono::minutes(11));
    w.sandbox.clock().settle();
    platform::dispatch::mainQueue()->sync([] {});
    for (const auto& r : replies)
        if (r->n.load() != 1)
            std::abort();
    return 0;
}
