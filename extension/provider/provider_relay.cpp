// The event relay: every core event, hopped onto the main queue, becomes the connection state the
// application sees, the cached last significant event, the service-state record for the agent's file,
// the banners the agent shows, and the requests that need the user (credentials, challenges, sign-in
// pages, disconnect scripts), which are kept and the application launched when no application listens.
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

#include "core/corvane/client/corvane_client.hpp"
#include "core/corvane/foundation/string_util.hpp"
#include "extension/ipc/agent_notifier.hpp"
#include "extension/provider/core_vpn_client.hpp"
#include "extension/provider/disconnect_scripts.hpp"
#include "extension/provider/power_event_coordinator.hpp"
#include "extension/provider/provider_log.hpp"
#include "extension/provider/service_state_record.hpp"
#include "extension/provider/session_coordinator.hpp"
#include "extension/provider/system_tunnel_provider.hpp"
#include "extension/tun/display_text.hpp"
#include "platform/dispatch/clock.hpp"
#include "platform/foundation/boot_session.hpp"
#include "platform/foundation/value.hpp"

namespace {

namespace fd = platform::foundation;

struct StateRow {
    std::string_view event;
    std::int64_t state;
};

// The core events that move the connection state the application shows.
constexpr StateRow kStateRows[] = {
    {"CONNECTING", CRVNConnectionStateConnecting},   {"AUTH_PENDING", CRVNConnectionStateAuthPending},
    {"GET_CONFIG", CRVNConnectionStateGetConfig},    {"ASSIGN_IP", CRVNConnectionStateAssignIP},
    {"RESOLVE", CRVNConnectionStateResolve},         {"WAIT", CRVNConnectionStateWait},
    {"WAIT_PROXY", CRVNConnectionStateWait},         {"CONNECTED", CRVNConnectionStateConnected},
    {"RECONNECTING", CRVNConnectionStateReconnecting}, {"PAUSE", CRVNConnectionStatePause},
    {"RESUME", CRVNConnectionStateResume},           {"DISCONNECTED", CRVNConnectionStateDisconnected},
};

// The state an event moves to; a fatal event outside the table fails the connection, any other one
// leaves the state alone.
std::optional<std::int64_t> stateForEvent(std::string_view name, bool fatal)
{
    for (const StateRow& row : kStateRows)
        if (row.event == name)
            return row.state;
    if (fatal)
        return CRVNConnectionStateFailed;
    return std::nullopt;
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> words)
{
    for (std::string_view word : words)
        if (text.find(word) != std::string_view::npos)
            return true;
    return false;
}

bool containsAnyIgnoringCase(std::string_view text, std::initializer_list<std::string_view> words)
{
    const std::string lower = corvane::string::to_lower_copy(text);
    for (std::string_view word : words)
        if (lower.find(corvane::string::to_lower_copy(word)) != std::string::npos)
            return true;
    return false;
}

std::shared_ptr<CRVNConnectionInfo> connectionInfoFrom(const corvane::ClientAPI::ConnectionInfo& facts)
{
    auto info = std::make_shared<CRVNConnectionInfo>();
    info->serverIP = facts.server_ip;
    info->clientIP = facts.client_ip;
    info->vpnIP4 = facts.vpn_ip4;
    info->vpnIP6 = facts.vpn_ip6;
    info->gateway4 = facts.gw4;
    info->gateway6 = facts.gw6;
    info->tunName = facts.tun_name;
    info->username = facts.user;
    info->serverHost = facts.server_host;
    info->serverProto = facts.server_proto;
    // The port text read as the platform reads a number out of a string (0 when it holds none).
    info->serverPort = fd::Value(facts.server_port).int64Value();
    return info;
}

std::shared_ptr<CRVNEvent> infoEvent(std::string protocol, std::string payload)
{
    auto info = std::make_shared<CRVNInfoEvent>();
    info->protocol = std::move(protocol);
    info->payload = std::move(payload);
    return CRVNEvent::eventWithInfoEvent(std::move(info));
}

bool isErrorEvent(const std::shared_ptr<CRVNEvent>& event)
{
    return event && event->eventType == CRVNEventTypeError;
}

// An event's text as host control shows it: on one line (the pushed options and the statistics of a
// time-out span several; white space runs become one blank), without secrets, and as displayText shows
// text (control characters escaped, a long text cut short).
std::string reportedText(const std::string& name, const std::string& info)
{
    std::string text;
    bool blank = false;
    for (const char c : redactedEventInfo(name, info)) {
        if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
            blank = !text.empty();
            continue;
        }
        if (blank)
            text += ' ';
        blank = false;
        text += c;
    }
    return displayText(text);
}

}  // namespace

void SystemTunnelProvider::handleVpnEventWithName(const std::string& name, const std::string& info, bool isError,
                                                  bool isFatal)
{
    const auto& log = providerLog();
    // A retired provider's core may still report once; it only gets stopped again.
    if (_stopOnNextCoreEvent) {
        _stopOnNextCoreEvent = false;
        log.info("[RETIRE] core callback after churning retire \xe2\x80\x94 re-stopping (self=%{public}p)", this);
        stopCoreSnapshot();
        return;
    }
    const std::shared_ptr<XPCService> service = xpcService();
    // Host control tells the operator what the application hears.
    reportConnectionEvent(name, reportedText(name, info), isError);

    // 2. The state and the side effects of its row.
    const std::optional<std::int64_t> newState = stateForEvent(name, isFatal);
    if (name == "PAUSE" || name == "RESUME") {
        if (const auto coordinator = power())
            coordinator->onCoreStatePaused(name == "PAUSE");
    } else if (name == "DISCONNECTED") {
        notifyAgentOfConnectionEnded();
        notifyAgentOfDisconnected();
    }

    // 3. The connection facts, only for "CONNECTED"; the snapshot keeps the client for the whole relay.
    const std::shared_ptr<CoreVpnClient> client = coreSnapshot();
    std::shared_ptr<CRVNConnectionInfo> connectionInfo;
    if (name == "CONNECTED" && client) {
        const corvane::ClientAPI::ConnectionInfo facts = client->connection_info();
        if (facts.defined)
            connectionInfo = connectionInfoFrom(facts);
    }

    // 4. A challenge is delivered on its own path (step 11), never cached or recorded.
    const bool challenge = name == "DYNAMIC_CHALLENGE";

    // 5. The state event.
    if (newState) {
        {
            std::lock_guard<std::recursive_mutex> guard(objectLock_);
            _currentState = *newState;
            _currentConnectionInfo = connectionInfo;
        }
        const auto event = stampEvent(CRVNEvent::eventWithState(*newState, connectionInfo));
        if (!challenge)
            cacheIfSignificant(event);
        if (!challenge && (isStickyEvent(event) || (name == "DISCONNECTED" && isStickyEvent(_lastEvent))))
            sendFatalPathEvent(event);
        else
            service->sendEvent(event, this);
    }

    // 6. The error event.
    if (isError && !challenge) {
        auto event = stampEvent(makeErrorEvent(name, info));
        cacheIfSignificant(event);
        sendFatalPathEvent(std::move(event));
        // A key the application must choose or fix needs its dialog; a failed signature does not.
        const bool needsApp =
            name == "EPKI_INVALID_ALIAS" ||
            (name == "EPKI_ERROR" &&
             !containsAny(info, {"SecKeyCreateSignature", "sign failed", "sign alias", "sign input"}));
        if (needsApp && !service->appProxy()) {
            log.log("[EPKI] no XPC consumer \xe2\x80\x94 launching app for %{public}@", name);
            launchApp();
        }
    }

    // 7. The agent's service-state file follows every state change and error.
    if ((isError || newState) && !challenge)
        recordServiceState();

    // 8. Connected.
    if (name == "CONNECTED") {
        const auto coordinator = power();
        if (coordinator && coordinator->consumeResumeFromSleep()) {
            log.log("[Event] CONNECTED after sleep-induced resume \xe2\x80\x94 no banner");
        } else {
            std::string host;
            if (connectionInfo && connectionInfo->serverHost)
                host = *connectionInfo->serverHost;
            notifyAgentOfConnected(host);
        }
        startStatsTimer();
        _hasConnected.exchange(true);
        _credentialsRequestFired.exchange(false);
        _credsProvided.exchange(false);
        // The session's secrets are not needed once connected; a later retry reads them afresh.
        platform::dispatch::mainQueue()->async([weak = weakSelf()] {
            if (const auto self = weak.lock()) {
                self->_credSession.wipe();
                self->_dcCache.clear();
            }
        });
    }

    // 9. Server information: sign-in pages and challenge texts need the application.
    if (name == "INFO" && !info.empty()) {
        auto event = stampEvent(infoEvent("", info));
        const bool crText = info.starts_with("CR_TEXT");
        const bool redirect = isAuthRedirectInfo(*event->infoEvent);
        if (crText || redirect) {
            if (redirect)
                cacheIfSignificant(event);
            if (service->appProxy()) {
                service->sendEvent(event, this);
            } else {
                log.log("[Event] no XPC consumer \xe2\x80\x94 GUI-auth INFO (CR_TEXT/WEB_AUTH), buffering + launching app");
                if (crText)
                    _pendingCrText.set(event);
                launchApp();
            }
        } else {
            service->sendEvent(event, this);
        }
    }

    // 10. The pushed options; the application runs their disconnect scripts.
    if (name == "OPTIONS" && !info.empty()) {
        auto event = stampEvent(infoEvent("OPTIONS", info));
        if (service->appProxy()) {
            service->sendEvent(event, this);
        } else {
            _pendingOptions.set(event);
            if (hasDisconnectScripts(info)) {
                log.log("[Event] no XPC consumer \xe2\x80\x94 OPTIONS with client scripts, buffering + launching app");
                launchApp();
            } else {
                log.log("[Event] no XPC consumer \xe2\x80\x94 OPTIONS without client scripts, buffering only (no launch)");
            }
        }
    }

    // 11. A dynamic challenge parks the session until the application answers it.
    if (challenge && !info.empty()) {
        _awaitingRetryCredentials.exchange(true);
        {
            std::lock_guard<std::recursive_mutex> guard(objectLock_);
            _parkReason = name;
        }
        _dcCache.store(info);
        auto event = std::make_shared<CRVNChallengeEvent>();
        event->cookie = info;
        deliverChallengeEvent(std::move(event));
    }

    // 12. A refused login asks for credentials once per attempt, unless the account itself is refused.
    if (name == "AUTH_FAILED") {
        const bool refused = containsAnyIgnoringCase(info, {"REVOKED", "CERT_REVOKE", "ADMIN_SUSPEND", "Connectivity is blocked"});
        if (!_credsProvided.load() && !_credentialsRequestFired.load() && !refused) {
            _awaitingRetryCredentials.exchange(true);
            {
                std::lock_guard<std::recursive_mutex> guard(objectLock_);
                _parkReason = name;
            }
            const bool hadConnected = _hasConnected.load();
            _credentialsRequestFired.exchange(true);
            fireCredentialsRequired(hadConnected ? CRVNCredentialsRequestReasonAuthFailed
                                                 : CRVNCredentialsRequestReasonRequired);
        }
    }

    // 13. The failure banner, unless the user is being asked for credentials instead.
    if (isError && isFatal && !challenge && !_awaitingRetryCredentials.load())
        notifyAgentOfConnectionFailure(name, name == "CONNECTION_TIMEOUT" ? std::string() : info);
}

bool SystemTunnelProvider::isAuthRedirectInfo(const CRVNInfoEvent& info)
{
    if (!info.payload || info.payload->empty())
        return false;
    const std::string_view payload = *info.payload;
    return payload.starts_with("OPEN_URL") || payload.starts_with("WEB_AUTH");
}

bool SystemTunnelProvider::isStickyEvent(const std::shared_ptr<CRVNEvent>& event)
{
    if (!event)
        return false;
    switch (event->eventType) {
    case CRVNEventTypeState:
        return event->connectionState == CRVNConnectionStateFailed;
    case CRVNEventTypeError:
        return true;
    case CRVNEventTypeInfo:
        return event->infoEvent && isAuthRedirectInfo(*event->infoEvent);
    default:
        return false;
    }
}

void SystemTunnelProvider::cacheIfSignificant(std::shared_ptr<CRVNEvent> event)
{
    if (!event)
        return;
    const bool stateEvent = event->eventType == CRVNEventTypeState;
    if (stateEvent && event->connectionState == CRVNConnectionStateConnected)
        _lastEvent = nullptr;
    else if (isStickyEvent(event))
        _lastEvent = std::move(event);
    else if (stateEvent && event->connectionState == CRVNConnectionStateDisconnected && !isStickyEvent(_lastEvent))
        _lastEvent = std::move(event);
}

std::string SystemTunnelProvider::connectionStateString(std::int64_t state)
{
    if (state == CRVNConnectionStateConnected)
        return "Connected";
    if (state >= CRVNConnectionStateConnecting && state < CRVNConnectionStateDisconnected)
        return "Connecting";
    return "Disconnected";
}

void SystemTunnelProvider::recordServiceState()
{
    if (!CRVNSessionCoordinator::shared().isCurrent(this))
        return;
    const auto& log = providerLog();
    std::int64_t state;
    {
        std::lock_guard<std::recursive_mutex> guard(objectLock_);
        state = _currentState;
    }
    const auto connection = xpcService()->consoleValidatedUserAgentConnection();
    if (!connection) {
        const std::string name = connectionStateString(state);
        if (const std::uint64_t count = _skippedStateRecords.count(name); count == 1)
            log.log("[Event] recordServiceState skipped \xe2\x80\x94 no user-agent link (state=%{public}@ not persisted)", name);
        else if (count > 1)
            log.log("[Event] recordServiceState skipped \xe2\x80\x94 no user-agent link (state=%{public}@ not persisted; %lu "
                    "such records since the last such line)",
                    name, static_cast<unsigned long>(count));
        return;
    }

    ServiceStateInputs in;
    in.connectionState = connectionStateString(state);
    if (isErrorEvent(_lastEvent)) {
        in.connectionState = "Error";
        if (const auto& error = _lastEvent->errorEvent) {
            in.errorCode = error->errorCode.value_or("");
            in.errorMessage = error->errorMessage.value_or("");
        }
    } else if (_lastEvent && _lastEvent->eventType == CRVNEventTypeState &&
               _lastEvent->connectionState == CRVNConnectionStateFailed) {
        in.connectionState = "Error";
        in.errorCode = "UNKNOWN_ERROR";
    }
    in.now = fd::Date(platform::dispatch::wallNow());
    in.bootSessionUuid = fd::bootSessionUUID();
    in.profileId = currentProfileId();
    in.pendingDisconnectScripts = pendingDisconnectScripts();
    const ServiceStateRecord record = ServiceStateRecord::make(in);
    if (record.pendingDisconnectScripts)
        log.log("[Event] recordServiceState \xe2\x86\x92 onDisconnect scripts pending (profile=%{public}@)", in.profileId);
    std::optional<std::string> json = record.json();
    if (!json)
        return;

    log.log("[Event] recordServiceState \xe2\x86\x92 agent (state=%{public}@)", record.lastConnectionState);
    const platform::log::Logger* logger = &log;
    const auto proxy = connection->remoteObjectProxyWithErrorHandler<CRVNUserAgentXPC>(
        [logger](const fd::Error& error) { logger->error("[Event] recordServiceState proxy error: %{public}@", error); });
    proxy->persistLastEventJSON(std::move(*json), [logger](CRVNUserAgentXPC::Error error) {
        if (error)
            logger->log("[Event] recordServiceState failed: %{public}@", *error);
    });
}

void SystemTunnelProvider::recordDeliberateDisconnect()
{
    _lastEvent = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(objectLock_);
        _currentState = CRVNConnectionStateDisconnected;
    }
    recordServiceState();
}

void SystemTunnelProvider::pushCurrentStateAndStatsTo(XPCService& service)
{
    // The main queue writes these three under the lock; copying them out together keeps the state,
    // its connection facts and the statistics of one moment.
    std::int64_t state;
    std::shared_ptr<CRVNConnectionInfo> info;
    std::shared_ptr<CRVNStats> stats;
    {
        std::lock_guard<std::recursive_mutex> guard(objectLock_);
        state = _currentState;
        info = _currentConnectionInfo;
        stats = _currentStats;
    }
    if (!stats) {
        stats = std::make_shared<CRVNStats>();
        stats->speedDownload = fd::Array{};
        stats->speedUpload = fd::Array{};
    }
    service.sendEvent(stampEvent(CRVNEvent::eventWithState(state, std::move(info))));
    service.sendEvent(stampEvent(CRVNEvent::eventWithStats(std::move(stats))));
}

void SystemTunnelProvider::xpcServiceDidConnectApp(XPCService& service)
{
    const auto& log = providerLog();
    log.log("[XPC] app connected \xe2\x80\x94 pushing initial state+stats burst");
    pushCurrentStateAndStatsTo(service);
    // What waited for an application, in the order the user meets it; kept until a command or the next
    // start clears it, so a second application connection gets it too.
    if (const auto request = _pendingCredentialsRequest.get()) {
        log.log("[Creds] XPC connected \xe2\x80\x94 delivering buffered credentialsRequired");
        service.sendEvent(stampEvent(CRVNEvent::eventWithCredentialsRequest(request)));
    }
    if (const auto challenge = _pendingChallenge.get()) {
        log.log("[Event] XPC connected \xe2\x80\x94 delivering buffered DYNAMIC_CHALLENGE");
        service.sendEvent(stampEvent(CRVNEvent::eventWithChallenge(challenge)));
    }
    if (const auto crText = _pendingCrText.get()) {
        log.log("[Event] XPC connected \xe2\x80\x94 delivering buffered CR_TEXT");
        service.sendEvent(crText);
    }
    if (const auto options = _pendingOptions.get()) {
        log.log("[Event] XPC connected \xe2\x80\x94 delivering buffered OPTIONS");
        service.sendEvent(options);
    }
    // The cached event belongs to the main queue; it follows everything sent above.
    platform::dispatch::mainQueue()->async([self = sharedSelf(), keep = service.shared_from_this()] {
        const std::shared_ptr<CRVNEvent> last = self->_lastEvent;
        if (!last)
            return;
        providerLog().log("[Event] XPC connected \xe2\x80\x94 replaying cached last-event");
        if (isErrorEvent(last))
            keep->sendEvent(self->stampEvent(CRVNEvent::eventWithState(CRVNConnectionStateFailed, nullptr)));
        keep->sendEvent(last);
    });
}

void SystemTunnelProvider::deliverChallengeEvent(std::shared_ptr<CRVNChallengeEvent> challenge)
{
    const auto& log = providerLog();
    const auto service = xpcService();
    if (service->appProxy()) {
        log.log("[Event] DYNAMIC_CHALLENGE \xe2\x86\x92 XPC (app proxy live)");
        service->sendEvent(stampEvent(CRVNEvent::eventWithChallenge(std::move(challenge))), this);
    } else {
        log.log("[Event] no XPC consumer \xe2\x80\x94 buffering DYNAMIC_CHALLENGE and launching app");
        _pendingChallenge.set(std::move(challenge));
        launchApp();
    }
}

void SystemTunnelProvider::fireCredentialsRequired(std::int64_t reason)
{
    const auto& log = providerLog();
    auto request = std::make_shared<CRVNCredentialsRequestEvent>();
    request->profileId = currentProfileId();
    request->reason = reason;
    request->hasStaticChallenge = _hasStaticChallenge.load();
    _pendingCredentialsRequest.set(request);
    const auto service = xpcService();
    if (service->appProxy()) {
        log.log("[Creds] credentialsRequired \xe2\x86\x92 XPC reason=%ld profileId=%{public}@ staticChallenge=%d",
                static_cast<long>(reason), *request->profileId, static_cast<int>(request->hasStaticChallenge));
        service->sendEvent(stampEvent(CRVNEvent::eventWithCredentialsRequest(std::move(request))), this);
    } else {
        log.log("[Creds] no XPC consumer \xe2\x80\x94 buffering credentialsRequired and launching app");
        launchApp();
    }
}

void SystemTunnelProvider::launchApp()
{
    const auto& log = providerLog();
    const auto connection = xpcService()->consoleValidatedUserAgentConnection();
    if (!connection) {
        log.log("[Launch] no console user-agent channel \xe2\x80\x94 app not launched (event stays buffered)");
        return;
    }
    const platform::log::Logger* logger = &log;
    const auto proxy = connection->remoteObjectProxyWithErrorHandler<CRVNUserAgentXPC>(
        [logger](const fd::Error& error) { logger->error("[Launch] agent proxy error: %{public}@", error); });
    proxy->launchAppWithReply([logger](CRVNUserAgentXPC::Error error) {
        if (error)
            logger->log("[Launch] agent could not launch app: %{public}@", *error);
        else
            logger->log("[Launch] app launched via user agent");
    });
}

void SystemTunnelProvider::notifyAgentOfConnected(const std::string& serverHost)
{
    if (!CRVNSessionCoordinator::shared().isCurrent(this)) {
        providerLog().log("[Event] superseded provider connected \xe2\x80\x94 no banner (self=%{public}p)", this);
        return;
    }
    AgentNotifier::notifyConnectedWithServer(serverHost, providerLog());
}

void SystemTunnelProvider::notifyAgentOfConnectionEnded()
{
    AgentNotifier::notifyConnectionEndedWithLog(providerLog());
}

void SystemTunnelProvider::notifyAgentOfDisconnected()
{
    const auto& log = providerLog();
    if (!CRVNSessionCoordinator::shared().isCurrent(this)) {
        log.log("[Event] superseded provider disconnected \xe2\x80\x94 no banner (self=%{public}p)", this);
        return;
    }
    const bool takeover = _awaitingAppTakeover.load();
    if (takeover || _awaitingRetryCredentials.load()) {
        log.log("[Event] parked awaiting user (%{public}s) \xe2\x80\x94 no disconnect banner",
                takeover ? "app takeover" : "credentials");
        return;
    }
    // One disconnected banner per session: the flag is taken in one step, so two paths that both see
    // the end cannot both announce it.
    if (!_disconnectAnnounced.exchange(true))
        AgentNotifier::notifyDisconnectedWithLog(log);
    else
        log.log("[Event] disconnect already announced this session \xe2\x80\x94 no banner");
}

void SystemTunnelProvider::notifyAgentOfConnectionFailure(const std::string& code, const std::string& message)
{
    if (!CRVNSessionCoordinator::shared().isCurrent(this)) {
        providerLog().log("[Event] superseded provider fatal \xe2\x80\x94 no banner (self=%{public}p)", this);
        return;
    }
    // The banner shows the server's text to the user as the log shows it: escaped and cut short.
    AgentNotifier::notifyConnectionFailed(code, displayText(message), providerLog());
}

bool SystemTunnelProvider::isNetworkExtensionFatalStopReason(std::int64_t reason)
{
    return reason == 2 || reason == 5 || reason == 11;
}
