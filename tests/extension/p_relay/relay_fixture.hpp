#pragma once
// A provider whose start has ended (its profile text is missing, so it fails before any connect) and
// whose relay state is then put back to a fresh session's, with the agent dialled: the tests feed it
// core events on the main queue and read what the application and the agent got from that point on.

#include <gtest/gtest.h>

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "extension/ipc/messages.hpp"
#include "extension/provider/system_tunnel_provider.hpp"
#include "tests/extension/p_relay/relay_access.hpp"
#include "tests/support/provider_fixture.hpp"

namespace relay_test {

using Access = ProviderTestAccess<RelayTag>;

// One core event as the system interface hands it to the relay.
struct CoreEvent {
    CoreEvent(std::string n, std::string i = {}, bool e = false, bool f = false)
        : name(std::move(n)), info(std::move(i)), error(e), fatal(f)
    {
    }
    std::string name;
    std::string info;
    bool error;
    bool fatal;
};

// An event as one short line: "state 11", "error CODE", "info PROTOCOL|payload", "creds <reason>",
// "challenge", "stats".
inline std::string describe(const std::shared_ptr<CRVNEvent>& e)
{
    if (!e)
        return "nil";
    switch (e->eventType) {
    case CRVNEventTypeState:
        return "state " + std::to_string(e->connectionState);
    case CRVNEventTypeStats:
        return "stats";
    case CRVNEventTypeError:
        return "error " + e->errorEvent->errorCode.value_or("");
    case CRVNEventTypeChallenge:
        return "challenge";
    case CRVNEventTypeCredentialsRequest:
        return "creds " + std::to_string(e->credentialsRequest->reason);
    case CRVNEventTypeInfo:
        return "info " + e->infoEvent->protocol.value_or("") + "|" + e->infoEvent->payload.value_or("");
    default:
        return "?";
    }
}

class RelayFixture : public provider_test::ProviderFixture {
protected:
    static constexpr const char* kProfileId = "p1";

    RelayFixture()
    {
        dialAgent();
        provider = start(configuration(kProfileId));
        // The start fails for want of a profile text; once its stop has run, nothing else comes.
        EXPECT_TRUE(completes(*provider));
        EXPECT_TRUE(provider_test::eventually([&] {
            for (const auto& stop : sandbox.host().stops())
                if (stop.provider == provider.get())
                    return true;
            return false;
        }));
        sandbox.host().hostQueue()->sync([] {});
        onMain([&] { Access::reset(*provider); });
        markAgent();
    }

    void relay(const std::vector<CoreEvent>& events)
    {
        onMain([&] {
            for (const CoreEvent& e : events)
                provider->handleVpnEventWithName(e.name, e.info, e.error, e.fatal);
        });
    }

    // The application, dialled now; its connection's burst (state and statistics, then the cached
    // event from the main queue) is skipped.
    void connectApp()
    {
        const std::size_t before = app->events().size();
        dialApp();
        EXPECT_TRUE(app->waitForEvents(before + 2));
        drainMainQueue();
        markApp();
    }
    void markApp() { appMark = app->events().size(); }
    // Marks the agent's calls so far, once every call made so far has arrived: a call still on its way
    // would otherwise land after the mark, as if the provider had made it later (the flush's own
    // launch request falls before the mark).
    void markAgent()
    {
        flushAgent();
        agentMark = agent->calls().size();
    }

    // The application's events since the mark, once `count` of them have arrived.
    std::vector<std::string> appEvents(std::size_t count)
    {
        EXPECT_TRUE(app->waitForEvents(appMark + count));
        std::vector<std::string> out;
        const auto events = app->events();
        for (std::size_t i = appMark; i < events.size(); ++i)
            out.push_back(describe(events[i]));
        return out;
    }
    // Returns once every agent call the provider has made so far has arrived: the agent's connection
    // delivers in order, so the reply to a launch request sent last closes the list. Its reply, not a
    // count of launches: a launch the provider sent itself may still be on its way, and its arrival
    // would end the wait before the calls after it. False without an agent connection.
    bool flushAgent()
    {
        std::shared_ptr<platform::xpc::Connection> connection;
        onMain([&] { connection = service->consoleValidatedUserAgentConnection(); });
        EXPECT_TRUE(connection);
        if (!connection)
            return false;
        ipc_test::await<CRVNUserAgentXPC::Error>([&](std::function<void(CRVNUserAgentXPC::Error)> reply) {
            onMain([&] {
                connection->remoteObjectProxyWithErrorHandler<CRVNUserAgentXPC>([](const platform::foundation::Error&) {})
                    ->launchAppWithReply(reply);
            });
        });
        return true;
    }
    // The agent's calls since the mark, once every call made so far has arrived (the flush's launch
    // request is left out of the answer).
    std::vector<std::string> agentCalls()
    {
        if (!flushAgent())
            return {};
        auto calls = agent->calls();
        std::vector<std::string> out(calls.begin() + static_cast<std::ptrdiff_t>(agentMark), calls.end());
        for (auto it = out.rbegin(); it != out.rend(); ++it)
            if (*it == "launchApp") {
                out.erase(std::next(it).base());
                break;
            }
        return out;
    }
    // Waits until the agent has `count` calls since the mark beginning with `prefix`.
    bool agentGets(const std::string& prefix, std::size_t count = 1)
    {
        return provider_test::eventually([&] {
            std::size_t n = 0;
            const auto calls = agent->calls();
            for (std::size_t i = agentMark; i < calls.size(); ++i)
                n += calls[i].starts_with(prefix) ? 1 : 0;
            return n >= count;
        });
    }
    // The last service state the agent was given since the mark.
    std::optional<Json::Value> lastServiceState()
    {
        const auto calls = agent->calls();
        for (std::size_t i = calls.size(); i > agentMark; --i) {
            const std::string& call = calls[i - 1];
            if (!call.starts_with("persist "))
                continue;
            const std::string json = call.substr(8);
            Json::Value root;
            const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
            if (!reader->parse(json.data(), json.data() + json.size(), &root, nullptr))
                return std::nullopt;
            return root;
        }
        return std::nullopt;
    }

    std::shared_ptr<SystemTunnelProvider> provider;
    std::size_t appMark = 0;
    std::size_t agentMark = 0;
};

}  // namespace relay_test
