#pragma once
// Decides which tunnel provider of the process is the current one. The system may make a new provider
// while an older one still lives (a reconfiguration, a second start); the newest one to register wins:
// it becomes the delegate of the extension's XPC service (the application's commands reach it), only
// its events reach the application, and the one it replaced is asked to retire.
//
// Threads: registration and the current-provider question run synchronously on the serial queue
// "corvane.session-coordinator" and may be asked from any thread. A retirement only posts to the main
// queue, so registration never waits for the predecessor.

#include <memory>

#include "platform/dispatch/queue.hpp"

namespace platform::ne {
class PacketTunnelProvider;
}
class SystemTunnelProvider;

class CRVNSessionCoordinator {
public:
    // The process's coordinator, made on first use. At each registration it makes the provider the
    // delegate of the providers' XPC service (SystemTunnelProvider::xpcService()) and installs itself as
    // that service's current-provider check.
    static CRVNSessionCoordinator& shared();

    // A coordinator of its own that touches no XPC service (tests of the registration rules).
    CRVNSessionCoordinator() : CRVNSessionCoordinator(false) {}
    CRVNSessionCoordinator(const CRVNSessionCoordinator&) = delete;
    CRVNSessionCoordinator& operator=(const CRVNSessionCoordinator&) = delete;

    // Makes `provider` the current provider (null is ignored) and the XPC service's delegate, and asks
    // the provider it replaces, when that one still lives, to retire in favour of `provider`'s profile.
    void registerProvider(const std::shared_ptr<SystemTunnelProvider>& provider);
    // True when `provider` is the current provider, and for every provider before any registered.
    bool isCurrent(const platform::ne::PacketTunnelProvider* provider) const;

private:
    explicit CRVNSessionCoordinator(bool wiresService);

    const std::shared_ptr<platform::dispatch::Queue> queue_;
    // Whether registrations reach the XPC service (the process's coordinator only).
    const bool wiresService_;

    // On `queue_` only. The address is compared only while `current_` has not expired, so a new
    // object at the address of a released provider never counts as current.
    std::weak_ptr<SystemTunnelProvider> current_;
    const platform::ne::PacketTunnelProvider* currentAddress_ = nullptr;
    bool everRegistered_ = false;
};
