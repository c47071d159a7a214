#pragma once
// Internal to the host: what a provider shares with the host that made it.

#include <atomic>
#include <memory>

#include "platform/ne/packet_tunnel_provider.hpp"
#include "platform/ne/tunnel.hpp"

namespace platform::ne {

class Host;

namespace detail {

class ProviderSession {
public:
    ProviderSession(std::weak_ptr<Host> host_, TunnelProviderProtocol configuration_, std::shared_ptr<Tunnel> tunnel_)
        : host(std::move(host_)), configuration(std::move(configuration_)), tunnel(std::move(tunnel_))
    {
    }

    const std::weak_ptr<Host> host;
    const TunnelProviderProtocol configuration;
    const std::shared_ptr<Tunnel> tunnel;
    std::atomic<bool> reasserting{false};
};

// The session of the provider being made on this thread; the host sets it around the provider
// factory, and the provider's constructor takes it.
std::shared_ptr<ProviderSession>& constructingSession();

}  // namespace detail
}  // namespace platform::ne
