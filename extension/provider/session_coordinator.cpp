#include "extension/provider/session_coordinator.hpp"

#include "extension/ipc/xpc_service.hpp"
#include "extension/provider/provider_log.hpp"
#include "extension/provider/system_tunnel_provider.hpp"

CRVNSessionCoordinator& CRVNSessionCoordinator::shared()
{
    // Never destroyed: XPC threads may still ask it while the process exits.
    static CRVNSessionCoordinator* const instance = new CRVNSessionCoordinator(true);
    return *instance;
}

CRVNSessionCoordinator::CRVNSessionCoordinator(bool wiresService)
    : queue_(platform::dispatch::Queue::createSerial("corvane.session-coordinator")), wiresService_(wiresService)
{
}

void CRVNSessionCoordinator::registerProvider(const std::shared_ptr<SystemTunnelProvider>& provider)
{
    if (!provider)
        return;
    std::shared_ptr<SystemTunnelProvider> previous;
    queue_->sync([&] {
        previous = current_.lock();
        current_ = provider;
        currentAddress_ = provider.get();
        everRegistered_ = true;
        if (wiresService_) {
            const auto service = SystemTunnelProvider::xpcService();
            service->setDelegate(std::weak_ptr<XPCServiceDelegate>(provider));
            service->setCurrentProviderCheck(
                [this](const platform::ne::PacketTunnelProvider* candidate) { return isCurrent(candidate); });
        }
        providerLog().info("[COORD] register new=%{public}p prev=%{public}p", static_cast<const void*>(provider.get()),
                           static_cast<const void*>(previous.get()));
    });
    // Outside the queue: the retirement only posts to the main queue, and the predecessor may go here
    // when this was its last holder.
    if (previous && previous != provider)
        previous->retireSupersededByProfile(provider->currentProfileId());
}

bool CRVNSessionCoordinator::isCurrent(const platform::ne::PacketTunnelProvider* provider) const
{
    bool current = false;
    queue_->sync([&] { current = !everRegistered_ || (!current_.expired() && currentAddress_ == provider); });
    return current;
}
