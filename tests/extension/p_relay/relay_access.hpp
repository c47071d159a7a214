#pragma once
// The relay's fields as the relay tests and the provider_events fuzz target read and reset them: a
// fresh session's relay state, the connection state, the cached event and the flags the relay sets.
// Main queue unless a method takes the object lock itself.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "extension/ipc/messages.hpp"
#include "extension/provider/system_tunnel_provider.hpp"

struct RelayTag {};

template <typename Tag>
struct ProviderTestAccess;

template <>
struct ProviderTestAccess<RelayTag> {
    // A fresh session's relay state (main queue).
    static void reset(SystemTunnelProvider& p)
    {
        {
            std::lock_guard<std::recursive_mutex> guard(p.objectLock_);
            p._currentState = CRVNConnectionStateConnecting;
            p._currentConnectionInfo = nullptr;
            p._currentStats = nullptr;
            p._parkReason.clear();
        }
        p._lastEvent = nullptr;
        p.stopStatsTimer();
        for (auto* flag : {&p._hasConnected, &p._credentialsRequestFired, &p._credsProvided, &p._awaitingRetryCredentials,
                           &p._awaitingAppTakeover, &p._disconnectAnnounced, &p._pendingDisconnectScripts})
            flag->store(false);
        p._pendingCredentialsRequest.set(nullptr);
        p._pendingChallenge.set(nullptr);
        p._pendingCrText.set(nullptr);
        p._pendingOptions.set(nullptr);
        p._stopOnNextCoreEvent = false;
    }
    static std::int64_t state(SystemTunnelProvider& p)
    {
        std::lock_guard<std::recursive_mutex> guard(p.objectLock_);
        return p._currentState;
    }
    static std::shared_ptr<CRVNEvent> lastEvent(SystemTunnelProvider& p) { return p._lastEvent; }
    static void setLastEvent(SystemTunnelProvider& p, std::shared_ptr<CRVNEvent> e) { p._lastEvent = std::move(e); }
    static bool awaitingCredentials(SystemTunnelProvider& p) { return p._awaitingRetryCredentials.load(); }
    static void setAwaitingCredentials(SystemTunnelProvider& p, bool v) { p._awaitingRetryCredentials.store(v); }
    static void setStopOnNextCoreEvent(SystemTunnelProvider& p) { p._stopOnNextCoreEvent = true; }
    static std::string parkReason(SystemTunnelProvider& p)
    {
        std::lock_guard<std::recursive_mutex> guard(p.objectLock_);
        return p._parkReason;
    }
    static bool statsTimerRunning(SystemTunnelProvider& p)
    {
        std::lock_guard<std::recursive_mutex> guard(p.objectLock_);
        return p._statsTimer != nullptr;
    }
    static void setPreviousBytes(SystemTunnelProvider& p, std::int64_t in, std::int64_t out)
    {
        p._prevBytesIn = in;
        p._prevBytesOut = out;
    }
};

