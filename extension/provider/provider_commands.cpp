// The application's commands.
// Interim bodies: every command answers "not connected".
#include "extension/provider/system_tunnel_provider.hpp"

namespace {
void notConnected(const XPCServiceDelegate::Reply& reply) { reply(CRVNCommandResult::failureWithMessage("not connected")); }
}  // namespace

void SystemTunnelProvider::connectWithCommand(XPCService&, std::shared_ptr<CRVNConnectCommand>, Reply reply) { notConnected(reply); }
void SystemTunnelProvider::disconnectWithReply(XPCService&, Reply reply) { notConnected(reply); }
void SystemTunnelProvider::reconnectWithCommand(XPCService&, std::shared_ptr<CRVNReconnectCommand>, Reply reply) { notConnected(reply); }
void SystemTunnelProvider::pauseWithReply(XPCService&, Reply reply) { notConnected(reply); }
void SystemTunnelProvider::resumeWithReply(XPCService&, Reply reply) { notConnected(reply); }
void SystemTunnelProvider::sendAppControl(XPCService&, std::shared_ptr<CRVNAppControlCommand>, Reply reply) { notConnected(reply); }
void SystemTunnelProvider::sendChallengeResponse(XPCService&, std::shared_ptr<CRVNChallengeResponseCommand>, Reply reply) { notConnected(reply); }
void SystemTunnelProvider::requestStateSnapshotWithReply(XPCService&, Reply reply) { notConnected(reply); }
void SystemTunnelProvider::provideCredentials(XPCService&, std::shared_ptr<CRVNProvideCredsCommand>, Reply reply) { notConnected(reply); }
void SystemTunnelProvider::dismissLastEventWithReply(XPCService&, Reply reply) { notConnected(reply); }
void SystemTunnelProvider::ackOptionsProcessedForProfile(XPCService&, std::string, bool, Reply reply) { notConnected(reply); }
