#pragma once
// The host of a real extension: tunnels are TUN devices, entering system-extension mode clears what a
// killed extension left and then opens host control (a host whose control another process serves
// already goes no further, so a second extension leaves the first one's tunnels alone), and shutting
// down closes it (its socket goes) before the providers are stopped.

#include <memory>

#include "platform/ne/host.hpp"
#include "platform/ne/ip_settings.hpp"
#include "platform/xpc/listener.hpp"

namespace platform::ne {

class SystemHost : public Host {
public:
    static std::shared_ptr<Host> make();
    // Its tunnels read the kernel with `reader` (the kernel's own unless a test gives another).
    explicit SystemHost(std::shared_ptr<RoutingReader> reader = nullptr);

    std::optional<std::string> enterSystemExtensionMode(ProviderFactory factory) override;
    void shutDown(ProviderStopReason reason, dispatch::Time deadline, std::function<void()> done) override;

private:
    std::mutex controlMutex_;
    std::shared_ptr<xpc::Listener> control_;
};

}  // namespace platform::ne
