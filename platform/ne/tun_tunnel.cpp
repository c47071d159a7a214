#include "platform/ne/tun_tunnel.hpp"

#include "platform/ne/constants.hpp"
#include "platform/ne/tun_device.hpp"

namespace platform::ne {

TunTunnel::TunTunnel(std::unique_ptr<TunDevice> device)
    : name_(device->name()), settings_(IpTarget::forDevice(name_, device->index())), flow_(std::move(device))
{
}

void TunTunnel::apply(const std::optional<PacketTunnelNetworkSettings>& settings, Done done)
{
    if (closed_)
        return done(foundation::Error{kTunnelProviderErrorDomain, kTunnelProviderErrorNetworkSettingsCanceled,
                                      "the tunnel is closed"});
    done(settings_.apply(settings));
}

void TunTunnel::close()
{
    if (closed_)
        return;
    closed_ = true;
    // Routes through the device go with it, but the throw routes and the rules would stay.
    settings_.apply(std::nullopt);
    flow_.close();
}

std::shared_ptr<Tunnel> TunTunnelFactory::open(foundation::Error& error)
{
    auto device = TunDevice::open(error);
    if (!device)
        return nullptr;
    return std::make_shared<TunTunnel>(std::move(device));
}

}  // namespace platform::ne
