#include "extension/provider/system_tunnel_adapter.hpp"

#include "extension/provider/system_tunnel_provider.hpp"
#include "platform/dispatch/queue.hpp"

SystemTunnelAdapter::SystemTunnelAdapter(std::weak_ptr<SystemTunnelProvider> provider) : provider_(std::move(provider))
{
}

SystemTunnelAdapter::~SystemTunnelAdapter() = default;

bool SystemTunnelAdapter::sendPacket(const std::uint8_t*, std::int32_t, std::int32_t) { return false; }
void SystemTunnelAdapter::startReceivingPackets(PacketHandler) {}
void SystemTunnelAdapter::stopReceivingPackets() {}
bool SystemTunnelAdapter::applyNetworkConfig(const TunConfigBuilder::PendingConfig&, const std::string&) { return true; }
void SystemTunnelAdapter::clearNetworkConfig(bool) {}

void SystemTunnelAdapter::onTunnelStarted()
{
    if (auto provider = provider_.lock()) {
        provider->executePendingStartCompletion();
    }
}

void SystemTunnelAdapter::onTunnelStopped()
{
    if (auto provider = provider_.lock()) {
        provider->executePendingStopCompletion();
    }
}

void SystemTunnelAdapter::beginReasserting() {}

void SystemTunnelAdapter::onEvent(const VpnEvent& event)
{
    auto provider = provider_.lock();
    if (!provider) {
        return;
    }
    platform::dispatch::mainQueue()->async([provider, event] {
        provider->handleVpnEventWithName(event.name, event.info, event.error, event.fatal);
    });
}

void SystemTunnelAdapter::onAppControlMessage(const std::string&, const std::string&) {}
std::string SystemTunnelAdapter::keychainSign(const std::string&, const std::string&, const std::string&,
                                              const std::string&, std::string& error)
{
    error = "keychain sign failed";
    return {};
}
bool SystemTunnelAdapter::dpcEpkiCert(std::string&, std::string&, std::string& error)
{
    error = "dpc epki cert: provider deallocated";
    return false;
}
std::string SystemTunnelAdapter::dpcEpkiSign(const std::string&, const std::string&, const std::string&,
                                             const std::string&, std::string& error)
{
    error = "dpc epki sign: provider deallocated";
    return {};
}
std::string SystemTunnelAdapter::tokenCert(const std::string&, std::string& error)
{
    error = "token cert failed";
    return {};
}
std::string SystemTunnelAdapter::tokenSign(const std::string&, const std::string&, const std::string&,
                                           const std::string&, std::string& error)
{
    error = "token sign failed";
    return {};
}
std::string SystemTunnelAdapter::keychainCert(const std::string&, std::string& error)
{
    error = "keychain cert failed";
    return {};
}
void SystemTunnelAdapter::runInAutoreleasePool(const std::function<void()>& work) { work(); }
