#include "platform/ne/system_host.hpp"

#include "platform/ne/host_control.hpp"
#include "platform/ne/stale_routing.hpp"
#include "platform/ne/tun_tunnel.hpp"

namespace platform::ne {

std::shared_ptr<Host> SystemHost::make()
{
    return std::make_shared<SystemHost>();
}

SystemHost::SystemHost() : Host(std::make_shared<TunTunnelFactory>()) {}

void SystemHost::enterSystemExtensionMode(ProviderFactory factory)
{
    // A tunnel of an earlier run that was killed left its rules and throw routes behind.
    removeStaleTunnelRouting();
    Host::enterSystemExtensionMode(std::move(factory));
    std::lock_guard lock(controlMutex_);
    if (!control_)
        control_ = openHostControl(weak_from_this());
}

}  // namespace platform::ne
