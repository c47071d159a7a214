// The four parks of a start that cannot go on yet: waiting for the user agent's connection
// (EndpointWait), for a screen unlock (CredsLocked), for credentials from the application
// (ParkedAwaitingCredentials) and for the application to take over a server-locked profile
// (AwaitingAppTakeover); their time-outs, the claims that hand each held completion out once, and the
// teardown of them all.
//
// Every claim and the teardown read and clear the park fields under the object lock, so a tick, a
// notification, a time-out and a teardown racing for one park hand its completion to one of them at
// most. Timers and notify handlers run on the main queue and reach the provider weakly.
#include <pwd.h>

#include <chrono>
#include <utility>
#include <vector>

#include "extension/ipc/xpc_service.hpp"
#include "extension/provider/provider_log.hpp"
#include "extension/provider/system_tunnel_provider.hpp"
#include "extension/tun/tunnel_log.hpp"
#include "platform/dispatch/clock.hpp"
#include "platform/dispatch/queue.hpp"
#include "platform/dispatch/timer.hpp"
#include "platform/foundation/core_foundation.hpp"
#include "platform/notify/notify.hpp"
#include "platform/sysconfig/dynamic_store.hpp"
#include "shared/cf_wrap.hpp"

namespace dispatch = platform::dispatch;

struct SystemTunnelProvider::HeldParkFields {
    const char* tag;  // the log lines' prefix
    std::atomic<bool>& pending;
    std::string& profileId;
    Completion& completion;
    std::unique_ptr<dispatch::Timer>& timer;
};

SystemTunnelProvider::HeldParkFields SystemTunnelProvider::endpointPark()
{
    return {"[Creds/endpoint]", _credsEndpointPending, _credsEndpointPendingProfileId, _credsEndpointPendingCompletion,
            _credsEndpointWaitTimeoutSource};
}

SystemTunnelProvider::HeldParkFields SystemTunnelProvider::lockPark()
{
    return {"[Creds/lock]", _credsLockPending, _credsLockPendingProfileId, _credsLockPendingCompletion,
            _credsLockTimeoutSource};
}

namespace {

constexpr double kEndpointWaitSeconds = 30;
constexpr auto kEndpointPollInterval = std::chrono::seconds(1);
constexpr auto kEndpointPollLeeway = std::chrono::milliseconds(250);
constexpr double kCredsLockedSeconds = 600;

constexpr const char* kScreenUnlockedName = "com.apple.screenIsUnlocked";
constexpr const char* kScreenLockedName = "com.apple.screenIsLocked";

constexpr const char* kKeychainLockedCode = "KEYCHAIN_LOCKED_TIMEOUT";
constexpr const char* kKeychainLockedMessage = "Unlocked too late — please reconnect after signing in";
constexpr const char* kTakeoverTimeoutCode = "SERVER_LOCKED_TAKEOVER_TIMEOUT";
constexpr const char* kTakeoverTimeoutMessage = "Could not update the server-locked profile — please reconnect";

// A main-queue timer whose handler runs `body` on the provider while it lives.
template <typename Body>
std::unique_ptr<dispatch::Timer> providerTimer(std::weak_ptr<SystemTunnelProvider> weak, dispatch::Time first,
                                               std::optional<dispatch::Duration> period, dispatch::Duration leeway,
                                               Body body)
{
    return std::make_unique<dispatch::Timer>(dispatch::mainQueue(), first, period, leeway, [weak, body] {
        if (auto self = weak.lock())
            body(*self);
    });
}

// Under the object lock. Answers whether a new park begins (the caller then arms it); a park already
// pending only takes the new completion and profile id, and a stopped session parks nothing.
template <typename HeldPark>
bool enterHeldPark(const HeldPark& park, bool torndown, const std::string& profileId,
                   SystemTunnelProvider::Completion completion)
{
    if (torndown) {
        // A stop overtook the start: nothing may be held for a session that is gone.
        providerLog().log("%{public}s session already stopped — not parking", park.tag);
        return false;
    }
    const bool replacing = park.pending.exchange(true);
    if (replacing)
        providerLog().log("%{public}s already pending — replacing captured completion", park.tag);
    park.profileId = profileId;
    park.completion = std::move(completion);
    return !replacing;
}

// Under the object lock: takes the held completion out and ends the park. The timer is handed to
// `timer` so that the caller lets it go after the lock.
template <typename HeldPark>
SystemTunnelProvider::Completion claimHeldPark(const HeldPark& park, bool& wasPending,
                                               std::unique_ptr<dispatch::Timer>& timer)
{
    wasPending = park.pending.exchange(false);
    park.profileId.clear();
    timer = std::move(park.timer);
    return std::exchange(park.completion, nullptr);
}

// The user whose agent a start waits for, as an operator knows them: "NAME (uid N)" with the console
// user's name (or the password database's) when there is one, else "uid N".
std::string describeUser(std::uint32_t uid)
{
    if (uid == kNoUser)
        return "the console user (nobody is at the console)";
    std::string name;
    uid_t consoleUid = 0;
    if (const crvn_utils::CFWrap<platform::foundation::CFStringRef> console(
            platform::sysconfig::SCDynamicStoreCopyConsoleUser(nullptr, &consoleUid, nullptr));
        console && consoleUid == uid) {
        name = platform::foundation::stringFromCF(console.get());
    } else {
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* found = nullptr;
        if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
            name = found->pw_name;
    }
    const std::string id = "uid " + std::to_string(uid);
    return name.empty() ? id : name + " (" + id + ")";
}

// Every park drops the current client: the start's, which has not connected, or one whose connect
// began meanwhile (a credential retry's), which setCore asks to stop. A stop that came meanwhile waits
// for that client's connect: the stop completes here instead.
void dropUnconnectedClient(SystemTunnelProvider& provider)
{
    provider.setCore(nullptr);
    provider.executePendingStopCompletion();
}

}  // namespace

SystemTunnelProvider::Completion SystemTunnelProvider::claimHeldParkOnce(const HeldParkFields& park, bool* claimedMark)
{
    Completion completion;
    std::unique_ptr<dispatch::Timer> timer;  // let go after the lock
    bool wasPending = false;
    {
        std::lock_guard lock(objectLock_);
        completion = claimHeldPark(park, wasPending, timer);
        if (wasPending && claimedMark)
            *claimedMark = true;
    }
    if (wasPending)
        setReasserting(false);
    return completion;
}

// ---- EndpointWait ----
// Reasserting without a user to wait for: the system goes on waiting for the start.

void SystemTunnelProvider::enterCredsEndpointWaitingForProfile(const std::string& profileId, Completion completionHandler)
{
    dropUnconnectedClient(*this);
    {
        std::lock_guard lock(objectLock_);
        if (!enterHeldPark(endpointPark(), _torndown, profileId, std::move(completionHandler)))
            return;
        setReasserting(true);
        const auto now = dispatch::now();
        _credsEndpointWaitDeadline = dispatch::time(now, dispatch::seconds(kEndpointWaitSeconds));
        _credsEndpointWaitTimeoutSource = providerTimer(
            weakSelf(), dispatch::time(now, kEndpointPollInterval), kEndpointPollInterval, kEndpointPollLeeway,
            [](SystemTunnelProvider& self) {
                if (!self._credsEndpointPending.load())
                    return;
                if (xpcService()->consoleValidatedUserAgentConnection()) {
                    providerLog().log("[Creds/endpoint] agent channel usable — resuming start");
                    self.resumeStartTunnelAfterEndpointWait();
                    return;
                }
                dispatch::Time deadline;
                {
                    std::lock_guard lock(self.objectLock_);
                    deadline = self._credsEndpointWaitDeadline;
                }
                if (dispatch::now() < deadline)
                    return;
                providerLog().error(
                    "[Creds/endpoint] timeout — agent endpoint did not arrive within %.0fs, proceeding without saved creds",
                    kEndpointWaitSeconds);
                logTunnel(TunnelLogLevel::Default, "[Creds] agent handoff did not arrive — continuing without the user agent");
                self.resumeStartTunnelAfterEndpointWait();
            });
    }
    // The operator learns what the start waits for, and whose agent: a start by profile id goes on only
    // once that user's companiond has linked (or at the wait's end). Told with no lock held: the user's
    // name may take the password database a moment.
    const std::string what = owningUsersAgent() + " to link";
    setStartWaitingFor(what);
    reportConnectionEvent("WAIT_AGENT",
                          "waiting up to " + std::to_string(static_cast<int>(kEndpointWaitSeconds)) + " s for " + what,
                          false);
    // The agent dials the extension again when it hears this.
    XPCService::announceSysextUp();
}

std::string SystemTunnelProvider::owningUsersAgent() const
{
    return "the user's agent (companiond) of " + describeUser(_owningUid);
}

void SystemTunnelProvider::userAgentEndpointReady()
{
    if (!_credsEndpointPending.load())
        return;
    providerLog().log("[Creds/endpoint] endpoint-ready notification — resuming start");
    resumeStartTunnelAfterEndpointWait();
}

SystemTunnelProvider::Completion SystemTunnelProvider::claimCredsEndpointPending()
{
    return claimHeldParkOnce(endpointPark(), &_credsEndpointAlreadyWaited);
}

void SystemTunnelProvider::resumeStartTunnelAfterEndpointWait()
{
    auto completion = claimCredsEndpointPending();
    if (!completion)
        return;
    _isRetryReentry.store(true);
    // The re-entered start may block on the agent for seconds: not on the main queue.
    dispatch::globalQueue()->async([self = sharedSelf(), completion = std::move(completion)]() mutable {
        self->startTunnelWithOptions(std::nullopt, std::move(completion));
    });
}

// ---- CredsLocked ----

void SystemTunnelProvider::enterCredsLockedReassertingForProfile(const std::string& profileId, Completion completionHandler)
{
    dropUnconnectedClient(*this);
    bool registerUnlock = false;
    bool registerLock = false;
    {
        std::lock_guard lock(objectLock_);
        if (!enterHeldPark(lockPark(), _torndown, profileId, std::move(completionHandler)))
            return;  // a pending park keeps its first deadline
        setReasserting(true);
        setStartWaitingForUser("the keychain to be unlocked");
        registerUnlock = _unlockNotifyToken == 0;
        registerLock = _lockNotifyToken == 0;
        _credsLockTimeoutSource = providerTimer(
            weakSelf(), dispatch::time(dispatch::seconds(kCredsLockedSeconds)), std::nullopt, {},
            [](SystemTunnelProvider& self) {
                if (!self._credsLockPending.load())
                    return;
                providerLog().error("[Creds/lock] timeout — keychain stayed locked past %.0fs", kCredsLockedSeconds);
                self.handleCredsLockedTimeout();
            });
    }

    // Registered outside the lock (a cancel waits for running deliveries, which take the lock); a
    // registration that a teardown overtook is cancelled again at once.
    auto keep = [this](int token, int& field) {
        bool stale = false;
        {
            std::lock_guard lock(objectLock_);
            stale = _torndown || field != 0;
            if (!stale)
                field = token;
        }
        if (stale)
            platform::notify::notify_cancel(token);
    };
    const auto weak = weakSelf();
    if (registerUnlock) {
        int token = 0;
        const auto status = platform::notify::notify_register_dispatch(
            kScreenUnlockedName, &token, dispatch::mainQueue(), [weak](int) {
                auto self = weak.lock();
                if (!self || !self->_credsLockPending.load())
                    return;
                providerLog().log("[Creds/lock] screenIsUnlocked observed — retrying creds-load");
                self->retryCredsLoadAfterUnlock();
            });
        if (status != 0)
            providerLog().error("[Creds/lock] notify_register_dispatch(screenIsUnlocked) failed status=%d", status);
        else
            keep(token, _unlockNotifyToken);
    }
    if (registerLock) {
        int token = 0;
        const auto status = platform::notify::notify_register_dispatch(
            kScreenLockedName, &token, dispatch::mainQueue(),
            [](int) { providerLog().log("[Creds/lock] screenIsLocked observed"); });
        if (status != 0)
            providerLog().error("[Creds/lock] notify_register_dispatch(screenIsLocked) failed status=%d", status);
        else
            keep(token, _lockNotifyToken);
    }
}

SystemTunnelProvider::Completion SystemTunnelProvider::claimCredsLockPending()
{
    return claimHeldParkOnce(lockPark(), nullptr);
}

void SystemTunnelProvider::retryCredsLoadAfterUnlock()
{
    auto completion = claimCredsLockPending();
    if (!completion)
        return;
    _isRetryReentry.store(true);
    // Still locked: the start parks here again with a fresh deadline.
    startTunnelWithOptions(std::nullopt, std::move(completion));
}

void SystemTunnelProvider::handleCredsLockedTimeout()
{
    auto completion = claimCredsLockPending();
    if (!completion)
        return;
    auto event = ownErrorEvent(kKeychainLockedCode, kKeychainLockedMessage);
    cacheIfSignificant(event);
    recordServiceState();
    xpcService()->sendEvent(event, this);
    claimPendingStartCompletion();  // the same completion, held twice: cleared there as well
    const auto error = makeProviderError(kProviderErrorProfileUnavailable, kKeychainLockedMessage);
    completion(error);
    cancelTunnelOnce(error);
}

// ---- ParkedAwaitingCredentials ----

void SystemTunnelProvider::holdStartForUser(std::string_view reason)
{
    if (reason == "PKP_REQUIRED")
        setStartWaitingForUser("the private key's password");
    else if (reason == "DYNAMIC_CHALLENGE")
        setStartWaitingForUser("a challenge response");
    else
        setStartWaitingForUser("credentials");
}

void SystemTunnelProvider::applyCredentialsPark(const PreconnectDecision& decision)
{
    std::shared_ptr<CoreVpnClient> taken;
    bool torndown = false;
    {
        // The client goes and the park begins in one step: a connect's return that found neither would
        // end the session (a retry that re-parks drops the client it has just installed).
        std::lock_guard lock(objectLock_);
        taken = std::exchange(_crvn_client, nullptr);
        torndown = _torndown;
        if (!torndown) {
            _parkReason = decision.reason.value_or("");
            _awaitingRetryCredentials.store(true);
        }
    }
    stopTakenClient(std::move(taken));
    executePendingStopCompletion();
    if (torndown) {
        // A start re-entered after the session was stopped: nobody is left to ask.
        providerLog().log("[Creds] session already stopped — not parking");
        return;
    }
    _credentialsRequestFired.exchange(true);
    setReasserting(true);
    holdStartForUser(decision.reason.value_or(""));
    fireCredentialsRequired(decision.requestReason);
}

// ---- AwaitingAppTakeover ----

void SystemTunnelProvider::parkAwaitingAppTakeover(std::int64_t requestReason, double deadlineSeconds)
{
    providerLog().log("server-locked — parking for app takeover (deadline=%.0fs)", deadlineSeconds);
    dropUnconnectedClient(*this);
    {
        std::lock_guard lock(objectLock_);
        if (_torndown) {
            providerLog().log("server-locked park: session already stopped — not parking");
            return;
        }
        _awaitingAppTakeover.exchange(true);
        setReasserting(true);
        setStartWaitingForUser("the application to take over the server-locked profile");
        _appTakeoverTimeoutSource = providerTimer(
            weakSelf(), dispatch::time(dispatch::seconds(deadlineSeconds)), std::nullopt, {},
            [deadlineSeconds](SystemTunnelProvider& self) {
                if (!self._awaitingAppTakeover.load())
                    return;
                providerLog().error("server-locked park — app never took over within %.0fs", deadlineSeconds);
                self.handleAppTakeoverTimeout();
            });
    }
    fireCredentialsRequired(requestReason);
}

void SystemTunnelProvider::handleAppTakeoverTimeout()
{
    std::unique_ptr<dispatch::Timer> timer;
    {
        std::lock_guard lock(objectLock_);
        if (!_awaitingAppTakeover.exchange(false))
            return;
        timer = std::move(_appTakeoverTimeoutSource);
    }
    auto completion = claimPendingStartCompletion();
    auto event = ownErrorEvent(kTakeoverTimeoutCode, kTakeoverTimeoutMessage);
    cacheIfSignificant(event);
    recordServiceState();
    xpcService()->sendEvent(event, this);
    const auto error = makeProviderError(kProviderErrorServerLockedTimeout, kTakeoverTimeoutMessage);
    if (completion)
        completion(error);
    cancelTunnelOnce(error);
}

// ---- All parks ----

bool SystemTunnelProvider::isAwaitingExternalTakeover() const
{
    std::lock_guard lock(objectLock_);
    return _credsEndpointPending.load() || _credsLockPending.load() || _awaitingRetryCredentials.load() ||
           _awaitingAppTakeover.load();
}

void SystemTunnelProvider::tearDownCredsRetryState()
{
    // Taken out under the lock and let go after it: a dropped completion may release what it holds.
    std::unique_ptr<dispatch::Timer> lockDeadline;
    std::unique_ptr<dispatch::Timer> endpointPoll;
    std::unique_ptr<dispatch::Timer> takeoverDeadline;
    Completion lockCompletion;
    Completion endpointCompletion;
    int unlockToken = 0;
    int lockToken = 0;
    {
        std::lock_guard lock(objectLock_);
        bool wasPending = false;
        lockCompletion = claimHeldPark(lockPark(), wasPending, lockDeadline);
        endpointCompletion = claimHeldPark(endpointPark(), wasPending, endpointPoll);
        takeoverDeadline = std::move(_appTakeoverTimeoutSource);
        _awaitingAppTakeover.store(false);
        unlockToken = std::exchange(_unlockNotifyToken, 0);
        lockToken = std::exchange(_lockNotifyToken, 0);
    }
    // The held completions are dropped uncalled: the host ends a start whose provider it stopped.
    if (unlockToken != 0)
        platform::notify::notify_cancel(unlockToken);
    if (lockToken != 0)
        platform::notify::notify_cancel(lockToken);
}
