#pragma once
// Which provider is current: the process has one coordinator; each provider registers in its `init`,
// and a registration retires the provider it replaces. The extension's XPC service delivers events to
// the application only from the current provider.
//
// Interim version (the stop and retirement work replaces it): it remembers the newest provider, makes
// it the XPC service's delegate and answers `isCurrent` for it.

#include <memory>
#include <mutex>

class SystemTunnelProvider;

class CRVNSessionCoordinator {
public:
    static CRVNSessionCoordinator& shared();

    // Null is ignored.
    void registerProvider(const std::shared_ptr<SystemTunnelProvider>& provider);
    // True before any registration; else whether `provider` is the newest registered one.
    bool isCurrent(const SystemTunnelProvider* provider);

private:
    std::mutex mutex_;
    std::weak_ptr<SystemTunnelProvider> current_;
    bool everRegistered_ = false;
};
