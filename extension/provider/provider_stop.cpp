// Stop, cancel, the held cancel, retirement and the console-user watch of the provider.
//
// How a session ends: the system's stop (or a retirement, a disconnect command) tears the session down
// once, which stops the core; the stop's completion waits until the core reports that it stopped. A
// cancel asks the system to stop the tunnel and is sent once. A cancel that follows fatal events waits
// briefly until the application has acknowledged them, so that the user sees why the tunnel ended.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "extension/provider/captive_portal_detector.hpp"
#include "extension/provider/core_vpn_client.hpp"
#include "extension/provider/power_event_coordinator.hpp"
#include "extension/provider/provider_log.hpp"
#include "extension/provider/session_coordinator.hpp"
#include "extension/provider/system_tunnel_provider.hpp"
#include "extension/tun/tunnel_log.hpp"
#include "platform/dispatch/queue.hpp"
#include "platform/dispatch/timer.hpp"
#include "platform/foundation/core_foundation.hpp"

namespace {

using platform::foundation::Error;
namespace dispatch = platform::dispatch;
namespace fd = platform::foundation;
namespace sc = platform::sysconfig;

// How long a cancel waits for the application to acknowledge fatal events.
constexpr double kFatalDeliveryGraceSeconds = 0.5;
// How long a retired, connected provider waits for the system's own stop before it tears down.
constexpr auto kRetireFallback = std::chrono::seconds(5);

const void* address(const void* p) { return p; }

bool isUserLikeStopReason(std::int64_t reason) { return reason == 1 || reason == 9 || reason == 10; }

void onMain(std::function<void()> work) { dispatch::mainQueue()->async(std::move(work)); }

// The console watch's context: the store owns this holder (deleted by the context's release), and the
// holder only refers to the provider weakly, so a change delivered while the provider is being released
// finds nobody instead of a dangling pointer.
using WatchTarget = std::weak_ptr<SystemTunnelProvider>;

void releaseWatchTarget(const void* info) { delete static_cast<const WatchTarget*>(info); }

void consoleUserChanged(sc::SCDynamicStoreRef, fd::CFArrayRef, void* info)
{
    if (auto provider = static_cast<const WatchTarget*>(info)->lock())
        provider->handleConsoleUserFUSChange();
}

}  // namespace

// ---- Stop ----

void SystemTunnelProvider::stopTunnelWithReason(platform::ne::ProviderStopReason stopReason,
                                                StopCompletion completionHandler)
{
    const auto reason = static_cast<std::int64_t>(stopReason);
    _awaitingRetryCredentials.store(false);
    _awaitingAppTakeover.store(false);
    providerLog().info("stop tunnel requested (self=%{public}p reason=%ld)", address(this), reason);
    notifyAgentOfConnectionEnded();

    const bool selfCancel = _selfCancelAfterFailure.load();
    if (reason == 1) {
        if (selfCancel) {
            providerLog().log("[Event] suppressing IMMEDIATE_DISCONNECT — self-cancel after surfaced fatal");
        } else {
            auto info = std::make_shared<CRVNInfoEvent>();
            info->payload = "IMMEDIATE_DISCONNECT";
            auto service = xpcService();
            service->sendEvent(stampEvent(CRVNEvent::eventWithInfoEvent(std::move(info))), this);
            setPendingDisconnectScripts(!service->appProxy() && sessionHasDisconnectScripts());
        }
    }

    const bool userStop = isUserLikeStopReason(reason) && !selfCancel;
    onMain([self = sharedSelf(), reason, userStop] {
        if (isNetworkExtensionFatalStopReason(reason)) {
            if (isStickyEvent(self->_lastEvent))
                return;
            auto event = self->stampEvent(makeErrorEvent("NETWORK_EXTENSION_DISABLED",
                                                         "NEProviderStopReason=" + std::to_string(reason)));
            xpcService()->sendEvent(event, self.get());
            self->cacheIfSignificant(event);
            self->recordServiceState();
        } else if (userStop) {
            self->notifyAgentOfDisconnected();
            self->recordDeliberateDisconnect();
            if (self->pendingDisconnectScripts()) {
                providerLog().log("[Event] headless user-initiated stop + onDisconnect scripts — launching app");
                self->launchApp();
            }
        } else if (!isStickyEvent(self->_lastEvent)) {
            {
                std::lock_guard lock(self->objectLock_);
                self->_currentState = CRVNConnectionStateDisconnected;
            }
            self->recordServiceState();
        }
    });

    bool torndownBefore = false;
    {
        std::lock_guard lock(objectLock_);
        torndownBefore = _torndown;
    }
    if (coreSnapshot()) {
        // Completed by executePendingStopCompletion once the core has stopped (or its connect returned).
        _pending_stop_completion.set(std::move(completionHandler));
        teardownSession();
        // A teardown that ran before (a disconnect command, a retirement) may have met no client or
        // one that has since been replaced: stop the living one now.
        if (torndownBefore)
            stopCoreSnapshot();
        // The connect may have returned between the snapshot and the storing, its return then finding
        // no completion to run: complete here, once, when the client is already gone.
        if (!coreSnapshot())
            executePendingStopCompletion();
        return;
    }
    teardownSession();
    providerLog().log("executing stop completion (core already gone, self=%{public}p)", address(this));
    if (completionHandler)
        completionHandler();
}

void SystemTunnelProvider::executePendingStopCompletion()
{
    // Taken out in one step: the core's stop report and the connect return may both come.
    if (auto completion = _pending_stop_completion.exchange(nullptr)) {
        providerLog().log("executing pending stop completion");
        completion();
    }
}

void SystemTunnelProvider::teardownSession()
{
    std::unique_ptr<dispatch::Timer> fallback;
    {
        std::lock_guard lock(objectLock_);
        if (_torndown)
            return;
        _torndown = true;
        fallback = std::move(_retireFallbackTimer);
    }
    fallback.reset();  // cancels it, outside the lock

    if (auto power = _power.exchange(nullptr))
        power->stop();
    stopConsoleWatch();
    if (_captiveDetector)
        _captiveDetector->stop();
    tearDownCredsRetryState();
    _awaitingRetryCredentials.store(false);
    stopStatsTimer();
    _credSession.wipe();
    _dcCache.clear();
    clearRetryCarryOptions();
    stopCoreSnapshot();
}

void SystemTunnelProvider::stopCoreSnapshot()
{
    auto client = coreSnapshot();
    if (!client)
        return;
    providerLog().log("stopping core (snapshot, self=%{public}p)", address(this));
    dumpDisconnectStats(*client);
    // Also ends a connect that has not set itself up yet.
    client->requestStop();
}

// ---- Cancel ----

void SystemTunnelProvider::cancelTunnelOnce(std::optional<Error> error)
{
    {
        std::lock_guard lock(objectLock_);
        if (_cancelIssued) {
            providerLog().log("cancel already issued — dropping redundant cancel (self=%{public}p)", address(this));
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

// ---- The held cancel (main queue) ----

void SystemTunnelProvider::sendFatalPathEvent(std::shared_ptr<CRVNEvent> event)
{
    if (_fatalSendsInFlight == 0) {
        _fatalSendsTotal = 0;
        _fatalSendsDropped = 0;
    }
    ++_fatalSendsInFlight;
    ++_fatalSendsTotal;
    xpcService()->sendEvent(std::move(event), this, [weak = weakSelf()](bool delivered) {
        if (auto self = weak.lock())
            self->onFatalPathEventSettled(delivered);
    });
}

void SystemTunnelProvider::onFatalPathEventSettled(bool delivered)
{
    if (!delivered)
        ++_fatalSendsDropped;
    if (_fatalSendsInFlight > 0) {
        const bool more = _fatalSendsInFlight > 1;
        --_fatalSendsInFlight;
        if (more)
            return;
    }
    if (!_cancelHeldForFatalDelivery)
        return;
    providerLog().log("[Event] fatal path settled — %ld event(s), %ld undeliverable", _fatalSendsTotal,
                      _fatalSendsDropped);
    releaseHeldCancel("fatal path settled");
}

void SystemTunnelProvider::cancelTunnelAfterFatalDelivery(std::optional<Error> error)
{
    if (_cancelHeldForFatalDelivery) {
        if (!_heldCancelError)
            _heldCancelError = std::move(error);
        return;
    }
    if (_fatalSendsInFlight == 0) {
        cancelTunnelOnce(std::move(error));
        return;
    }
    _cancelHeldForFatalDelivery = true;
    _heldCancelError = std::move(error);
    providerLog().log("[Event] holding cancel for %ld unacked fatal event(s) (grace %.1fs)", _fatalSendsInFlight,
                      kFatalDeliveryGraceSeconds);
    // Kept so that a release drops it: a stale grace must not cut short a later hold.
    heldCancelGrace_ = dispatch::after(dispatch::seconds(kFatalDeliveryGraceSeconds), dispatch::mainQueue(),
                                       [weak = weakSelf()] {
                                           if (auto self = weak.lock())
                                               self->releaseHeldCancel("delivery grace elapsed");
                                       });
}

std::optional<Error> SystemTunnelProvider::takeHeldCancel()
{
    _cancelHeldForFatalDelivery = false;
    _fatalSendsInFlight = 0;
    if (auto grace = std::exchange(heldCancelGrace_, nullptr))
        grace->cancel();
    return std::exchange(_heldCancelError, std::nullopt);
}

void SystemTunnelProvider::releaseHeldCancel(const char* reason)
{
    if (!_cancelHeldForFatalDelivery)
        return;
    auto error = takeHeldCancel();
    if (!CRVNSessionCoordinator::shared().isCurrent(this)) {
        providerLog().log("[Event] held cancel dropped (%{public}s) — superseded (self=%{public}p)", reason,
                          address(this));
        return;
    }
    bool torndown = false;
    {
        std::lock_guard lock(objectLock_);
        torndown = _torndown;
    }
    if (torndown) {
        providerLog().log("[Event] held cancel dropped (%{public}s) — session already stopped (self=%{public}p)",
                          reason, address(this));
        return;
    }
    providerLog().log("[Event] cancelling tunnel (%{public}s, self=%{public}p)", reason, address(this));
    cancelTunnelOnce(std::move(error));
}

void SystemTunnelProvider::settleHeldCancelSupersededBy(const std::string& successorProfileId)
{
    if (!_cancelHeldForFatalDelivery)
        return;
    auto error = takeHeldCancel();
    if (!error)
        error = makeProviderError(kProviderErrorSuperseded, kSupersededText);
    const auto completion = claimPendingStartCompletion();
    if (completion)
        completion(error);
    const bool shared = !successorProfileId.empty() && successorProfileId == currentProfileId();
    providerLog().log("[RETIRE] settling held cancel — start %{public}s, %{public}s (self=%{public}p)",
                      completion ? "failed" : "already acked",
                      shared ? "successor shares our session — no cancel" : "cancelling", address(this));
    if (!shared)
        cancelTunnelOnce(std::move(error));
}

// ---- Retirement ----

void SystemTunnelProvider::retireSupersededByProfile(std::string successorProfileId)
{
    onMain([self = sharedSelf(), successorProfileId = std::move(successorProfileId)] {
        self->retireOnMain(successorProfileId);
    });
}

void SystemTunnelProvider::retireOnMain(const std::string& successorProfileId)
{
    {
        std::lock_guard lock(objectLock_);
        if (_torndown)
            return;
    }
    if (_retiring.exchange(true))
        return;

    if (isAwaitingExternalTakeover()) {
        providerLog().info("[RETIRE] awaiting app/agent — cancelling now (self=%{public}p)", address(this));
        _stopOnNextCoreEvent = true;
        teardownSession();
        const auto error = makeProviderError(kProviderErrorSuperseded, kSupersededText);
        if (const auto completion = claimPendingStartCompletion())
            completion(error);
        cancelTunnelOnce(error);
        return;
    }
    bool connected = false;
    {
        std::lock_guard lock(objectLock_);
        connected = _currentState == CRVNConnectionStateConnected;
    }
    if (connected) {
        // The system stops a superseded tunnel itself; its stop tears down and cancels this timer.
        providerLog().info("[RETIRE] connected — trust OS stopTunnel, arm fallback (self=%{public}p)", address(this));
        auto timer = std::make_unique<dispatch::Timer>(
            dispatch::mainQueue(), dispatch::time(kRetireFallback), std::nullopt, dispatch::Duration::zero(),
            [weak = weakSelf()] {
                auto self = weak.lock();
                if (!self)
                    return;
                providerLog().info("[RETIRE] fallback fired — OS silent, tearing down (self=%{public}p)",
                                   address(self.get()));
                std::unique_ptr<dispatch::Timer> fired;
                {
                    std::lock_guard lock(self->objectLock_);
                    fired = std::move(self->_retireFallbackTimer);
                }
                fired.reset();
                self->teardownSession();
            });
        std::lock_guard lock(objectLock_);
        _retireFallbackTimer = std::move(timer);
        return;
    }
    providerLog().info("[RETIRE] churning — tearing down now (self=%{public}p)", address(this));
    settleHeldCancelSupersededBy(successorProfileId);
    _stopOnNextCoreEvent = true;
    teardownSession();
}

// ---- Console-user watch ----

void SystemTunnelProvider::startConsoleWatch()
{
    {
        std::lock_guard lock(objectLock_);
        // A torn-down session never watches again: nothing would stop the watch before the provider goes.
        if (_owningUid == kNoUser || _consoleWatchStore || _torndown)
            return;
    }
    sc::SCDynamicStoreContext context{0, new WatchTarget(weakSelf()), nullptr, &releaseWatchTarget, nullptr};
    sc::SCDynamicStoreRef store =
        sc::SCDynamicStoreCreate(nullptr, CRVN_CFSTR("corvane.client.app.tunnelext.fuswatch"), &consoleUserChanged,
                                 &context);
    if (!store) {
        releaseWatchTarget(context.info);
        providerLog().error("[FUS] SCDynamicStoreCreate failed — runtime user-switch disconnect disabled");
        return;
    }
    sc::SCDynamicStoreWatchConsoleUser(store);
    // Attached before it is published: once published, a teardown may release it at any time. A change
    // delivered before then finds no watch and is ignored.
    sc::SCDynamicStoreSetDispatchQueue(store, dispatch::mainQueue());
    bool published = false;
    {
        std::lock_guard lock(objectLock_);
        if (!_consoleWatchStore && !_torndown) {
            _consoleWatchStore = store;
            published = true;
        }
    }
    if (!published) {
        // Another start or the teardown won the race.
        sc::SCDynamicStoreSetDispatchQueue(store, nullptr);
        fd::CFRelease(store);
        return;
    }
    providerLog().log("[FUS] watching console-user changes (owningUid=%u)", _owningUid);
}

void SystemTunnelProvider::stopConsoleWatch()
{
    sc::SCDynamicStoreRef store = nullptr;
    {
        std::lock_guard lock(objectLock_);
        store = std::exchange(_consoleWatchStore, nullptr);
    }
    if (!store)
        return;
    onMain([store] {
        sc::SCDynamicStoreSetDispatchQueue(store, nullptr);
        fd::CFRelease(store);
    });
}

void SystemTunnelProvider::handleConsoleUserFUSChange()
{
    {
        std::lock_guard lock(objectLock_);
        // A change that was on its way while the watch stopped ends nothing.
        if (!_consoleWatchStore)
            return;
    }
    if (_owningUid == kNoUser || _fusDisconnecting)
        return;
    uid_t uid = 0;
    fd::CFStringRef name = sc::SCDynamicStoreCopyConsoleUser(nullptr, &uid, nullptr);
    if (!name) {
        providerLog().log("[FUS] console user cleared (login window) — keeping connection");
        return;
    }
    fd::CFRelease(name);
    if (uid == 0) {
        providerLog().log("[FUS] console user uid=0 (transitional) — keeping connection");
        return;
    }
    if (uid == _owningUid)
        return;

    providerLog().error("[FUS] console switched to uid=%u (owner=%u) — disconnecting VPN", static_cast<unsigned>(uid),
                        _owningUid);
    logTunnel(TunnelLogLevel::Default, "Disconnected — another user signed in to this Mac");
    _fusDisconnecting = true;
    const std::string message = "User switched — VPN disconnected";
    auto event = ownErrorEvent("USER_CHANGED", message);
    cacheIfSignificant(event);
    recordServiceState();
    sendFatalPathEvent(event);
    cancelTunnelAfterFatalDelivery(makeProviderError(kProviderErrorUserChanged, message));
}

bool consoleUserUidString(std::string& uid)
{
    uid_t consoleUid = 0;
    fd::CFStringRef name = sc::SCDynamicStoreCopyConsoleUser(nullptr, &consoleUid, nullptr);
    if (!name)
        return false;
    fd::CFRelease(name);
    if (consoleUid == 0 || consoleUid == kNoUser)
        return false;
    uid = std::to_string(consoleUid);
    return true;
}
