#pragma once
// The tunnel provider in one process: a Sandbox (FakeHost with memory flows, ManualClock, memory notify
// bus, a console user), an XPC service of the test's own that the provider talks through, a scripted
// user agent and a recording application dialled into it, and the loopback test server in process for
// the core to connect to. Providers are made through the sandbox's host, as the system makes them.
//
// Usage: derive a test fixture from ProviderFixture; `dialAgent()` / `dialApp()` when the test wants an
// agent or an application; `startPeer()` for a profile that connects; `start(...)` to start a tunnel.
// Waits are in real time with a deadline (`eventually`); the manual clock moves only when a test
// advances it.

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "extension/ipc/agent_notifier.hpp"
#include "extension/ipc/command_protocol.hpp"
#include "extension/ipc/xpc_service.hpp"
#include "extension/provider/system_tunnel_provider.hpp"
#include "platform/dispatch/queue.hpp"
#include "platform/ne/host.hpp"
#include "platform/testing/sandbox.hpp"
#include "platform/xpc/connection.hpp"
#include "platform/xpc/constants.hpp"
#include "shared/agent_errors.hpp"
#include "shared/code_requirement.hpp"
#include "tests/extension/ipc/ipc_test_support.hpp"
#include "tests/peer/test_peer.hpp"
#include "tests/support/peer_client_profile.hpp"
#include "tests/support/recording_user_agent.hpp"

namespace provider_test {

using ipc_test::await;
using ipc_test::eventually;
using ipc_test::RecordingApp;
namespace fd = platform::foundation;

inline constexpr std::uint32_t kAppLabel = 7;
inline constexpr std::uint32_t kAgentLabel = 8;

// The user agent as the provider meets it: saved credentials and profile text are scripted, every
// call is recorded by name ("loadCreds p1", "profileBody p1", "persist <json>", "launchApp", ...).
class ScriptedAgent : public corvane::test::RecordingUserAgent {
public:
    // What a credentials load answers: the fields (a dictionary, or null) and a CredsLoadResult.
    fd::Value savedCreds;
    std::atomic<CredsLoadResult> credsResult{CredsLoadResult::Empty};
    // The profile text (empty: the agent answers an error, `profileError` when set).
    std::string profileBody;
    std::optional<fd::Error> profileError;
    // How many credential loads to leave unanswered (the caller then sees the call fail).
    std::atomic<int> dropCredsReplies{0};

    std::vector<std::string> calls() const
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::size_t count(const std::string& prefix) const
    {
        std::size_t n = 0;
        for (const auto& call : calls())
            n += call.starts_with(prefix) ? 1 : 0;
        return n;
    }

    void loadCredsForProfile(std::string profileId,
                             std::function<void(fd::Value, std::int64_t, Error)> reply) override
    {
        record("loadCreds " + profileId);
        if (dropCredsReplies.fetch_sub(1) > 0)
            return;
        reply(savedCreds, static_cast<std::int64_t>(credsResult.load()), {});
    }
    void loadProfileBodyForProfile(std::string profileId, std::function<void(fd::Data, Error)> reply) override
    {
        record("profileBody " + profileId);
        if (profileBody.empty())
            reply({}, profileError.value_or(fd::Error{"corvane.client.app.companiond", 2, "empty profile"}));
        else
            reply(fd::Data::fromString(profileBody), {});
    }
    void persistLastEventJSON(std::string json, ErrorReply reply) override
    {
        record("persist " + json);
        reply({});
    }
    void connectionEstablished(std::string server, ErrorReply reply) override
    {
        record("connected " + server);
        reply({});
    }
    void connectionEndedWithReply(ErrorReply reply) override
    {
        record("ended");
        reply({});
    }
    void connectionDisconnectedWithReply(ErrorReply reply) override
    {
        record("disconnected");
        reply({});
    }
    void connectionFailed(std::string code, std::string message, ErrorReply reply) override
    {
        record("failed " + code + " " + message);
        reply({});
    }
    void launchAppWithReply(ErrorReply reply) override
    {
        record("launchApp");
        reply({});
    }

private:
    void record(std::string call)
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Start options that carry `profile` as the profile text (as the agent hands it over: data), beside
// `options`.
inline fd::Dictionary bodyOptions(const std::string& profile, fd::Dictionary options = {})
{
    options.set("crvn_profile_body", fd::Data::fromString(profile));
    return options;
}

class ProviderFixture : public ::testing::Test {
protected:
    ProviderFixture()
    {
        const std::string team(crvn_shared::kTeamId);
        sandbox.codeSigning().setIdentity(kAppLabel, team, std::string(crvn_shared::kAppIdentifier));
        sandbox.codeSigning().setIdentity(kAgentLabel, team, std::string(crvn_shared::kAgentIdentifier));
        consoleForDialling();
        consoleAfterDialling();
        XPCService::Options options;
        options.requestCoreLogFlush = [] {};
        service = XPCService::create(options);
        SystemTunnelProvider::setXPCServiceForTesting(service);
        platform::ne::startSystemExtensionMode<SystemTunnelProvider>();
        AgentNotifier::setConnectionSource([s = std::weak_ptr<XPCService>(service)] {
            auto service = s.lock();
            return service ? service->consoleValidatedUserAgentConnection() : nullptr;
        });
    }

    // The providers stop here, while the derived fixture's members (log captures the core writes to)
    // still live.
    void TearDown() override { stopProviders(); }

    ~ProviderFixture() override
    {
        // A failed test shows what the provider logged.
        if (HasFailure())
            for (const auto& line : sandbox.log().messages())
                std::cerr << line << "\n";
        stopProviders();
        {
            std::lock_guard lock(clientsMutex);
            ipc_test::invalidateAll(*service, clients);
        }
        AgentNotifier::setConnectionSource(nullptr);
        SystemTunnelProvider::setXPCServiceForTesting(nullptr);
    }

    // Stops every provider's core client and lets its connect return, before anything the test made
    // goes; once.
    void stopProviders()
    {
        if (std::exchange(providersStopped, true))
            return;
        for (const auto& weak : providers)
            if (auto provider = weak.lock())
                provider->teardownSession();
        // Also the connects of providers already gone: the system lets a provider go once its stop
        // completed, and its connect may still be returning.
        for (const auto& queue : coreQueues)
            queue->sync([] {});
        // The connects' returns run (and drop their clients) while the crypto library is alive, not
        // from queues discarded at exit.
        drainMainQueue();
        drainMainQueue();
        // The queues' threads may end only as the process exits, after the crypto library's own
        // clean-up, which would then never free their per-thread state: free it now.
        sandbox.host().hostQueue()->sync([] { OPENSSL_thread_stop(); });
        platform::dispatch::mainQueue()->sync([] { OPENSSL_thread_stop(); });
        for (const auto& queue : coreQueues)
            queue->sync([] { OPENSSL_thread_stop(); });
    }

    // Follows `provider` (made by the host) to the end of the test.
    void track(const std::shared_ptr<SystemTunnelProvider>& provider)
    {
        if (!provider)
            return;
        providers.push_back(provider);
        coreQueues.push_back(provider->crvn_queue());
    }

    std::shared_ptr<platform::xpc::Connection> dial(std::uint32_t label)
    {
        platform::xpc::Connection::Options options;
        options.flags = platform::xpc::kConnectionPrivileged;
        options.testSessionLabel = label;
        auto connection = platform::xpc::Connection::create(kExtensionServiceName, options);
        std::lock_guard lock(clientsMutex);
        clients.push_back(connection);
        return connection;
    }

    // The service admits only peers of the console user, so the test's user is at the console while a
    // peer dials. As root it leaves the console afterwards: uid 0 at the console is the login window,
    // for which the service withholds the agent. Tests that need a console user set one after dialling
    // (a later dial puts this back).
    void consoleForDialling() { sandbox.consoleUser().set(::geteuid(), "tester"); }
    void consoleAfterDialling()
    {
        if (::geteuid() == 0)
            sandbox.consoleUser().clear();
    }

    // The agent (`agent` unless another is given) dials the extension and registers; the service then
    // uses it for the provider's requests. Callable on any thread.
    std::shared_ptr<platform::xpc::Connection> dialAgent(std::shared_ptr<ScriptedAgent> as = nullptr)
    {
        consoleForDialling();
        auto connection = dial(kAgentLabel);
        connection->setRemoteObjectInterface(platform::xpc::Interface::of<CRVNAgentLinkProtocol>());
        connection->setExportedInterface(platform::xpc::Interface::of<CRVNUserAgentXPC>());
        connection->setExportedObject<CRVNUserAgentXPC>(as ? as : agent);
        connection->resume();
        auto link = connection->remoteObjectProxyWithErrorHandler<CRVNAgentLinkProtocol>([](const fd::Error&) {});
        await<>([&](std::function<void()> reply) { link->registerUserAgentWithReply(reply); });
        EXPECT_TRUE(eventually([this] { return service->userAgentConnection() != nullptr; }));
        consoleAfterDialling();
        return connection;
    }

    // The application dials in and receives events in `app`; returns its command proxy.
    std::shared_ptr<CRVNCommandProtocol> dialApp()
    {
        consoleForDialling();
        auto connection = dial(kAppLabel);
        connection->setRemoteObjectInterface(commandInterface());
        connection->setExportedInterface(eventInterface());
        connection->setExportedObject<CRVNEventProtocol>(app);
        connection->resume();
        auto proxy = connection->remoteObjectProxyWithErrorHandler<CRVNCommandProtocol>([](const fd::Error&) {});
        // A first command makes the service wire the connection as the application's. It is one that
        // changes nothing (an acknowledgement for a profile no test uses): a pause would pause the
        // current provider's connect, when the application dials in while a tunnel is coming up.
        await<std::shared_ptr<CRVNCommandResult>>([&](std::function<void(std::shared_ptr<CRVNCommandResult>)> reply) {
            proxy->ackOptionsProcessedForProfile("(dialling)", false, reply);
        });
        EXPECT_TRUE(eventually([this] { return service->appConnection() != nullptr; }));
        consoleAfterDialling();
        return proxy;
    }

    // Starts the loopback server (UDP, TLS with the test PKI); returns a client profile for it.
    std::string startPeer(corvane::peer::PeerOptions options = {})
    {
        peer.emplace(options);
        return corvane::test::peer_client_profile(peer->start());
    }

    // A provider configuration with `profileId` (none when empty), the given extra top-level keys and
    // the preferences `prefs`. Captive-portal detection is off unless `prefs` turns it on: its probe
    // would leave the machine.
    static platform::ne::TunnelProviderProtocol configuration(const std::string& profileId, fd::Dictionary extra = {},
                                                              fd::Dictionary prefs = {})
    {
        fd::Dictionary config = std::move(extra);
        if (!profileId.empty())
            config.set("crvnProfileId", profileId);
        if (!prefs.contains("captivePortalDetection"))
            prefs.set("captivePortalDetection", false);
        config.set("appPrefs", prefs);
        return platform::ne::TunnelProviderProtocol{config};
    }

    // Starts a tunnel through the host; the provider's start is queued on the host's queue.
    std::shared_ptr<SystemTunnelProvider> start(platform::ne::TunnelProviderProtocol config,
                                                std::optional<fd::Dictionary> options = std::nullopt)
    {
        auto provider = std::dynamic_pointer_cast<SystemTunnelProvider>(sandbox.host().start(config, options));
        track(provider);
        return provider;
    }

    // The host's record of the provider's start completion, once it ran.
    std::optional<platform::testing::FakeHost::StartRecord> completion(const SystemTunnelProvider& provider)
    {
        for (const auto& record : sandbox.host().starts())
            if (record.provider == &provider)
                return record;
        return std::nullopt;
    }
    bool completes(const SystemTunnelProvider& provider)
    {
        return eventually([&] { return completion(provider).has_value(); });
    }
    // The host's records of the provider's cancels, in order.
    std::vector<platform::testing::FakeHost::CancelRecord> cancelsOf(const SystemTunnelProvider& provider)
    {
        std::vector<platform::testing::FakeHost::CancelRecord> found;
        for (const auto& record : sandbox.host().cancels())
            if (record.provider == &provider)
                found.push_back(record);
        return found;
    }
    bool cancelled(const SystemTunnelProvider& provider) { return !cancelsOf(provider).empty(); }
    // Runs `work` on the main queue and waits for it.
    void onMain(const std::function<void()>& work) { platform::dispatch::mainQueue()->sync(work); }
    // Waits until the main queue has run what is queued on it now.
    void drainMainQueue() { onMain([] {}); }

    platform::testing::Sandbox sandbox;
    std::shared_ptr<XPCService> service;
    std::shared_ptr<ScriptedAgent> agent = std::make_shared<ScriptedAgent>();
    std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
    std::optional<corvane::peer::TestPeer> peer;
    std::mutex clientsMutex;
    std::vector<std::shared_ptr<platform::xpc::Connection>> clients;
    std::vector<std::weak_ptr<SystemTunnelProvider>> providers;
    // Each provider's "corvane" queue, kept past the provider.
    std::vector<std::shared_ptr<platform::dispatch::Queue>> coreQueues;
    bool providersStopped = false;
};

}  // namespace provider_test
