#pragma once
// The real tunnel: a TUN device per provider, its packet flow, and its settings carried out with `ip`.
//
// The device is made when the tunnel is first used, as the system makes a provider's interface when
// the provider first sets its tunnel's settings: the first settings applied (or the flow asked for,
// should a provider read or write before that). A start that fails before (a profile that does not
// exist) leaves no device behind, and has no interface to show. A device that cannot be made fails
// those settings; the flow of such a tunnel, or of one closed before it had a device, never reads and
// writes nothing.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/ne/ip_settings.hpp"
#include "platform/ne/tun_flow.hpp"
#include "platform/ne/tunnel.hpp"

namespace platform::ne {

class TunTunnel : public Tunnel {
public:
    TunTunnel() = default;

    // Any thread.
    PacketTunnelFlow& flow() override;
    // Empty until the device exists.
    std::string interfaceName() const override;
    void apply(const std::optional<PacketTunnelNetworkSettings>& settings, Done done) override;
    // On "ne.settings", as the settings' own record is kept there; empty until the device exists.
    std::string ipv6LeftOut() const override;
    void close() override;

private:
    // Makes the device unless it exists or the tunnel has closed: the error when it cannot.
    std::optional<foundation::Error> openLocked();

    mutable std::mutex mutex_;
    std::string name_;
    std::optional<IpSettings> settings_;  // on "ne.settings" once made
    std::unique_ptr<TunFlow> flow_;
    bool closed_ = false;
};

class TunTunnelFactory : public TunnelFactory {
public:
    std::shared_ptr<Tunnel> open(foundation::Error& error) override;
};

}  // namespace platform::ne
