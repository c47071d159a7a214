#pragma once
// The host of a real extension: tunnels are TUN devices, and entering system-extension mode opens host
// control.

#include <memory>

#include "platform/ne/host.hpp"
#include "platform/xpc/listener.hpp"

namespace platform::ne {

class SystemHost : public Host {
public:
    static std::shared_ptr<Host> make();
    SystemHost();

    void enterSystemExtensionMode(ProviderFactory factory) override;

private:
    std::mutex controlMutex_;
    std::shared_ptr<xpc::Listener> control_;
};

}  // namespace platform::ne
