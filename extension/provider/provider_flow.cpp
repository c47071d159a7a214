// Network settings, the packet flow, sleep and wake, and the device-posture router's delegate.
// Interim bodies: settings count as applied, packets go nowhere.
#include "extension/provider/power_event_coordinator.hpp"
#include "extension/provider/system_tunnel_provider.hpp"

using platform::foundation::Data;
using platform::foundation::Error;

std::optional<Error> SystemTunnelProvider::applyNetworkSettingsSync(std::optional<platform::ne::PacketTunnelNetworkSettings>)
{
    return std::nullopt;
}

void SystemTunnelProvider::clearNetworkSettingsTransient(bool) {}
void SystemTunnelProvider::beginReasserting() {}
void SystemTunnelProvider::startReceivingPacketsWithHandler(PacketBatchHandler) {}
void SystemTunnelProvider::readPacketsRepeatedlyWithHandler(PacketBatchHandler) {}
bool SystemTunnelProvider::tun_send(const Data&, std::uint32_t) { return false; }

void SystemTunnelProvider::sleepWithCompletionHandler(std::function<void()> completionHandler) { completionHandler(); }
void SystemTunnelProvider::wake() {}

void SystemTunnelProvider::handleAppMessage(Data, std::function<void(std::optional<Data>)> completionHandler)
{
    if (completionHandler) {
        completionHandler(std::nullopt);
    }
}

std::shared_ptr<DpcRouter> SystemTunnelProvider::dpcRouter()
{
    std::lock_guard lock(objectLock_);
    if (!_dpcRouter) {
        _dpcRouter = DpcRouter::initWithDelegate(weakSelf());
    }
    return _dpcRouter;
}

void SystemTunnelProvider::sendAppControlProtocol(DpcRouter&, const std::string&, const std::string&) {}
void SystemTunnelProvider::dpcRouterStartEpkiCertCheck(DpcRouter&) {}

bool SystemTunnelProvider::read_loop_started() const
{
    std::lock_guard lock(objectLock_);
    return _read_loop_started;
}
