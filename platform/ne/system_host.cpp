#include "platform/ne/system_host.hpp"

#include "platform/ne/host_control.hpp"
#include "platform/ne/stale_routing.hpp"
#include "platform/ne/tun_tunnel.hpp"

namespace platform::ne {

std::shared_ptr<Host> SystemHost::make()
{
    return std::make_shared<SystemHost>();
}

SystemHost::SystemHost(std::shared_ptr<RoutingReader> reader) : Host(std::make_shared<TunTunnelFactory>(std::move(reader))) {}

std::optional<std::string> SystemHost::enterSystemExtensionMode(ProviderFactory factory)
{
    const auto taken = [](const std::string& where) { return "another extension serves host control already (" + where + ")"; };
    // Another extension's tunnels are not this one's to touch: it goes no further.
    if (const auto served = xpc::Listener::servedAt(kHostControlServiceName))
        return taken("a live listener answers at " + served->string());
    // A tunnel of an earlier run that was killed left its rules and throw routes behind: they go before
    // anyone is served.
    removeStaleTunnelRouting();
    // Declared before host control opens, so that its first start finds the provider class.
    Host::enterSystemExtensionMode(std::move(factory));
    std::lock_guard lock(controlMutex_);
    if (!control_) {
        auto control = openHostControl(weak_from_this());
        if (!control->isListening()) {
            setProviderFactory(nullptr);
            return control->nameTaken() ? taken(control->failure()) : "cannot serve host control: " + control->failure();
        }
        control_ = std::move(control);
    }
    return std::nullopt;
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
