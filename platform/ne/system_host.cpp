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

std::optional<std::string> SystemHost::enterSystemExtensionMode(ProviderFactory factory)
{
    {
        std::lock_guard lock(controlMutex_);
        if (!control_) {
            auto control = openHostControl(weak_from_this());
            if (!control->isListening())
                return control->nameTaken() ? "another extension serves host control already (" + control->failure() + ")"
                                            : "cannot serve host control: " + control->failure();
            control_ = std::move(control);
        }
    }
    // A tunnel of an earlier run that was killed left its rules and throw routes behind; only the one
    // host that serves host control may take them for stale.
    removeStaleTunnelRouting();
    return Host::enterSystemExtensionMode(std::move(factory));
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
