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

void SystemHost::shutDown(ProviderStopReason reason, dispatch::Time deadline, std::function<void()> done)
{
    std::shared_ptr<xpc::Listener> control;
    {
        std::lock_guard lock(controlMutex_);
        control = std::move(control_);
    }
    // Dropping the last reference invalidates the listener, which removes its socket.
    control.reset();
    Host::shutDown(reason, deadline, std::move(done));
}

}  // namespace platform::ne
