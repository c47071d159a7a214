#pragma once
// The real tunnel: a TUN device per provider, its packet flow, and its settings carried out with `ip`.

#include <memory>

#include "platform/ne/ip_settings.hpp"
#include "platform/ne/tun_flow.hpp"
#include "platform/ne/tunnel.hpp"

namespace platform::ne {

class TunTunnel : public Tunnel {
public:
    // `offload`: the device's packets carry the offload header (TunDevice::offload).
    TunTunnel(std::string name, unsigned index, int fd, bool offload = false);

    PacketTunnelFlow& flow() override { return flow_; }
    std::string interfaceName() const override { return name_; }
    void apply(const std::optional<PacketTunnelNetworkSettings>& settings, Done done) override;
    void close() override;

private:
    const std::string name_;
    TunFlow flow_;
    IpSettings settings_;
    bool closed_ = false;
};

class TunTunnelFactory : public TunnelFactory {
public:
    std::shared_ptr<Tunnel> open(foundation::Error& error) override;
};

}  // namespace platform::ne
