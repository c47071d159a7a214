#include "platform/ne/tun_tunnel.hpp"

#include "platform/ne/constants.hpp"
#include "platform/ne/tun_device.hpp"

namespace platform::ne {

namespace {

// The flow of a tunnel without a device: reads never complete, writes take nothing.
class NoDeviceFlow final : public PacketTunnelFlow {
public:
    void readPacketsWithCompletionHandler(ReadHandler) override {}
    WriteCount writePacketsCounting(std::span<const foundation::Data>, std::span<const std::int32_t>) override { return {}; }
};

}  // namespace

std::optional<foundation::Error> TunTunnel::openLocked()
{
    if (flow_)
        return std::nullopt;
    if (closed_)
        return foundation::Error{kTunnelProviderErrorDomain, kTunnelProviderErrorNetworkSettingsCanceled, "the tunnel is closed"};
    foundation::Error error;
    auto device = TunDevice::open(error);
    if (!device)
        return error;
    name_ = device->name();
    settings_.emplace(IpTarget::forDevice(name_, device->index()));
    flow_ = std::make_unique<TunFlow>(std::move(device));
    return std::nullopt;
}

PacketTunnelFlow& TunTunnel::flow()
{
    static NoDeviceFlow none;
    std::lock_guard lock(mutex_);
    return openLocked() ? static_cast<PacketTunnelFlow&>(none) : *flow_;
}

std::string TunTunnel::interfaceName() const
{
    std::lock_guard lock(mutex_);
    return name_;
}

void TunTunnel::apply(const std::optional<PacketTunnelNetworkSettings>& settings, Done done)
{
    std::optional<foundation::Error> error;
    bool none = false;
    {
        std::lock_guard lock(mutex_);
        // No device and nothing to set: nothing to make.
        none = !closed_ && !settings && !flow_;
        if (!none)
            error = openLocked();
    }
    // Settings are applied on "ne.settings" only, which alone uses `settings_` once it is made.
    done(none || error ? error : settings_->apply(settings));
}

std::string TunTunnel::ipv6LeftOut() const
{
    std::lock_guard lock(mutex_);
    return settings_ ? settings_->ipv6LeftOut() : std::string();
}

void TunTunnel::close()
{
    TunFlow* flow = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            return;
        closed_ = true;
        flow = flow_.get();
    }
    if (!flow)
        return;
    // Routes through the device go with it, but the throw routes and the rules would stay.
    settings_->apply(std::nullopt);
    flow->close();
}

std::shared_ptr<Tunnel> TunTunnelFactory::open(foundation::Error&)
{
    return std::make_shared<TunTunnel>();
}

}  // namespace platform::ne
