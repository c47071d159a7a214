// The event relay, connection state, sticky cache and agent notices.
// Interim bodies: an error event reaches the application as an error event; nothing else happens.
#include "extension/provider/system_tunnel_provider.hpp"

void SystemTunnelProvider::handleVpnEventWithName(const std::string& name, const std::string& info, bool isError, bool)
{
    if (isError) {
        SystemTunnelProvider::xpcService()->sendEvent(stampEvent(makeErrorEvent(name, info)), this);
    }
}

bool SystemTunnelProvider::isAuthRedirectInfo(const CRVNInfoEvent&) { return false; }
bool SystemTunnelProvider::isStickyEvent(const std::shared_ptr<CRVNEvent>&) { return false; }
void SystemTunnelProvider::cacheIfSignificant(std::shared_ptr<CRVNEvent>) {}

std::string SystemTunnelProvider::connectionStateString(std::int64_t state)
{
    if (state == CRVNConnectionStateConnected) {
        return "Connected";
    }
    return state >= 0 && state < CRVNConnectionStateDisconnected ? "Connecting" : "Disconnected";
}

void SystemTunnelProvider::recordServiceState() {}
void SystemTunnelProvider::recordDeliberateDisconnect() {}
void SystemTunnelProvider::pushCurrentStateAndStatsTo(XPCService&) {}
void SystemTunnelProvider::xpcServiceDidConnectApp(XPCService&) {}
void SystemTunnelProvider::deliverChallengeEvent(std::shared_ptr<CRVNChallengeEvent>) {}
void SystemTunnelProvider::fireCredentialsRequired(std::int64_t) {}
void SystemTunnelProvider::launchApp() {}
void SystemTunnelProvider::notifyAgentOfConnected(const std::string&) {}
void SystemTunnelProvider::notifyAgentOfConnectionEnded() {}
void SystemTunnelProvider::notifyAgentOfDisconnected() {}
void SystemTunnelProvider::notifyAgentOfConnectionFailure(const std::string&, const std::string&) {}

bool SystemTunnelProvider::isNetworkExtensionFatalStopReason(std::int64_t reason)
{
    return reason == 2 || reason == 5 || reason == 11;
}
