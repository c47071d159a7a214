// The application's commands, as the XPC service hands them on: each handler runs on the XPC thread
// that delivered the command, touches the core only through a snapshot and the core's thread-safe
// entry points (which post onto its loop and return), and replies exactly once. The credential retry
// builds a new core client from the options carried over from the session's start.
//
// No secret of a command reaches a log line: passwords, responses, cookies, key passwords and
// application-control messages are logged as their presence or length only.
#include <algorithm>
#include <climits>
#include <utility>

#include "extension/ipc/xpc_service.hpp"
#include "extension/provider/core_vpn_client.hpp"
#include "extension/provider/power_event_coordinator.hpp"
#include "extension/provider/provider_log.hpp"
#include "extension/provider/system_tunnel_adapter.hpp"
#include "extension/provider/system_tunnel_provider.hpp"
#include "extension/provider/tunnel_config.hpp"
#include "platform/dispatch/queue.hpp"

namespace {

using platform::foundation::Dictionary;

constexpr const char* kNotStarted = "tunnel not started";
constexpr const char* kStopped = "tunnel stopped";
constexpr const char* kServerLocked = "server-locked — reconnect required";
constexpr const char* kEvalFailed = "config eval failed";
constexpr const char* kNotConnected = "not connected";
constexpr const char* kKeyPasswordOption = "crvn_private_key_password";

void succeed(const XPCServiceDelegate::Reply& reply)
{
    reply(CRVNCommandResult::successResult());
}

void fail(const XPCServiceDelegate::Reply& reply, const char* text)
{
    reply(CRVNCommandResult::failureWithMessage(std::string(text)));
}

bool present(const CRVNString& s)
{
    return s && !s->empty();
}

const std::string& orEmpty(const CRVNString& s)
{
    static const std::string empty;
    return s ? *s : empty;
}

// Runs `call` on the current core client; answers "not connected" without one.
template <typename Call>
void withClient(SystemTunnelProvider& provider, const XPCServiceDelegate::Reply& reply, Call call)
{
    const auto client = provider.coreSnapshot();
    if (!client)
        return fail(reply, kNotConnected);
    call(*client);
    succeed(reply);
}

// The retry's options hold the key password: overwritten before it goes. (They also share the
// profile text with the kept options: read-only data that goes with its last holder.)
struct RetryOptions {
    std::optional<Dictionary> options = Dictionary{};
    ~RetryOptions() { options->cleanse(kKeyPasswordOption); }
};

}  // namespace

void SystemTunnelProvider::connectWithCommand(XPCService&, std::shared_ptr<CRVNConnectCommand> command, Reply reply)
{
    providerLog().log("[XPC] connect profileId=%{public}@", command ? command->profileId : std::nullopt);
    const auto client = coreSnapshot();
    if (!client)
        return fail(reply, kNotStarted);
    // An immediate reconnect of the running session; the profile id is only logged.
    client->reconnect(0);
    succeed(reply);
}

void SystemTunnelProvider::disconnectWithReply(XPCService&, Reply reply)
{
    providerLog().log("[XPC] disconnect");
    succeed(reply);
    // The application does not wait for the core to stop; the provider is held until this has run.
    platform::dispatch::mainQueue()->async([self = sharedSelf()] {
        self->recordDeliberateDisconnect();
        self->teardownSession();
        self->cancelTunnelOnce(std::nullopt);
    });
}

void SystemTunnelProvider::dismissLastEventWithReply(XPCService&, Reply reply)
{
    providerLog().log("[XPC] dismissLastEvent");
    platform::dispatch::mainQueue()->async([weak = weakSelf()] {
        if (auto self = weak.lock()) {
            self->_lastEvent.reset();
            self->recordServiceState();
        }
    });
    succeed(reply);
}

void SystemTunnelProvider::ackOptionsProcessedForProfile(XPCService&, std::string profileId, bool hasDisconnectScripts,
                                                         Reply reply)
{
    providerLog().log("[XPC] ackOptionsProcessed profile=%{public}@ hasDisconnectScripts=%d", profileId,
                      hasDisconnectScripts ? 1 : 0);
    if (const auto options = _pendingOptions.get(); options && options->profileId == profileId)
        _pendingOptions.set(nullptr);
    if (profileId == currentProfileId())
        setSessionHasDisconnectScripts(hasDisconnectScripts);
    succeed(reply);
}

void SystemTunnelProvider::reconnectWithCommand(XPCService&, std::shared_ptr<CRVNReconnectCommand> command, Reply reply)
{
    const std::int64_t timeout = command ? command->timeoutSeconds : 0;
    providerLog().log("[XPC] reconnect timeout=%ld", static_cast<long>(timeout));
    withClient(*this, reply, [timeout](CoreVpnClient& client) {
        client.reconnect(static_cast<int>(std::clamp<std::int64_t>(timeout, INT_MIN, INT_MAX)));
    });
}

void SystemTunnelProvider::pauseWithReply(XPCService&, Reply reply)
{
    providerLog().log("[XPC] pause");
    withClient(*this, reply, [](CoreVpnClient& client) { client.pause("user"); });
}

void SystemTunnelProvider::resumeWithReply(XPCService&, Reply reply)
{
    providerLog().log("[XPC] resume");
    withClient(*this, reply, [](CoreVpnClient& client) { client.resume(); });
}

void SystemTunnelProvider::sendAppControl(XPCService&, std::shared_ptr<CRVNAppControlCommand> command, Reply reply)
{
    const CRVNString protocol = command ? command->protocol : std::nullopt;
    // The message may carry device-posture data: private.
    providerLog().log("[XPC] appControl proto=%{public}@ msg=%{private}@", protocol,
                      command ? command->message : std::nullopt);
    withClient(*this, reply, [&](CoreVpnClient& client) {
        client.send_app_control_channel_msg(orEmpty(protocol), orEmpty(command ? command->message : std::nullopt));
    });
}

void SystemTunnelProvider::sendChallengeResponse(XPCService&, std::shared_ptr<CRVNChallengeResponseCommand> command,
                                                 Reply reply)
{
    const CRVNString none;
    const CRVNString& response = command ? command->response : none;
    providerLog().log("[XPC] challengeResponse post_cc_msg len=%lu", static_cast<unsigned long>(orEmpty(response).size()));
    withClient(*this, reply, [&](CoreVpnClient& client) {
        client.post_cc_msg(orEmpty(response));
        _credentialsRequestFired.exchange(false);
        _credsProvided.exchange(true);
        _pendingCrText.set(nullptr);
    });
}

void SystemTunnelProvider::requestStateSnapshotWithReply(XPCService& service, Reply reply)
{
    pushCurrentStateAndStatsTo(service);
    succeed(reply);
}

void SystemTunnelProvider::provideCredentials(XPCService&, std::shared_ptr<CRVNProvideCredsCommand> command, Reply reply)
{
    const CRVNProvideCredsCommand empty;
    const CRVNProvideCredsCommand& creds = command ? *command : empty;
    providerLog().log("[XPC] provideCredentials (awaitingRetry=%d user=%d pass=%d response=%d cookie=%d)",
                      _awaitingRetryCredentials.load() ? 1 : 0, present(creds.username) ? 1 : 0,
                      present(creds.password) ? 1 : 0, present(creds.response) ? 1 : 0,
                      present(creds.challengeCookie) ? 1 : 0);
    // The requests already answered (or refused) are not replayed to a later application.
    _pendingCredentialsRequest.set(nullptr);
    _pendingChallenge.set(nullptr);
    _pendingCrText.set(nullptr);

    std::shared_ptr<SystemTunnelAdapter> adapter;
    bool stopped = false;
    {
        std::lock_guard lock(objectLock_);
        adapter = _adapter;
        stopped = _torndown || _endedByConnectReturn;
    }
    if (!adapter)
        return fail(reply, kNotStarted);
    if (stopped)
        return fail(reply, kStopped);
    if (_awaitingAppTakeover.load())
        return fail(reply, kServerLocked);

    // A command without a user name or password reuses the session's last ones.
    const auto [username, password] = _credSession.update_and_get(orEmpty(creds.username), orEmpty(creds.password));
    CredentialInputs inputs;
    mergeProvideCredsCommand(inputs.creds, creds, username.view(), password.view());
    attachCachedChallengeCookie(inputs.creds, _dcCache.take().view());

    providerLog().log("[Creds] recreating client for retry connect");
    auto client = std::make_shared<CoreVpnClient>(*adapter);
    std::shared_ptr<CoreVpnClient> replaced;
    {
        // The park ends in the same step as the new client comes in: the return of the refused
        // session's connect may still be on its way, and it keeps the session while the park lasts or
        // once it finds its client replaced, and ends it otherwise (a retry after that is refused).
        std::lock_guard lock(objectLock_);
        stopped = _torndown || _endedByConnectReturn;
        if (!stopped) {
            replaced = std::exchange(_crvn_client, client);
            _awaitingRetryCredentials.store(false);
        }
    }
    if (stopped)
        return fail(reply, kStopped);
    setReasserting(false);
    auto power = this->power();
    if (!power) {
        power = PowerEventCoordinator::initWithCore({});
        power->start();
        setPower(power);
    }
    power->setCore(client);
    // A client still connecting (a retry while a session runs) would hold the connect thread for good:
    // the retry's connect is queued behind it, and a later stop reaches only the newest client.
    if (replaced) {
        providerLog().log("[Creds] stopping the replaced core client");
        stopTakenClient(std::move(replaced));
    }

    // The carried-over options of the start; a key password given here is kept for later retries.
    RetryOptions retry;
    {
        std::lock_guard lock(objectLock_);
        if (_retryCarryOptions)
            retry.options = *_retryCarryOptions;
    }
    if (present(creds.privateKeyPassword)) {
        retry.options->set(kKeyPasswordOption, *creds.privateKeyPassword);
        std::lock_guard lock(objectLock_);
        if (!_torndown) {
            if (!_retryCarryOptions)
                _retryCarryOptions.emplace();
            _retryCarryOptions->cleanse(kKeyPasswordOption);
            _retryCarryOptions->set(kKeyPasswordOption, *creds.privateKeyPassword);
        }
    }

    auto config = TunnelConfig::loadFromProtocol(protocolConfiguration(), retry.options);
    const auto eval = client->evaluate_config(config);
    if (eval.error) {
        providerLog().log("[Creds] provideCredentials: config eval failed — %{public}s", eval.message);
        power->setCore({});
        setCore(nullptr);
        // A stop that came meanwhile waits for this client's connect, which will not run.
        executePendingStopCompletion();
        fail(reply, kEvalFailed);
        reportInvalidConfiguration(eval.message);
        cancelTunnelOnce(std::nullopt);
        return;
    }
    const auto* keyPassword = retry.options->getString(kKeyPasswordOption);
    if (!eval.private_key_password_required || (keyPassword && !keyPassword->empty())) {
        client->submit_credentials(inputs.creds);
        _credentialsRequestFired.exchange(false);
        _credsProvided.exchange(true);
        launchCrvnConnect(client);
        return succeed(reply);
    }
    providerLog().log("[Creds] provideCredentials: PKP still required — re-parking");
    power->setCore({});
    applyCredentialsPark(PreconnectDecision("PKP_REQUIRED", CRVNCredentialsRequestReasonPrivateKeyPassword));
    succeed(reply);
}
