// The provider's life and the start of a tunnel: the gates in their order, the core client's creation
// and the connect on the serial queue "corvane", and what happens when that connect returns.
#include <charconv>
#include <chrono>
#include <exception>

#include "extension/ipc/core_log_tee.hpp"
#include "extension/ipc/keychain_helper.hpp"
#include "extension/provider/captive_portal_detector.hpp"
#include "extension/provider/core_vpn_client.hpp"
#include "extension/provider/power_event_coordinator.hpp"
#include "extension/provider/provider_log.hpp"
#include "extension/provider/session_coordinator.hpp"
#include "extension/provider/system_tunnel_adapter.hpp"
#include "extension/provider/system_tunnel_provider.hpp"
#include "extension/provider/tunnel_config.hpp"
#include "extension/tun/display_text.hpp"
#include "extension/tun/tunnel_log.hpp"
#include "platform/dispatch/timer.hpp"
#include "platform/foundation/bundle.hpp"
#include "platform/foundation/unicode.hpp"
#include "shared/agent_errors.hpp"

using platform::foundation::Dictionary;
using platform::foundation::Error;
using platform::foundation::Value;

namespace {

// The start options that carry secrets: overwritten when a kept copy of the options goes.
constexpr const char* kSecretOptionKeys[] = {"crvn_password", "crvn_proxy_password", "crvn_private_key_password",
                                             "crvn_response", "crvn_dynamic_challenge_cookie"};

// How long a failed agent request waits for the agent to dial again.
constexpr double kAgentReplacementWait = 6.0;
// How long the application gets to show the missing-certificate event before the start fails.
constexpr auto kEpkiDeliveryGrace = std::chrono::seconds(1);
// The deadline of a server-locked park.
constexpr double kAppTakeoverDeadline = 90.0;

// Overwrites the listed secrets but keeps the dictionary and its entries under other keys, so a
// caller that wants the options gone must still reset or replace them. Does nothing when no
// options are held.
void cleanseSecrets(std::optional<Dictionary>& options)
{
    if (options) {
        for (const char* key : kSecretOptionKeys) {
            options->cleanse(key);
        }
    }
}

// Accepts a plain decimal number that fits in 32 bits and nothing else. "501" gives 501, while an
// empty string, "-1", "501x" and "4294967296" give no value, so callers can tell a bad string from
// user 0.
std::optional<std::uint32_t> parseUid(std::string_view text)
{
    std::uint32_t uid = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, uid);
    // from_chars stops at the first character it can't use and still reports success, so ptr has
    // to be compared with end; without that, "501x" would pass as 501.
    if (text.empty() || ec != std::errc() || ptr != end) {
        return std::nullopt;
    }
    return uid;
}

// Tells whether an option is worth carrying over. Only strings and data can count as non-empty; a
// missing value or one of another type gives false.
bool isNonEmpty(const Value* value)
{
    if (!value) {
        return false;
    }
    if (const auto* text = value->asString()) {
        return !text->empty();
    }
    if (const auto* data = value->asData()) {
        return data->size() > 0;
    }
    return false;
}

std::string bundleString(std::string_view key)
{
    const auto bundle = platform::foundation::Bundle::main();
    const auto* value = bundle.objectForInfoDictionaryKey(key);
    const auto* text = value ? value->asString() : nullptr;
    // Returns a copy, so the caller holds nothing that points into the local bundle object. A
    // missing or non-string key becomes an empty string.
    return text ? *text : std::string();
}

void tunnelLog(std::string_view text) { logTunnel(TunnelLogLevel::Default, text); }

// The work is queued even when the caller is already on the main queue, so it runs after the
// current block has finished. Callers here therefore capture the provider weakly and check it
// again inside.
void onMain(std::function<void()> work) { platform::dispatch::mainQueue()->async(std::move(work)); }

// connectCore, or the connect a test installed.
corvane::ClientAPI::Status runCoreConnect(CoreVpnClient& client);

}  // namespace

namespace {
// A finished connect's client and the adapter it calls; the client goes first.
struct ConnectHold {
    // Members are destroyed in reverse order of declaration, and the client was built on a plain
    // reference to the adapter. Swapping these two fields would free the adapter while the client
    // could still call it.
    std::shared_ptr<SystemTunnelAdapter> adapter;
    std::shared_ptr<CoreVpnClient> client;
};
}  // namespace

// The inputs of one start, from its options to the connect; the secrets it gathered are wiped with it.
struct SystemTunnelProvider::StartContext {
    Completion completion;
    std::string profileId;
    // Starts as a copy of the passed or captured options, then gains saved credentials and the
    // profile text. It stays empty until startTunnelWithOptions fills it in, before the
    // credentials are loaded.
    std::optional<Dictionary> working;

    // Runs on every way out of startTunnelWithOptions, so a gate that returns early needs no
    // wiping code of its own.
    ~StartContext() { cleanseSecrets(working); }
};

Error makeProviderError(std::int64_t code, std::string description)
{
    return Error{kProviderErrorDomain, code, std::move(description)};
}

// The event has no profile id yet; callers pass it through stampEvent, as ownErrorEvent does,
// before sending it.
std::shared_ptr<CRVNEvent> makeErrorEvent(std::string code, std::string message)
{
    auto error = std::make_shared<CRVNErrorEvent>();
    error->errorCode = std::move(code);
    error->errorMessage = std::move(message);
    return CRVNEvent::eventWithError(std::move(error));
}

SystemTunnelProvider::SystemTunnelProvider() = default;

// The observer goes first, so no new endpoint notification is directed here during teardown. The
// lock is taken only after teardownSession has returned, and then both kept copies of the options
// are wiped. While this runs weakSelf gives an empty pointer, so work queued from here can't
// revive the provider.
SystemTunnelProvider::~SystemTunnelProvider()
{
    if (endpointReadyObserver_) {
        platform::foundation::NotificationCenter::defaultCenter().removeObserver(endpointReadyObserver_);
    }
    teardownSession();
    std::lock_guard lock(objectLock_);
    cleanseSecrets(_capturedStartOptions);
    cleanseSecrets(_retryCarryOptions);
}

// Kept apart from the constructor because sharedSelf needs a shared_ptr that already owns the
// object; shared_from_this throws when called during construction. Call it once the provider is
// held by a shared_ptr.
void SystemTunnelProvider::init()
{
    CRVNSessionCoordinator::shared().registerProvider(sharedSelf());
    {
        std::lock_guard lock(objectLock_);
        _currentState = CRVNConnectionStateConnecting;
    }
    xpcService()->sendEvent(stampEvent(CRVNEvent::eventWithState(CRVNConnectionStateConnecting, nullptr)), this);
    // The notification centre gets a weak capture, so the registration does not keep the provider
    // alive; the destructor removes it by the stored token.
    endpointReadyObserver_ = platform::foundation::NotificationCenter::defaultCenter().addObserver(
        kUserAgentEndpointReadyNotification, nullptr, [weak = weakSelf()](const platform::foundation::Notification&) {
            if (auto self = weak.lock()) {
                self->userAgentEndpointReady();
            }
        });
    providerLog().log("SystemTunnelProvider initialized (self=%{public}p)", static_cast<const void*>(this));
}

// Runs a start from top to bottom and returns early at whichever gate refuses or parks it. A gate
// that returns false has already dealt with the completion or handed it on, so the caller just
// returns. If none stops it, the method ends by queueing the connect and returns without waiting
// for it.
void SystemTunnelProvider::startTunnelWithOptions(std::optional<Dictionary> options, Completion completionHandler)
{
    providerLog().log("startTunnelWithOptions");
    // Reads and clears the mark in one step, so it applies to this start alone and the next
    // ordinary start is not mistaken for a retry.
    const bool reentry = _isRetryReentry.exchange(false);
    StartContext start;
    start.completion = wrapStartCompletionOnce(std::move(completionHandler));

    if (!reentry) {
        _captivePortalDetectionEnabled = TunnelConfig::captivePortalDetectionFromProtocol(protocolConfiguration());
        if (_captivePortalDetectionEnabled) {
            if (!_captiveDetector) {
                _captiveDetector = CaptivePortalDetector::create();
            }
            _captiveDetector->start();
        } else {
            providerLog().log("[Captive] detection disabled by setting — monitor not started");
        }
    }

    if (options) {
        // Copied before the original is moved into the captured options; the two are wiped
        // separately, this one by the StartContext destructor. A start without options falls back
        // to the captured ones below.
        start.working = options;
        replaceCapturedStartOptions(std::move(options));
    } else {
        std::lock_guard lock(objectLock_);
        start.working = _capturedStartOptions;
    }
    // The waited mark survives a retry or a wait still in progress. Clearing it then would let
    // loadSavedCredentials wait for the agent again instead of going on, and the start could
    // circle between the two.
    if (!reentry && !_credsLockPending.load() && !_credsEndpointPending.load()) {
        std::lock_guard lock(objectLock_);
        _credsEndpointAlreadyWaited = false;
    }

    // The last event is reset on the main queue, where handleConnectReturn also reads it, so this
    // needs no lock. It takes effect before any later main-queue work of this start.
    onMain([weak = weakSelf()] {
        if (auto self = weak.lock()) {
            self->_lastEvent = nullptr;
            self->_selfCancelAfterFailure.store(false);
        }
    });

    providerLog().log("[SystemExtension] Starting tunnel - Version: %{public}@ (Build: %{public}@)",
                      bundleString("CFBundleShortVersionString"), bundleString("CFBundleVersion"));
    // Must come before the log owner is set and before userGate, since both use the uid it stores.
    resolveOwningUid();
    setCoreLogSessionOwner(_owningUid);

    // Both gates run before a client exists and before saved credentials are read, so a refusal
    // here has no client to release. The pending completion is set only after them.
    if (!userGate(start.completion) || !externalKeyGate(start.completion)) {
        return;
    }

    // The core client of this start; the previous one (if any) is asked to stop and goes when its
    // connect lets it go.
    _pending_start_completion.set(start.completion);
    std::shared_ptr<CoreVpnClient> client;
    {
        // Command handlers read _adapter on XPC threads under the lock.
        std::lock_guard lock(objectLock_);
        // One adapter serves every start of this provider: it is made once and each new client is
        // built on it. It holds the provider weakly, which avoids an ownership cycle.
        if (!_adapter) {
            _adapter = std::make_shared<SystemTunnelAdapter>(weakSelf());
        }
        client = std::make_shared<CoreVpnClient>(*_adapter);
    }
    // Installs the new client and asks the replaced one to stop. This happens outside the block
    // above because setCore takes the same lock itself.
    setCore(client);

    // From here to the disconnect scripts, everything left from an earlier session is cleared
    // before this start loads anything, so an old challenge or credentials request can't be
    // answered by the new client.
    _hasConnected.store(false);
    _credentialsRequestFired.store(false);
    _credsProvided.store(false);
    _hasStaticChallenge.store(false);
    _disconnectAnnounced.store(false);
    _pendingCredentialsRequest.set(nullptr);
    _pendingChallenge.set(nullptr);
    _pendingCrText.set(nullptr);
    _pendingOptions.set(nullptr);
    setSessionHasDisconnectScripts(false);
    setPendingDisconnectScripts(false);
    start.profileId = currentProfileId();
    // From here on the code dereferences the working options, so a start with neither passed nor
    // captured options gets an empty dictionary.
    if (!start.working) {
        start.working.emplace();
    }

    if (start.profileId.empty()) {
        // A start that gives its profile in its options names none: ordinary, not a fault.
        providerLog().log("[Creds] providerConfiguration missing crvnProfileId — skipping creds lookup");
    } else if (!loadSavedCredentials(start) || !loadProfileText(start)) {
        return;
    }
    // Taken after the saved credentials and profile text have been merged, so a retry gets the
    // merged values rather than those the options came with.
    storeRetryCarryOptions(*start.working);
    if (!proxyGate(start)) {
        return;
    }

    const auto config = TunnelConfig::loadFromProtocol(protocolConfiguration(), start.working);
    // Checks the configuration without connecting. Its result also feeds later steps: the first
    // remote, the CA, the static challenge and the pre-connect decision.
    const auto eval = client->evaluate_config(config);
    if (eval.error) {
        if (isServerLockedEval(eval)) {
            parkAwaitingAppTakeover(CRVNCredentialsRequestReasonServerLocked, kAppTakeoverDeadline);
        } else {
            providerLog().log("invalid configuration — disconnecting (%{public}s)", eval.message);
            // The client is dropped before the failure is reported and the tunnel cancelled,
            // because no connect will run for it and a stop arriving now must not wait for one.
            releaseClientWithoutConnect();
            reportInvalidConfiguration(eval.message);
            cancelTunnelOnce(std::nullopt);
        }
        return;
    }
    tunnelLog("configuration validated");
    client->setFirstRemote(eval.remote_host, eval.remote_port);
    _vpnCa = eval.ca;
    _hasStaticChallenge.store(!eval.static_challenge.empty());

    CredentialInputs inputs;
    auto& creds = inputs.creds;
    readCredentialInputs(creds, start.working, eval);
    // Takes the cached cookie out of the cache, so this start consumes it and a later one does not
    // pick it up again from there.
    const auto cookie = _dcCache.take();
    attachCachedChallengeCookie(creds, cookie.view());
    _credSession.set(creds.username, creds.password.view());

    const auto* prefs = tunnel_config::appPrefs(protocolConfiguration());
    const auto* lockValue = prefs ? prefs->get("serverLocked") : nullptr;
    // The preference may be stored as a string or a number, and both are read through boolValue. A
    // missing preference or one of another type counts as not locked.
    const bool serverLocked = lockValue && (lockValue->isString() || lockValue->isNumber()) && lockValue->boolValue();

    // Asked after the credentials are complete, including the cached cookie, and before anything
    // is submitted. A park leaves the start here with no connect queued.
    const auto decision = evaluatePreconnect(creds, eval, start.working, serverLocked);
    if (decision.park) {
        providerLog().log("[Creds] pre-connect gate: parking reason=%{public}s (userPresent=%d passPresent=%d)",
                          decision.reason.value_or(""), !creds.username.empty(), !creds.password.empty());
        if (decision.requestReason == CRVNCredentialsRequestReasonServerLocked) {
            parkAwaitingAppTakeover(CRVNCredentialsRequestReasonServerLocked, kAppTakeoverDeadline);
        } else {
            applyCredentialsPark(decision);
        }
        return;
    }

    // Proxy credentials alone are enough to submit, for instance a proxy user with no VPN user. A
    // response on its own is not among the conditions.
    if (!creds.username.empty() || !creds.password.empty() || !creds.http_proxy_user.empty() ||
        !creds.http_proxy_pass.empty()) {
        client->submit_credentials(creds);
        // Narrower than the condition above: submitting just proxy credentials leaves this false,
        // since no user name or password was given.
        _credsProvided.store(!creds.username.empty() || !creds.password.empty());
        providerLog().log("[Creds] credentials pre-loaded into core (user=%d pass=%d response=%d)",
                          !creds.username.empty(), !creds.password.empty(), !creds.response.empty());
    }

    // The old coordinator is stopped before a new one is made for this client, so two of them
    // don't act on power events at once. The new one gets the client weakly and does not prolong
    // its life.
    if (auto previous = power()) {
        previous->stop();
        setPower(nullptr);
    }
    auto power = PowerEventCoordinator::initWithCore(std::weak_ptr<PausableCore>(client));
    setPower(power);
    power->start();
    startConsoleWatch();

    // Comes last, because the connect may begin on its own queue at once and should find the
    // client, credentials and power coordinator in place.
    launchCrvnConnect(client);
}

// Wraps the first non-empty completion this provider sees, so that several paths may call it and
// the system hears one result. Later completions are returned unwrapped: the first caller has
// already set startCompletionWrapped_.
SystemTunnelProvider::Completion SystemTunnelProvider::wrapStartCompletionOnce(Completion completion)
{
    if (!completion || startCompletionWrapped_.exchange(true)) {
        return completion;
    }
    // The flag is shared, not captured by value, because the wrapper is copied into the pending
    // slot and into queued blocks. All copies must see the same flag for a second call to be
    // dropped.
    auto called = std::make_shared<std::atomic<bool>>(false);
    return [called, completion = std::move(completion)](std::optional<Error> error) {
        if (called->exchange(true)) {
            providerLog().log("start completion already called — dropping a second call");
            return;
        }
        completion(std::move(error));
    };
}

// Wipes the old copy's secrets before replacing it, under the lock that also guards its readers.
void SystemTunnelProvider::replaceCapturedStartOptions(std::optional<Dictionary> options)
{
    std::lock_guard lock(objectLock_);
    cleanseSecrets(_capturedStartOptions);
    _capturedStartOptions = std::move(options);
}

// Decides whose tunnel this is: the uid pinned in the configuration if it is a number, otherwise
// the current console user. If neither yields a uid, kNoUser is stored and userGate lets every
// start through.
void SystemTunnelProvider::resolveOwningUid()
{
    const auto& configuration = protocolConfiguration().providerConfiguration;
    const auto* pinned = configuration ? configuration->get("owningUid") : nullptr;
    if (pinned && pinned->isNumber()) {
        _owningUid = pinned->uint32Value();
        providerLog().log("[SystemExtension] owningUid pinned from providerConfiguration: %u", _owningUid);
        return;
    }
    std::string console;
    if (!consoleUserUidString(console)) {
        _owningUid = kNoUser;
        providerLog().error("[SystemExtension] owningUid absent AND no console user — FUS gate disabled for this tunnel");
        return;
    }
    if (const auto uid = parseUid(console)) {
        _owningUid = *uid;
        providerLog().log("[SystemExtension] owningUid absent in providerConfiguration — falling back to console user: %u",
                          _owningUid);
    } else {
        _owningUid = kNoUser;
        providerLog().error("[SystemExtension] owningUid fallback: console uid string '%{public}s' is not numeric — "
                            "disabling FUS gate",
                            console);
    }
}

// Compares the owner with the user now at the console. With owner 501 and console user 502 the
// start is refused; with no owner, no console user or an unreadable uid it goes on, since there is
// nothing to compare.
bool SystemTunnelProvider::userGate(Completion& completion)
{
    if (_owningUid == kNoUser) {
        return true;
    }
    std::string console;
    if (!consoleUserUidString(console)) {
        return true;
    }
    const auto consoleUid = parseUid(console);
    if (!consoleUid) {
        providerLog().error("[FUS] current console uid string '%{public}s' is not numeric — skipping FUS check this start",
                            console);
        return true;
    }
    if (*consoleUid == _owningUid) {
        return true;
    }
    providerLog().error("[FUS] owningUid=%u != currentConsoleUid=%u — refusing creds-load and dropping tunnel", _owningUid,
                        *consoleUid);
    const std::string message = "Logged out — VPN disconnected";
    auto event = ownErrorEvent("USER_CHANGED", message);
    onMain([weak = weakSelf(), event] {
        if (auto self = weak.lock()) {
            self->cacheIfSignificant(event);
            self->recordServiceState();
        }
    });
    xpcService()->sendEvent(event, this);
    const auto error = makeProviderError(kProviderErrorUserChanged, message);
    // The completion gets the error first and the tunnel is cancelled with the same error, so both
    // carry the same reason. This start's pending completion has not been set yet, hence the
    // direct call.
    completion(error);
    cancelTunnelOnce(error);
    return false;
}

// Refuses a profile that needs an external certificate but has none selected. It returns false at
// once, while the completion is called later from the main queue, after the delivery grace.
bool SystemTunnelProvider::externalKeyGate(Completion& completion)
{
    if (!TunnelConfig::needsExternalPkiCert(protocolConfiguration())) {
        return true;
    }
    providerLog().log("[EPKI] external PKI profile with no cert selected — refusing start");
    const std::string message = "External PKI request Failed";
    auto event = ownErrorEvent("EPKI_ERROR", message);
    const auto error = makeProviderError(kProviderErrorEpki, message);
    onMain([weak = weakSelf(), completion, event, error] {
        auto self = weak.lock();
        // If the provider has gone, the completion is still called, because the system waits for
        // an answer to its start request.
        if (!self) {
            completion(error);
            return;
        }
        self->cacheIfSignificant(event);
        self->recordServiceState();
        auto service = xpcService();
        if (service->appProxy()) {
            service->sendEvent(self->stampEvent(CRVNEvent::eventWithState(CRVNConnectionStateFailed, nullptr)),
                               self.get());
            service->sendEvent(event, self.get());
        } else {
            providerLog().log("[EPKI] no XPC consumer — launching app for the missing-cert dialog");
            self->launchApp();
        }
        // The application gets a moment to show the event before the start fails.
        platform::dispatch::after(kEpkiDeliveryGrace, platform::dispatch::mainQueue(), [weak, completion, error] {
            providerLog().log("[EPKI] delivery grace elapsed — failing the start");
            completion(error);
            auto self = weak.lock();
            // During the grace a newer provider may have become current. The start's completion is
            // answered either way, but the cancel is left out then, or if this provider no longer
            // exists.
            if (self && CRVNSessionCoordinator::shared().isCurrent(self.get())) {
                self->cancelTunnelOnce(error);
            }
        });
    });
    return false;
}

// Merges the agent's saved credentials into the working options. False means the start ends here:
// it is waiting for the agent, waiting for the keychain to unlock, or has failed. Both waits are
// handed the completion, so the start can be answered later.
bool SystemTunnelProvider::loadSavedCredentials(StartContext& start)
{
    auto service = xpcService();
    auto connection = service->consoleValidatedUserAgentConnection();
    bool alreadyWaited = false;
    {
        std::lock_guard lock(objectLock_);
        alreadyWaited = _credsEndpointAlreadyWaited;
    }
    // Without an agent link the start waits once. If it has already waited, it goes on with a null
    // connection, and the failure handling below gets a chance to find a replacement.
    if (!connection && !alreadyWaited) {
        tunnelLog("[Creds] agent connection not available — waiting for handoff");
        enterCredsEndpointWaitingForProfile(start.profileId, start.completion);
        return false;
    }

    auto result = static_cast<std::int64_t>(CredsLoadResult::Empty);
    bool connectionFailed = false;
    auto saved = CRVNKeychainHelper::loadCredentialsForProfile(start.profileId, connection, &result, &connectionFailed);
    // The agent may have restarted and left a dead link. The request is repeated at most once, and
    // only if a different connection has turned up; asking again over the same one would just
    // repeat the failure.
    if (connectionFailed) {
        service->waitForUserAgentConnectionReplacing(connection, kAgentReplacementWait);
        auto replacement = service->consoleValidatedUserAgentConnection();
        if (replacement && replacement != connection) {
            // Reset before the second request, so a value left by the failed one is not taken for
            // the new answer.
            result = static_cast<std::int64_t>(CredsLoadResult::Empty);
            saved = CRVNKeychainHelper::loadCredentialsForProfile(start.profileId, replacement, &result,
                                                                  &connectionFailed);
        }
    }

    switch (result) {
    case static_cast<std::int64_t>(CredsLoadResult::OK):
        if (saved && !saved->empty()) {
            // Saved values win over the same keys in the options; empty saved values do not.
            for (const auto& [key, value] : *saved) {
                // With a password in the options, a saved non-empty password replaces it, while a
                // saved empty string leaves it alone. Values that are not strings are skipped.
                if (const auto* text = value.asString(); text && !text->empty()) {
                    start.working->set(key, value);
                }
            }
            tunnelLog("[Creds] loaded saved credentials (result=OK)");
            _credsHasLoadedThisSession = true;
        }
        break;
    case static_cast<std::int64_t>(CredsLoadResult::Empty):
        tunnelLog("[Creds] no saved credentials (result=Empty) — interactive prompt expected");
        // Credentials that loaded earlier and are now gone are announced once: the mark is cleared
        // here and set again only by a later load that returns some. A profile that had none from
        // the start sends no signal.
        if (_credsHasLoadedThisSession) {
            providerLog().log("[Creds] previously-saved creds now Empty — emitting creds-vanished signal");
            auto info = std::make_shared<CRVNInfoEvent>();
            info->protocol = "creds";
            info->payload = "vanished";
            service->sendEvent(stampEvent(CRVNEvent::eventWithInfoEvent(std::move(info))), this);
            _credsHasLoadedThisSession = false;
        }
        break;
    case static_cast<std::int64_t>(CredsLoadResult::Locked):
        providerLog().log("[Creds] keychain locked (result=Locked) — entering reasserting + waiting for unlock");
        enterCredsLockedReassertingForProfile(start.profileId, start.completion);
        return false;
    case static_cast<std::int64_t>(CredsLoadResult::StorageFailure):
        providerLog().error("[Creds] storage failure (result=StorageFailure) — cancelling tunnel");
        failStart(start, "CREDS_STORAGE_FAILURE", "Credential storage error — unable to load saved credentials",
                  kProviderErrorCredsStorage);
        return false;
    // A result outside the known values is treated as if nothing had been loaded, and the start
    // goes on with the options it has.
    default:
        break;
    }
    return true;
}

// Fetches the profile text from the agent, with the same single retry over a replacement
// connection as the credentials. Unlike them it is mandatory, so a missing or empty text fails the
// start.
bool SystemTunnelProvider::loadProfileText(StartContext& start)
{
    // With a profile id the text comes from the agent only, never from the options.
    start.working->erase("crvn_profile_body");
    auto service = xpcService();
    auto connection = service->consoleValidatedUserAgentConnection();
    bool connectionFailed = false;
    std::string why;
    auto body = CRVNKeychainHelper::loadProfileBodyForProfile(start.profileId, connection, &connectionFailed, &why);
    if (!body && connectionFailed) {
        service->waitForUserAgentConnectionReplacing(connection, kAgentReplacementWait);
        auto replacement = service->consoleValidatedUserAgentConnection();
        if (replacement && replacement != connection) {
            body = CRVNKeychainHelper::loadProfileBodyForProfile(start.profileId, replacement, &connectionFailed, &why);
        } else if (!connection) {
            // No agent ever linked: the failure names whose agent it was, as the wait for it did.
            why = "no link to " + owningUsersAgent();
        }
    }
    if (!body || body->size() == 0) {
        providerLog().error("[Creds] profile body unavailable — cancelling tunnel");
        tunnelLog("[Creds] profile body unavailable — cancelling tunnel");
        failStart(start, "PROFILE_BODY_UNAVAILABLE", "Profile storage error — unable to load the VPN profile",
                  kProviderErrorProfileUnavailable, why);
        return false;
    }
    start.working->set("crvn_profile_body", *body);
    return true;
}

void SystemTunnelProvider::reportInvalidConfiguration(const std::string& message)
{
    // The core names the failure at the start of its message: "ERR_INVALID_CONFIG: option_error: ...".
    const auto colon = message.find(": ");
    // A message with no ": " has no name to split off, so it is reported whole under a fixed code.
    if (colon == std::string::npos) {
        reportConnectionEvent("INVALID_CONFIGURATION", displayText(message), true);
    } else {
        // For "ERR_INVALID_CONFIG: option_error: x" the first separator is at 18, so the code is
        // the first 18 characters and the text starts at 20, giving "option_error: x". Later
        // separators stay in the text.
        reportConnectionEvent(displayText(message.substr(0, colon)), displayText(message.substr(colon + 2)), true);
    }
}

// Ends a start whose client exists but will not connect. The event goes out while the client is
// still in place, then the client is released, the pending slot emptied and the completion called
// from the context. Emptying the slot first keeps a later claim from finding the same completion.
void SystemTunnelProvider::failStart(StartContext& start, const std::string& code, const std::string& message,
                                     std::int64_t errorCode, const std::string& why)
{
    xpcService()->sendEvent(ownErrorEvent(code, message, why), this);
    releaseClientWithoutConnect();
    _pending_start_completion.set(nullptr);
    const auto error = makeProviderError(errorCode, message);
    start.completion(error);
    cancelTunnelOnce(error);
}

// Reports the error and returns a stamped event for the caller to send. The detailed reason, if
// given, goes only into the report; the returned event keeps the general message.
std::shared_ptr<CRVNEvent> SystemTunnelProvider::ownErrorEvent(const std::string& code, const std::string& message,
                                                               const std::string& why)
{
    reportConnectionEvent(code, displayText(why.empty() ? message : why), true);
    return stampEvent(makeErrorEvent(code, message));
}

void SystemTunnelProvider::releaseClientWithoutConnect()
{
    // No connect will run for this client, so nothing else would empty it: a stop that found it would
    // wait for a connect's return that never comes.
    setCore(nullptr);
    // A stop may already be waiting for this client's connect to return. As that won't happen, its
    // completion is run here.
    executePendingStopCompletion();
}

// Keeps the few options a credential retry needs again. User name and password are not among them.
// The previous set is wiped before it is replaced, and an absent or empty value leaves its key
// out.
void SystemTunnelProvider::storeRetryCarryOptions(const Dictionary& working)
{
    std::optional<Dictionary> carry(std::in_place);
    for (const char* key : {"crvn_proxy_host", "crvn_proxy_port", "crvn_proxy_cleartext", "crvn_private_key_password",
                            "crvn_profile_body"}) {
        if (const auto* value = working.get(key); isNonEmpty(value)) {
            carry->set(key, *value);
        }
    }
    std::lock_guard lock(objectLock_);
    cleanseSecrets(_retryCarryOptions);
    _retryCarryOptions = std::move(carry);
}

// Blocks basic proxy authentication where the security level forbids it. The client and the
// pending completion are dropped at once, but the event, the completion and the cancel run on the
// main queue in that order, so the event is handled before the tunnel is cancelled.
bool SystemTunnelProvider::proxyGate(StartContext& start)
{
    if (!TunnelConfig::basicAuthProxyBlockedFromProtocol(protocolConfiguration(), start.working)) {
        return true;
    }
    providerLog().error("[Proxy] cleartext proxy auth on a non-insecure security level — refusing connect");
    const auto error = makeProviderError(kProviderErrorBasicAuthProxy, kBasicAuthProxyBlockedText);
    releaseClientWithoutConnect();
    _pending_start_completion.set(nullptr);
    onMain([weak = weakSelf(), completion = start.completion, error] {
        auto self = weak.lock();
        if (!self) {
            completion(error);
            return;
        }
        self->handleVpnEventWithName("BASIC_AUTH_PROXY_ERROR", "", true, true);
        completion(error);
        self->cancelTunnelAfterFatalDelivery(error);
    });
    return false;
}

std::string SystemTunnelProvider::currentProfileId() const
{
    const auto& configuration = protocolConfiguration().providerConfiguration;
    const auto* id = configuration ? configuration->getString("crvnProfileId") : nullptr;
    return id ? *id : std::string();
}

// Adds the profile id from the configuration, which is empty if none is named there. It changes
// the event it is given and returns the same object; a null event passes through.
std::shared_ptr<CRVNEvent> SystemTunnelProvider::stampEvent(std::shared_ptr<CRVNEvent> event) const
{
    if (event) {
        event->profileId = currentProfileId();
    }
    return event;
}

// Made on first use under the lock, so two callers can't create two queues. As the queue is
// serial, a connect queued here starts only once the previous one has returned.
std::shared_ptr<platform::dispatch::Queue> SystemTunnelProvider::crvn_queue()
{
    std::lock_guard lock(objectLock_);
    if (!_crvn_queue) {
        _crvn_queue = platform::dispatch::Queue::createSerial("corvane");
    }
    return _crvn_queue;
}

// Captures both the provider and the client weakly, so a connect still waiting in the queue keeps
// neither alive. runConnect checks both when its turn comes.
void SystemTunnelProvider::launchCrvnConnect(const std::shared_ptr<CoreVpnClient>& client)
{
    crvn_queue()->async([weak = weakSelf(), launched = std::weak_ptr<CoreVpnClient>(client)] {
        runConnect(weak, launched);
    });
}

// Called from the connect queue, so the cleanup is sent to main. A waiting stop completion is run
// there too, because no connect return will come to run it.
void SystemTunnelProvider::skipConnect(const char* why)
{
    providerLog().log("skipping connect — %{public}s (self=%{public}p)", why, static_cast<const void*>(this));
    onMain([weak = weakSelf()] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        if (auto power = self->power()) {
            power->stop();
            self->setPower(nullptr);
        }
        self->setCore(nullptr);
        self->cancelTunnelOnce(std::nullopt);
        self->executePendingStopCompletion();
    });
}

void SystemTunnelProvider::runConnect(const std::weak_ptr<SystemTunnelProvider>& weak,
                                      const std::weak_ptr<CoreVpnClient>& launched)
{
    // The provider is held only around the steps that use it, never for the whole session. The client
    // reaches the adapter through a plain pointer, so the connect holds the adapter too, declared first
    // so that it goes after the client: the provider may go while the connect still runs.
    std::shared_ptr<SystemTunnelAdapter> adapter;
    std::shared_ptr<CoreVpnClient> client;
    const void* address = nullptr;
    {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        address = self.get();
        // A start can be overtaken while its connect waits in the queue, so retirement and
        // teardown are checked now rather than when it was queued.
        if (self->_retiring.load()) {
            self->skipConnect("superseded");
            return;
        }
        bool tornDown = false;
        {
            std::lock_guard lock(self->objectLock_);
            tornDown = self->_torndown;
        }
        if (tornDown) {
            self->skipConnect("session torn down");
            return;
        }
        providerLog().log("starting core client connect (self=%{public}p)", address);
        // Declared after self, so the lock is released before self is. If self were the last
        // reference, the destructor would run here, and it takes this same lock.
        std::lock_guard lock(self->objectLock_);
        // Only the client this connect was queued for, and only while it is the current one: a client
        // replaced before its connect ran is left out (the launch of the one that replaced it follows),
        // so that no client connects twice. Compared by owner: a weak copy is never locked here, so
        // the thread never holds the last copy of a replaced client.
        const auto& current = self->_crvn_client;
        if (current && !current.owner_before(launched) && !launched.owner_before(current)) {
            adapter = self->_adapter;
            client = current;
        }
    }
    if (!client) {
        providerLog().log("skipping connect — core client replaced or dropped (self=%{public}p)", address);
        return;
    }

    corvane::ClientAPI::Status status;
    try {
        // Blocks this queue until the connect returns, with no lock and no reference to the
        // provider held. A stop can therefore take the lock and reach the client in the meantime.
        status = runCoreConnect(*client);
    } catch (const std::exception& e) {
        const std::string what = e.what();
        providerLog().error("core client connect threw exception: %{public}s", what);
        // The exception text ends up in an event, so text that is not valid UTF-8 is replaced by a
        // fixed sentence. Either handler turns the exception into an ordinary error status,
        // handled like a failed connect below.
        status = {true, "CORE_THREAD_EXCEPTION",
                  platform::foundation::isValidUTF8(what) ? what : "Corvane core threw exception"};
    } catch (...) {
        providerLog().error("core client connect threw non-standard exception");
        status = {true, "CORE_THREAD_EXCEPTION", "Corvane core threw non-std exception"};
    }
    providerLog().log("core connect() returned (self=%{public}p) error=%d status=%{public}s", address, status.error,
                      status.status);

    if (status.error) {
        std::string name = status.status;
        if (name.empty() || !platform::foundation::isValidUTF8(name)) {
            name = "CORE_THREAD_ERROR";
        }
        std::string info = platform::foundation::isValidUTF8(status.message) ? status.message : std::string();
        // Queued before the return handling below. The main queue runs blocks in order, so the
        // error event is handled before handleConnectReturn looks at the last event.
        onMain([weak, name = std::move(name), info = std::move(info)] {
            if (auto self = weak.lock()) {
                self->handleVpnEventWithName(name, info, true, true);
            }
        });
    }
    // The snapshot goes with the return handling, so the client is not destroyed on this thread after
    // its connect has released the thread's crypto state.
    onMain([weak, hold = ConnectHold{std::move(adapter), std::move(client)}] {
        if (auto self = weak.lock()) {
            self->handleConnectReturn(hold.client);
        }
    });
}

// Decides on the main queue what a returned connect means. In order: a replaced client is ignored,
// a waiting stop is completed, a park for credentials keeps the provider alive, a retry that has
// just taken over keeps the session, and otherwise the tunnel is cancelled.
void SystemTunnelProvider::handleConnectReturn(const std::shared_ptr<CoreVpnClient>& finishedClient)
{
    // A retry or a new start has installed another client meanwhile: this return is not the session's end.
    if (!clearCoreIfFinished(finishedClient)) {
        providerLog().log("connect returned for a replaced core client — keeping the session (self=%{public}p)",
                          static_cast<const void*>(this));
        return;
    }
    stopStatsTimer();
    if (auto power = this->power()) {
        power->setCore({});
    }

    // A requested stop is an ordinary end, so it is completed without a failure being reported or
    // a park being considered.
    if (_pending_stop_completion.get()) {
        executePendingStopCompletion();
        return;
    }
    std::string parkReason;
    bool parked = false;
    bool retryTookOver = false;
    {
        // Decided in one step with a credential retry, which leaves the park and installs its client in
        // one step too (and a re-park, which drops the client and parks in one): the session goes on
        // with a retry that came before, and a retry that comes after finds it ended.
        std::lock_guard lock(objectLock_);
        parkReason = _parkReason;
        // A park counts only while the adapter still exists.
        parked = _awaitingRetryCredentials.load() && _adapter != nullptr;
        if (!parked) {
            _parkReason.clear();
        }
        // The slot was emptied by clearCoreIfFinished above, so a client found in it now was
        // installed by a retry between the two locked steps.
        retryTookOver = !parked && _crvn_client != nullptr;
        _endedByConnectReturn = !parked && !retryTookOver;
    }
    if (parked) {
        providerLog().log("[Lifecycle] parking SE alive (last event=%{public}@) — awaiting credentials",
                          parkReason.empty() ? std::string("unknown") : parkReason);
        setReasserting(true);
        holdStartForUser(parkReason);
        return;
    }
    if (retryTookOver) {
        providerLog().log("connect returned while a credential retry took over — keeping the session (self=%{public}p)",
                          static_cast<const void*>(this));
        return;
    }
    // Set before the cancel, so that code run by the cancel already sees whether the last event
    // was a sticky one.
    _selfCancelAfterFailure.store(isStickyEvent(_lastEvent));
    cancelTunnelAfterFatalDelivery(sessionFailure());
}

// Builds the error the system is given from the last event. A code "CORE_THREAD_ERROR" with the
// message "timed out" becomes "CORE_THREAD_ERROR: timed out"; without a message the code stands
// alone. If the last event was not an error, there is no value and the cancel carries none.
std::optional<Error> SystemTunnelProvider::sessionFailure() const
{
    if (!_lastEvent || _lastEvent->eventType != CRVNEventTypeError || !_lastEvent->errorEvent) {
        return std::nullopt;
    }
    const auto& event = *_lastEvent->errorEvent;
    // The message is often the server's own text: the system shows it to people, escaped and cut short.
    std::string description = displayText(event.errorCode.value_or(""));
    if (const auto& message = event.errorMessage; message && !message->empty()) {
        description += ": " + displayText(*message);
    }
    return makeProviderError(kProviderErrorSessionFailed, std::move(description));
}

// Empties the client slot if it holds the finished client or is already empty, and returns true in
// both cases. False means another client is installed, which is left untouched. Check and removal
// share one lock, so a client installed in between can't be removed by mistake.
bool SystemTunnelProvider::clearCoreIfFinished(const std::shared_ptr<CoreVpnClient>& finishedClient)
{
    std::shared_ptr<CoreVpnClient> previous;
    {
        std::lock_guard lock(objectLock_);
        if (_crvn_client && _crvn_client != finishedClient)
            return false;
        previous = std::exchange(_crvn_client, nullptr);
    }
    // `previous` goes here, outside the lock: its destruction may call out.
    return true;
}

// Hands out a strong copy, so the caller can use the client without the lock even if it is
// replaced meanwhile.
std::shared_ptr<CoreVpnClient> SystemTunnelProvider::coreSnapshot() const
{
    std::lock_guard lock(objectLock_);
    return _crvn_client;
}

// Swaps the client under the lock and stops the old one outside it. Passing null just removes the
// current client. Setting the client that is already installed does nothing; going on would stop
// the very client meant to stay.
void SystemTunnelProvider::setCore(std::shared_ptr<CoreVpnClient> client)
{
    std::shared_ptr<CoreVpnClient> previous;
    {
        std::lock_guard lock(objectLock_);
        if (_crvn_client == client)
            return;
        previous = std::exchange(_crvn_client, std::move(client));
    }
    stopTakenClient(std::move(previous));
}

void SystemTunnelProvider::stopTakenClient(std::shared_ptr<CoreVpnClient> taken)
{
    if (!taken)
        return;
    // Its connect may have begun before it was taken out: only the field is reached by a later stop,
    // so a connect left running here would hold the connect thread for good. A client whose connect
    // has not begun never starts one (the connect finds it replaced, or it is stopped when it sets up).
    taken->requestStop();
    // `taken` goes here, outside the lock: its destruction may call out.
}

// Takes the completion out of the slot in one step, so of several callers one gets it and the
// others get null.
SystemTunnelProvider::Completion SystemTunnelProvider::claimPendingStartCompletion()
{
    std::lock_guard lock(objectLock_);
    return _pending_start_completion.exchange(nullptr);
}

// Reports a successful start: the completion is called without an error. The claim is made on the
// main queue at the time of the call, so if a failure path emptied the slot before then, nothing
// is called.
void SystemTunnelProvider::executePendingStartCompletion()
{
    onMain([weak = weakSelf()] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        if (auto completion = self->claimPendingStartCompletion()) {
            providerLog().log("executing pending start completion");
            completion(std::nullopt);
        }
    });
}

void SystemTunnelProvider::clearRetryCarryOptions()
{
    std::lock_guard lock(objectLock_);
    cleanseSecrets(_retryCarryOptions);
    _retryCarryOptions.reset();
}

namespace {
// The test hooks live in function-local statics, which are created on first use and so don't
// depend on the order in which other files' globals are set up.
std::mutex& testServiceMutex()
{
    static std::mutex mutex;
    return mutex;
}
std::shared_ptr<XPCService>& testService()
{
    static std::shared_ptr<XPCService> service;
    return service;
}

std::mutex& testConnectMutex()
{
    static std::mutex mutex;
    return mutex;
}
SystemTunnelProvider::ConnectFunction& testConnect()
{
    static SystemTunnelProvider::ConnectFunction connect;
    return connect;
}

corvane::ClientAPI::Status runCoreConnect(CoreVpnClient& client)
{
    SystemTunnelProvider::ConnectFunction connect;
    {
        std::lock_guard lock(testConnectMutex());
        // The function is copied under the lock and called after it is released. A connect can run
        // for a whole session, and holding the lock that long would block setConnectForTesting.
        connect = testConnect();
    }
    return connect ? connect(client) : connectCore(client);
}
}  // namespace

void SystemTunnelProvider::setConnectForTesting(ConnectFunction connect)
{
    std::lock_guard lock(testConnectMutex());
    testConnect() = std::move(connect);
}

// Gives the service a test installed, otherwise the shared one. It is looked up on each call, so a
// test's replacement takes effect from the next use.
std::shared_ptr<XPCService> SystemTunnelProvider::xpcService()
{
    {
        std::lock_guard lock(testServiceMutex());
        if (testService()) {
            return testService();
        }
    }
    return XPCService::shared();
}

void SystemTunnelProvider::setXPCServiceForTesting(std::shared_ptr<XPCService> service)
{
    std::lock_guard lock(testServiceMutex());
    testService() = std::move(service);
}

// The base class supplies shared_from_this, so the pointer has to be cast to this type. It throws
// if no shared_ptr owns the provider; code that may run during destruction uses weakSelf instead.
std::shared_ptr<SystemTunnelProvider> SystemTunnelProvider::sharedSelf()
{
    return std::static_pointer_cast<SystemTunnelProvider>(shared_from_this());
}

std::weak_ptr<SystemTunnelProvider> SystemTunnelProvider::weakSelf()
{
    // Empty once the provider is being destroyed (teardown runs from the destructor).
    return std::static_pointer_cast<SystemTunnelProvider>(weak_from_this().lock());
}
