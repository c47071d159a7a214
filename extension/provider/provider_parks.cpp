// The four parks of a start that cannot go on yet.
// Interim bodies: entering a park logs and cancels the tunnel without an error.
#include "extension/provider/provider_log.hpp"
#include "extension/provider/system_tunnel_provider.hpp"

void SystemTunnelProvider::enterCredsEndpointWaitingForProfile(const std::string&, Completion)
{
    providerLog().log("[Creds/endpoint] park not available — cancelling");
    cancelTunnelOnce(std::nullopt);
}

void SystemTunnelProvider::userAgentEndpointReady() {}
SystemTunnelProvider::Completion SystemTunnelProvider::claimCredsEndpointPending() { return {}; }
void SystemTunnelProvider::resumeStartTunnelAfterEndpointWait() {}

void SystemTunnelProvider::enterCredsLockedReassertingForProfile(const std::string&, Completion)
{
    providerLog().log("[Creds/lock] park not available — cancelling");
    cancelTunnelOnce(std::nullopt);
}

SystemTunnelProvider::Completion SystemTunnelProvider::claimCredsLockPending() { return {}; }
void SystemTunnelProvider::retryCredsLoadAfterUnlock() {}
void SystemTunnelProvider::handleCredsLockedTimeout() {}

void SystemTunnelProvider::applyCredentialsPark(const PreconnectDecision&)
{
    setCore(nullptr);
    providerLog().log("[Creds] credentials park not available — cancelling");
    cancelTunnelOnce(std::nullopt);
}

void SystemTunnelProvider::parkAwaitingAppTakeover(std::int64_t, double)
{
    setCore(nullptr);
    providerLog().log("server-locked park not available — cancelling");
    cancelTunnelOnce(std::nullopt);
}

void SystemTunnelProvider::handleAppTakeoverTimeout() {}
bool SystemTunnelProvider::isAwaitingExternalTakeover() const { return false; }
void SystemTunnelProvider::tearDownCredsRetryState() {}
