#pragma once
// The real tunnel: a TUN device per provider, its packet flow, and its settings carried out with `ip`.

#include <memory>

#include "platform/ne/ip_settings.hpp"
#include "platform/ne/tun_flow.hpp"
#include "platform/ne/tunnel.hpp"

namespace platform::ne {

class TunTunnel : public Tunnel {
public:
    // Takes over the device; its flow speaks the device's framing.
    explicit TunTunnel(std::unique_ptr<TunDevice> device);

    PacketTunnelFlow& flow() override { return flow_; }
    std::string interfaceName() const override { return name_; }
    void apply(const std::optional<PacketTunnelNetworkSettings>& settings, Done done) override;
    std::string ipv6LeftOut() const override { return settings_.ipv6LeftOut(); }
    void close() override;

private:
    const std::string name_;
    IpSettings settings_;
    TunFlow flow_;
    bool closed_ = false;
};

class TunTunnelFactory : public TunnelFactory {
public:
    std::shared_ptr<Tunnel> open(foundation::Error& error) override;
};

}  // namespace platform::ne
