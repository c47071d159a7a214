#pragma once
// What the parking and command tests share: read access to the park fields, profiles that evaluate
// without a server, the application's command proxy as blocking calls, and a fixture that fails a test
// whose log shows any secret the test handed in.

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/ne/host.hpp"
#include "tests/support/provider_fixture.hpp"

template <typename Tag>
struct ProviderTestAccess;

struct ParksTag {};

template <>
struct ProviderTestAccess<ParksTag> {
    // The park is in place once its deadline is set and its timer armed, in the same locked section
    // that marks it pending: a clock moved before that would move the deadline with it.
    static bool endpointPending(const SystemTunnelProvider& p)
    {
        std::lock_guard lock(p.objectLock_);
        return p._credsEndpointPending.load() && p._credsEndpointWaitTimeoutSource != nullptr;
    }
    // The park is in place once it also listens for the unlock: a notice posted before that is not seen.
    static bool lockPending(SystemTunnelProvider& p)
    {
        std::lock_guard lock(p.objectLock_);
        return p._credsLockPending.load() && p._unlockNotifyToken != 0;
    }
    static bool awaitingCredentials(const SystemTunnelProvider& p) { return p._awaitingRetryCredentials.load(); }
    static bool awaitingTakeover(const SystemTunnelProvider& p) { return p._awaitingAppTakeover.load(); }
    static bool hasCore(const SystemTunnelProvider& p) { return p.coreSnapshot() != nullptr; }
    static std::string parkReason(SystemTunnelProvider& p)
    {
        std::lock_guard lock(p.objectLock_);
        return p._parkReason;
    }
    static bool hasLastEvent(SystemTunnelProvider& p)
    {
        bool has = false;
        platform::dispatch::mainQueue()->sync([&] { has = p._lastEvent != nullptr; });
        return has;
    }
    static void setLastEvent(SystemTunnelProvider& p, std::shared_ptr<CRVNEvent> event)
    {
        platform::dispatch::mainQueue()->sync([&] { p._lastEvent = std::move(event); });
    }
    static void setPendingOptions(SystemTunnelProvider& p, std::shared_ptr<CRVNEvent> event)
    {
        p._pendingOptions.set(std::move(event));
    }
    static bool hasPendingCredentialsRequest(const SystemTunnelProvider& p)
    {
        return p._pendingCredentialsRequest.get() != nullptr;
    }
    static bool hasPendingOptions(const SystemTunnelProvider& p) { return p._pendingOptions.get() != nullptr; }
    static std::string retryKeyPassword(SystemTunnelProvider& p)
    {
        std::lock_guard lock(p.objectLock_);
        const auto* text = p._retryCarryOptions ? p._retryCarryOptions->getString("crvn_private_key_password") : nullptr;
        return text ? *text : "";
    }
};

namespace p_parks {

using Access = ProviderTestAccess<ParksTag>;
using provider_test::bodyOptions;
using Result = std::shared_ptr<CRVNCommandResult>;
namespace fd = platform::foundation;

// A client profile for `port` (nothing listens there unless a test peer does) with `extra` lines.
inline std::string profileText(unsigned short port, const std::string& extra, const std::string& keyFile = "pki/client.key")
{
    return corvane::test::peer_client_profile(port, extra, keyFile);
}

// A profile that asks for a user name and password.
inline std::string passwordProfile(unsigned short port = 9)
{
    return profileText(port, "auth-user-pass\n");
}


inline bool succeeded(const Result& r)
{
    return r && r->success;
}
inline std::string failure(const Result& r)
{
    return r && !r->success && r->errorMessage ? *r->errorMessage : "";
}

class ParksFixture : public provider_test::ProviderFixture {
protected:
    ParksFixture()
    {
        platform::ne::startSystemExtensionMode<SystemTunnelProvider>();
        agentConsole();
    }

    // The service admits only the console user's peers and commands, and the test's peers run as the
    // test's user. As root that is uid 0, which the agent connection's console check reads as the login
    // window (the agent is withheld), so as root the console is cleared while the provider needs the
    // agent: nobody at the console lets the admitted agent serve.
    void peerConsole()
    {
        sandbox.consoleUser().set(::geteuid(), ::geteuid() == 0 ? "root" : "tester");
    }
    void agentConsole()
    {
        if (::geteuid() == 0)
            sandbox.consoleUser().clear();
        else
            peerConsole();
    }
    // The console is in transition: the agent connection is kept but withheld.
    void agentWithheld() { sandbox.consoleUser().set(0, "root"); }

    void connectAgent()
    {
        peerConsole();
        dialAgent();
        agentConsole();
    }
    void connectApp()
    {
        peerConsole();
        appProxy = dialApp();
        agentConsole();
    }

    // A command sent as the application sends it, answered through XPC.
    Result command(const std::function<void(CRVNCommandProtocol&, CRVNCommandProtocol::Reply)>& send)
    {
        if (!appProxy)
            connectApp();
        peerConsole();
        auto result = std::get<0>(provider_test::await<Result>([&](std::function<void(Result)> reply) { send(*appProxy, reply); }));
        agentConsole();
        return result;
    }
    Result provideCredentials(CRVNProvideCredsCommand creds)
    {
        auto c = std::make_shared<CRVNProvideCredsCommand>(std::move(creds));
        return command([&](CRVNCommandProtocol& app, auto reply) { app.provideCredentials(c, reply); });
    }

    // The credentials requests the application got, by reason.
    std::vector<std::int64_t> requestReasons() const
    {
        std::vector<std::int64_t> reasons;
        for (const auto& e : app->events())
            if (e->credentialsRequest)
                reasons.push_back(e->credentialsRequest->reason);
        return reasons;
    }
    // The error codes of the error events the application got.
    std::vector<std::string> errorCodes() const
    {
        std::vector<std::string> codes;
        for (const auto& e : app->events())
            if (e->errorEvent && e->errorEvent->errorCode)
                codes.push_back(*e->errorEvent->errorCode);
        return codes;
    }
    bool anyPark(const SystemTunnelProvider& p) { return p.isAwaitingExternalTakeover(); }

    // Each text a test handed in as a secret must not appear in any log line.
    void TearDown() override
    {
        ProviderFixture::TearDown();
        if (HasFailure())
            for (const auto& line : sandbox.log().messages())
                std::cerr << line << "\n";
        for (const auto& message : sandbox.log().messages())
            for (const auto& secret : secrets)
                EXPECT_EQ(message.find(secret), std::string::npos) << "secret in the log: " << message;
    }

    std::shared_ptr<CRVNCommandProtocol> appProxy;
    std::vector<std::string> secrets;
};

}  // namespace p_parks
