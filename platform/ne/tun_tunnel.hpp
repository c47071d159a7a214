#pragma once
// The real tunnel: a TUN device per provider, its packet flow, and its settings carried out with `ip`.
//
// The device is made when the tunnel is first used, as the system makes a provider's interface when
// the provider first sets its tunnel's settings: the first settings applied (or the flow asked for,
// should a provider read or write before that). A start that fails before (a profile that does not
// exist) leaves no device behind, and has no interface to show. A device that cannot be made fails
// those settings; the flow of such a tunnel, or of one closed before it had a device, never reads and
// writes nothing.
//
// The device is watched from its making to the tunnel's close: what the kernel takes from it behind
// the host's back (the device itself, its link, its addresses, its routes and rules) is told to the
// host, which inspects and mends it.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/ne/ip_settings.hpp"
#include "platform/ne/tun_device_watch.hpp"
#include "platform/ne/tun_flow.hpp"
#include "platform/ne/tunnel.hpp"

namespace platform::ne {

class TunTunnel : public Tunnel {
public:
    // Reads what the kernel holds with `reader` (the kernel's own unless a test gives another).
    explicit TunTunnel(std::shared_ptr<RoutingReader> reader = nullptr) : reader_(std::move(reader)) {}

    // Any thread.
    PacketTunnelFlow& flow() override;
    // Empty until the device exists.
    std::string interfaceName() const override;
    void apply(const std::optional<PacketTunnelNetworkSettings>& settings, Done done) override;
    // On "ne.settings", as the settings' own record is kept there; empty until the device exists.
    std::string ipv6LeftOut() const override;
    void close() override;
    // Netlink events of the device and its tables (tun_device_watch.hpp) and a failed read of the flow
    // call `changed`.
    void watch(std::function<void()> changed) override;
    // Gone: the device with its interface index no longer exists, or a read of its packets failed.
    // Unreadable: it exists, but what it holds could not be read back. Else what its settings
    // (IpSettings::inspect) lack.
    DeviceInspection inspect() override;
    // Where IPv6 was disabled on the device, the settings in force are applied again with IPv4 alone
    // (ipv6LeftOut() then says so), as on a device whose MTU is below IPv6's least; what else went is
    // put back.
    MendOutcome mend() override;

private:
    // What the flow's and the watch's callbacks reach, which may still run while the tunnel closes.
    struct Watchers {
        std::mutex mutex;
        std::function<void()> changed;
        std::optional<foundation::Error> readFailure;
        void notify();
    };

    // Makes the device unless it exists or the tunnel has closed: the error when it cannot.
    std::optional<foundation::Error> openLocked();

    const std::shared_ptr<RoutingReader> reader_;
    mutable std::mutex mutex_;
    std::string name_;
    unsigned index_ = 0;
    std::optional<IpSettings> settings_;  // on "ne.settings" once made
    // On "ne.settings": the settings in force, as the provider gave them.
    std::optional<PacketTunnelNetworkSettings> inForce_;
    std::unique_ptr<TunFlow> flow_;
    std::shared_ptr<TunDeviceWatch> watch_;
    const std::shared_ptr<Watchers> watchers_ = std::make_shared<Watchers>();
    bool closed_ = false;
};

class TunTunnelFactory : public TunnelFactory {
public:
    // Its tunnels read the kernel with `reader` (the kernel's own unless a test gives another).
    explicit TunTunnelFactory(std::shared_ptr<RoutingReader> reader = nullptr) : reader_(std::move(reader)) {}
    std::shared_ptr<Tunnel> open(foundation::Error& error) override;

private:
    const std::shared_ptr<RoutingReader> reader_;
};

}  // namespace platform::ne
