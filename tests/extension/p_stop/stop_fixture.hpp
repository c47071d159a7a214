#pragma once
// What the stop, retirement and console-watch tests share: access to the provider's fields, and a
// fixture over the shared provider fixture that starts providers against the loopback server and
// waits for cancelled providers to finish stopping before the sandbox goes.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "extension/provider/core_vpn_client.hpp"
#include "extension/provider/session_coordinator.hpp"
#include "tests/support/provider_fixture.hpp"

struct PStopTag {};
template <typename Tag>
struct ProviderTestAccess;

// The fields these tests set up or look at.
template <>
struct ProviderTestAccess<PStopTag> {
    static bool torndown(SystemTunnelProvider& p)
    {
        std::lock_guard lock(p.objectLock_);
        return p._torndown;
    }
    // Main queue.
    static std::int64_t state(SystemTunnelProvider& p)
    {
        std::lock_guard lock(p.objectLock_);
        return p._currentState;
    }
    static void setState(SystemTunnelProvider& p, std::int64_t state)
    {
        std::lock_guard lock(p.objectLock_);
        p._currentState = state;
    }
    static bool holdsCancel(SystemTunnelProvider& p) { return p._cancelHeldForFatalDelivery; }
    static bool statsTimerRunning(SystemTunnelProvider& p)
    {
        std::lock_guard<std::recursive_mutex> lock(p.objectLock_);
        return p._statsTimer != nullptr;
    }
    static void setSelfCancelAfterFailure(SystemTunnelProvider& p) { p._selfCancelAfterFailure.store(true); }
};

namespace p_stop_test {

using namespace std::chrono_literals;
using Access = ProviderTestAccess<PStopTag>;
using platform::ne::ProviderStopReason;
using provider_test::bodyOptions;
using provider_test::eventually;
namespace fd = platform::foundation;

inline std::shared_ptr<CRVNEvent> fatalEvent(const std::string& code)
{
    return makeErrorEvent(code, "fatal " + code);
}

class ProviderStopTest : public provider_test::ProviderFixture {
protected:
    ~ProviderStopTest() override
    {
        // The host lets a stopped provider go as soon as its stop completed, while its connect may
        // still be winding down and calling the provider's adapter: every provider is kept here until
        // its connect has returned. A cancelled one is first stopped by the host on its own time.
        for (const auto& provider : held_) {
            if (!cancelsOf(*provider).empty()) {
                EXPECT_TRUE(eventually([&] {
                    const auto stops = sandbox.host().stops();
                    return std::any_of(stops.begin(), stops.end(),
                                       [&](const auto& r) { return r.provider == provider.get(); });
                }));
            }
            provider->teardownSession();
            EXPECT_TRUE(coreGone(*provider));
            provider->crvn_queue()->sync([] {});
        }
        held_.clear();
    }

    // The shared fixture's start, keeping the provider (see the destructor).
    std::shared_ptr<SystemTunnelProvider> start(platform::ne::TunnelProviderProtocol config,
                                                std::optional<fd::Dictionary> options = std::nullopt)
    {
        auto provider = ProviderFixture::start(std::move(config), std::move(options));
        held_.push_back(provider);
        return provider;
    }
    std::vector<std::shared_ptr<SystemTunnelProvider>> held_;

    // A provider whose core has connected to the loopback server.
    std::shared_ptr<SystemTunnelProvider> connected(const std::string& profileId = "", fd::Dictionary extra = {})
    {
        auto provider = start(configuration(profileId, std::move(extra)), bodyOptions(startPeer()));
        EXPECT_TRUE(completes(*provider));
        const auto record = completion(*provider);
        EXPECT_TRUE(record && !record->error) << (record && record->error ? record->error->description : "");
        return provider;
    }
    // A provider whose core keeps trying a server that is gone: it never connects.
    std::shared_ptr<SystemTunnelProvider> connecting()
    {
        const auto profile = startPeer();
        peer->stop();
        auto provider = start(configuration(""), bodyOptions(profile));
        EXPECT_TRUE(sandbox.log().waitFor("starting core client connect", 20s));
        return provider;
    }

    std::vector<std::shared_ptr<CRVNEvent>> eventsWithError(const std::string& code) const
    {
        std::vector<std::shared_ptr<CRVNEvent>> found;
        for (const auto& event : app->events())
            if (event->errorEvent && event->errorEvent->errorCode == code)
                found.push_back(event);
        return found;
    }
    bool sawInfo(const std::string& payload) const
    {
        for (const auto& event : app->events())
            if (event->infoEvent && event->infoEvent->payload == payload)
                return true;
        return false;
    }
    // With a holding application and a connected provider: acknowledges what the provider sent
    // before the test's own events (the state reports of its start, which end with Connected). They
    // come from the main queue and the core's thread alike, so an event still on its way would be
    // held and later taken for one of the test's own.
    void acknowledgeEarlierEvents()
    {
        EXPECT_TRUE(eventually([&] {
            const auto events = app->events();
            return std::any_of(events.begin(), events.end(), [](const auto& e) {
                return e->eventType == CRVNEventTypeState && e->connectionState == CRVNConnectionStateConnected;
            });
        }));
        drainMainQueue();
        earlierEvents_ = app->events().size();
        for (std::size_t i = 0; i < earlierEvents_; ++i)
            app->releaseOne();
    }
    std::size_t earlierEvents_ = 0;

    // The core has stopped: its connect returned and the client was let go.
    bool coreGone(SystemTunnelProvider& provider)
    {
        return eventually([&] { return provider.coreSnapshot() == nullptr; });
    }
};

}  // namespace p_stop_test
