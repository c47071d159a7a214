// Stop, cancel, the held cancel, retirement and the console-user watch of the provider.
// Interim bodies: a stop tears down and completes, a cancel is sent once, the rest does nothing.
#include <sys/types.h>

#include "extension/provider/core_vpn_client.hpp"
#include "extension/provider/power_event_coordinator.hpp"
#include "extension/provider/provider_log.hpp"
#include "extension/provider/system_tunnel_provider.hpp"

using platform::foundation::Error;

void SystemTunnelProvider::stopTunnelWithReason(platform::ne::ProviderStopReason, StopCompletion completionHandler)
{
    if (coreSnapshot()) {
        _pending_stop_completion.set(std::move(completionHandler));
        teardownSession();
        return;
    }
    teardownSession();
    completionHandler();
}

void SystemTunnelProvider::executePendingStopCompletion()
{
    if (auto completion = _pending_stop_completion.exchange(nullptr)) {
        providerLog().log("executing pending stop completion");
        completion();
    }
}

void SystemTunnelProvider::teardownSession()
{
    {
        std::lock_guard lock(objectLock_);
        if (_torndown) {
            return;
        }
        _torndown = true;
    }
    if (auto power = _power.exchange(nullptr)) {
        power->stop();
    }
    tearDownCredsRetryState();
    _awaitingRetryCredentials.store(false);
    _credSession.wipe();
    _dcCache.clear();
    clearRetryCarryOptions();
    stopCoreSnapshot();
}

void SystemTunnelProvider::stopCoreSnapshot()
{
    if (auto client = coreSnapshot()) {
        client->requestStop();
    }
}

void SystemTunnelProvider::cancelTunnelOnce(std::optional<Error> error)
{
    {
        std::lock_guard lock(objectLock_);
        if (_cancelIssued) {
            providerLog().log("cancel already issued — dropping redundant cancel (self=%{public}p)",
                              static_cast<const void*>(this));
            return;
        }
        _cancelIssued = true;
    }
    cancelTunnelWithError(std::move(error));
}

bool SystemTunnelProvider::cancelIssued() const
{
    std::lock_guard lock(objectLock_);
    return _cancelIssued;
}

void SystemTunnelProvider::sendFatalPathEvent(std::shared_ptr<CRVNEvent> event)
{
    SystemTunnelProvider::xpcService()->sendEvent(std::move(event), this);
}

void SystemTunnelProvider::onFatalPathEventSettled(bool) {}

void SystemTunnelProvider::cancelTunnelAfterFatalDelivery(std::optional<Error> error)
{
    cancelTunnelOnce(std::move(error));
}

void SystemTunnelProvider::releaseHeldCancel(const char*) {}
void SystemTunnelProvider::settleHeldCancelSupersededBy(const std::string&) {}
void SystemTunnelProvider::retireSupersededByProfile(std::string) {}
void SystemTunnelProvider::startConsoleWatch() {}
void SystemTunnelProvider::stopConsoleWatch() {}
void SystemTunnelProvider::handleConsoleUserFUSChange() {}

bool consoleUserUidString(std::string& uid)
{
    uid_t consoleUid = 0;
    auto name = platform::sysconfig::SCDynamicStoreCopyConsoleUser(nullptr, &consoleUid, nullptr);
    if (!name) {
        return false;
    }
    platform::foundation::CFRelease(name);
    if (consoleUid == 0 || consoleUid == kNoUser) {
        return false;
    }
    uid = std::to_string(consoleUid);
    return true;
}
