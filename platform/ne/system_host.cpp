#include "platform/ne/system_host.hpp"

#include "platform/ne/tun_tunnel.hpp"

namespace platform::ne {

std::shared_ptr<Host> SystemHost::make()
{
    return std::make_shared<SystemHost>();
}

SystemHost::SystemHost() : Host(std::make_shared<TunTunnelFactory>()) {}

void SystemHost::enterSystemExtensionMode(ProviderFactory factory)
{
    Host::enterSystemExtensionMode(std::move(factory));
}

}  // namespace platform::ne
