/*
 * Keeps a weak reference to the newest registered provider and gives the XPC service a callback
 * that asks whether a given provider is still that one.
 */
#include "extension/provider/session_coordinator.hpp"

#include "extension/ipc/xpc_service.hpp"
#include "extension/provider/system_tunnel_provider.hpp"

CRVNSessionCoordinator& CRVNSessionCoordinator::shared()
{
    static CRVNSessionCoordinator coordinator;
    return coordinator;
}

void CRVNSessionCoordinator::registerProvider(const std::shared_ptr<SystemTunnelProvider>& provider)
{
    if (!provider) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        current_ = provider;
        everRegistered_ = true;
    }
    // Done after the lock is released, because the installed check takes the same non-recursive
    // mutex.
    auto service = SystemTunnelProvider::xpcService();
    service->setDelegate(provider);
    service->setCurrentProviderCheck([this](const platform::ne::PacketTunnelProvider* candidate) {
        return isCurrent(dynamic_cast<const SystemTunnelProvider*>(candidate));
    });
}

bool CRVNSessionCoordinator::isCurrent(const SystemTunnelProvider* provider)
{
    std::lock_guard lock(mutex_);
    // An expired provider locks to null, so the flag is what tells "gone" from "none registered
    // yet".
    return !everRegistered_ || current_.lock().get() == provider;
}
