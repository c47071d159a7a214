#pragma once
// The extension's packet-tunnel provider: the object the system makes for one tunnel session and asks to
// start and stop it. It feeds the core client its configuration and credentials, runs the core's connect
// on its own serial queue "corvane", parks a start while credentials or the user agent are missing,
// relays the core's events and statistics to the application, answers the application's commands and
// hands the core's packets and network settings to the system through its `SystemTunnelAdapter`.
//
// One class, several source files: each section below names the file that defines its methods.
//
// Threads and guards (each field says which applies):
// - lock: the object lock `objectLock_` (recursive, short sections only, never held while calling out);
// - atomic: a one-byte flag written by atomic exchange, readable anywhere;
// - main: touched only on the main queue;
// - start path: written by the start (which runs on one thread at a time), read elsewhere only as noted.
// The core client runs on "corvane"; every other user of it works on a copy from `coreSnapshot()`.
//
// The host makes providers with make_shared and calls `init()` right after; the provider reaches itself
// weakly (`weakSelf()`) from every block it queues, so a queued block never keeps it alive unless its
// section says so.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/corvane/client/client_api_records.hpp"
#include "extension/ipc/dpc_router.hpp"
#include "extension/ipc/messages.hpp"
#include "extension/ipc/xpc_service.hpp"
#include "extension/provider/credential_holders.hpp"
#include "extension/provider/credential_inputs.hpp"
#include "platform/dispatch/clock.hpp"
#include "platform/dispatch/queue.hpp"
#include "platform/dispatch/timer.hpp"
#include "platform/foundation/atomic_property.hpp"
#include "platform/foundation/data.hpp"
#include "platform/foundation/error.hpp"
#include "platform/foundation/notification_center.hpp"
#include "platform/foundation/value.hpp"
#include "platform/log/repeat_summary.hpp"
#include "platform/ne/network_settings.hpp"
#include "platform/ne/packet_tunnel_provider.hpp"
#include "platform/sysconfig/dynamic_store.hpp"

// Tests of each provider file specialise this (with a tag type of their own) to reach private fields.
template <typename Tag>
struct ProviderTestAccess;

class CaptivePortalDetector;
class CoreVpnClient;
class PowerEventCoordinator;
class SystemTunnelAdapter;

// The provider's errors: domain, codes, and the texts of the two codes whose description is not the
// message of an error event.
inline constexpr const char* kProviderErrorDomain = "corvane.client.app.tunnelext";
inline constexpr std::int64_t kProviderErrorUserChanged = 1001;
inline constexpr std::int64_t kProviderErrorCredsStorage = 1002;
inline constexpr std::int64_t kProviderErrorProfileUnavailable = 1003;  // also the keychain-locked time-out
inline constexpr std::int64_t kProviderErrorServerLockedTimeout = 1004;
inline constexpr std::int64_t kProviderErrorEpki = 1005;
inline constexpr std::int64_t kProviderErrorBasicAuthProxy = 1006;
inline constexpr std::int64_t kProviderErrorSuperseded = 1007;
// The error a session that failed on an error event cancels the tunnel with, so that the system can say
// why: its description is that event ("AUTH_FAILED: ...").
inline constexpr std::int64_t kProviderErrorSessionFailed = 1008;
inline constexpr const char* kBasicAuthProxyBlockedText = "Basic proxy auth blocked";
inline constexpr const char* kSupersededText = "Superseded by another VPN configuration";

// An error of the provider's domain; the description is what the user reads.
platform::foundation::Error makeProviderError(std::int64_t code, std::string description);
// A stamped-ready error event (`eventWithError:` of an error with `code` and `message`).
std::shared_ptr<CRVNEvent> makeErrorEvent(std::string code, std::string message);

class SystemTunnelProvider : public platform::ne::PacketTunnelProvider,
                             public XPCServiceDelegate,
                             public DpcRouterDelegate {
public:
    using Completion = platform::ne::PacketTunnelProvider::Completion;
    using StopCompletion = std::function<void()>;
    using Packets = std::vector<platform::foundation::Data>;
    // Called once per batch read from the packet flow, on the flow's thread; the batch is the flow's.
    // Answers whether the loop reads on: false holds it until resumeReceivingPackets.
    using PacketBatchHandler = std::function<bool(const Packets& packets)>;

    // ===== provider_start.cpp: life, the start, the connect =====

    // Made by the host only (make_shared through startSystemExtensionMode or a test's host).
    SystemTunnelProvider();
    // Stops observing notifications, runs teardownSession and cleanses the kept start options.
    ~SystemTunnelProvider() override;
    SystemTunnelProvider(const SystemTunnelProvider&) = delete;
    SystemTunnelProvider& operator=(const SystemTunnelProvider&) = delete;

    // Registers with the session coordinator (which retires the previous provider), reports state 0 to
    // the application and observes the agent endpoint-ready notification.
    void init() override;
    // Every gate of the start in order; returns without waiting for the connection. The completion runs
    // at most once: nil at "CONNECTED", an error when the start fails, a park times out or the provider
    // is retired. Runs on the calling thread (host queue, main queue or the global queue on re-entry).
    void startTunnelWithOptions(std::optional<platform::foundation::Dictionary> options,
                                Completion completionHandler) override;

    // "crvnProfileId" of the provider configuration, or "" when absent. Any thread.
    std::string currentProfileId() const;
    // Sets the event's profile id to currentProfileId() and returns it. Any thread.
    std::shared_ptr<CRVNEvent> stampEvent(std::shared_ptr<CRVNEvent> event) const;
    // The stamped error event of a failure the provider finds itself (not the core's), told to the
    // system as well: with `why`, when given, in place of the message (what the user is not shown,
    // such as which profile is missing). Any thread.
    std::shared_ptr<CRVNEvent> ownErrorEvent(const std::string& code, const std::string& message,
                                             const std::string& why = {});
    // The serial queue "corvane" (the core's thread), created on first use under the lock.
    std::shared_ptr<platform::dispatch::Queue> crvn_queue();
    // Queues the connect of `client` on crvn_queue(); it runs only if `client` is the current client
    // then. Any thread.
    void launchCrvnConnect(const std::shared_ptr<CoreVpnClient>& client);
    // A copy of the current core client (empty when there is none), taken under the lock. Any thread.
    std::shared_ptr<CoreVpnClient> coreSnapshot() const;
    // Replaces the current core client under the lock and asks the previous one to stop (it goes when
    // its last copy does). Any thread.
    void setCore(std::shared_ptr<CoreVpnClient> client);
    // The held start completion, handed out once (empty when none is held). Any thread.
    Completion claimPendingStartCompletion();
    // On the main queue: completes a held start completion with no error. Any thread.
    void executePendingStartCompletion();
    // Tells the system why the profile was refused, where neither the application nor the cancel does
    // (`message`: the core's evaluation message). Any thread.
    void reportInvalidConfiguration(const std::string& message);
    // Drops the credential-retry options under the lock, cleansing their secrets (teardown step 8).
    void clearRetryCarryOptions();

    // The XPC service every provider talks through: the process's (XPCService::shared()) unless a test
    // installed its own (null puts the process's back). Use it instead of XPCService::shared().
    static std::shared_ptr<XPCService> xpcService();
    static void setXPCServiceForTesting(std::shared_ptr<XPCService> service);
    // The connect the connect block runs: connectCore unless a test installed another (null puts it back).
    using ConnectFunction = std::function<corvane::ClientAPI::Status(CoreVpnClient&)>;
    static void setConnectForTesting(ConnectFunction connect);

    // The provider as a shared/weak pointer of its own type, once the host made it. In the destructor
    // weakSelf() is empty (and sharedSelf() throws std::bad_weak_ptr).
    std::shared_ptr<SystemTunnelProvider> sharedSelf();
    std::weak_ptr<SystemTunnelProvider> weakSelf();

    // ===== provider_stop.cpp: stop, cancel, held cancel, retirement, console watch =====

    void stopTunnelWithReason(platform::ne::ProviderStopReason reason, StopCompletion completionHandler) override;
    void executePendingStopCompletion();
    // Ends the session once; any thread, any number of times; never cancels, never completes.
    void teardownSession();
    void stopCoreSnapshot();
    // Sends cancelTunnelWithError once per provider (outside the lock); later calls are logged and dropped.
    void cancelTunnelOnce(std::optional<platform::foundation::Error> error);
    bool cancelIssued() const;
    // Main queue.
    void sendFatalPathEvent(std::shared_ptr<CRVNEvent> event);
    void onFatalPathEventSettled(bool delivered);
    void cancelTunnelAfterFatalDelivery(std::optional<platform::foundation::Error> error);
    void releaseHeldCancel(const char* reason);
    void settleHeldCancelSupersededBy(const std::string& successorProfileId);
    // Returns at once; the retirement runs on the main queue.
    void retireSupersededByProfile(std::string successorProfileId);
    void startConsoleWatch();
    void stopConsoleWatch();
    void handleConsoleUserFUSChange();

private:
    // provider_stop.cpp helpers, main queue: the retirement's body; ends a held cancel (hold, grace
    // timer, in-flight count) and hands out its error.
    void retireOnMain(const std::string& successorProfileId);
    std::optional<platform::foundation::Error> takeHeldCancel();
    // The held cancel's pending 0.5 s grace.
    std::shared_ptr<platform::dispatch::Cancelable> heldCancelGrace_;

public:

    // ===== provider_parks.cpp: the four parks =====

    void enterCredsEndpointWaitingForProfile(const std::string& profileId, Completion completionHandler);
    // Whose agent a start by profile id needs, as the operator is told: "the user's agent (companiond)
    // of NAME (uid N)".
    std::string owningUsersAgent() const;
    // Observer of the agent endpoint-ready notification (any thread).
    void userAgentEndpointReady();
    Completion claimCredsEndpointPending();
    void resumeStartTunnelAfterEndpointWait();
    void enterCredsLockedReassertingForProfile(const std::string& profileId, Completion completionHandler);
    Completion claimCredsLockPending();
    void retryCredsLoadAfterUnlock();
    void handleCredsLockedTimeout();
    void applyCredentialsPark(const PreconnectDecision& decision);
    // Tells the system that the pending start waits for the user, and for what: what `reason` (a
    // pre-connect decision's reason or the core event that parked the session) asks of them.
    void holdStartForUser(std::string_view reason);
    void parkAwaitingAppTakeover(std::int64_t requestReason, double deadlineSeconds);
    void handleAppTakeoverTimeout();
    // Under the lock: whether any of the four parks is active.
    bool isAwaitingExternalTakeover() const;
    // Ends every park without calling the held completions.
    void tearDownCredsRetryState();

private:
    // The fields of EndpointWait and CredsLocked, the two parks that hold the start completion
    // themselves, for their shared entry and claim (provider_parks.cpp).
    struct HeldParkFields;
    HeldParkFields endpointPark();
    HeldParkFields lockPark();
    // Hands the park's held completion out once and ends its reasserting; `claimedMark`, when given, is
    // set under the lock when this claim ended a pending park.
    Completion claimHeldParkOnce(const HeldParkFields& park, bool* claimedMark);

public:

    // ===== provider_commands.cpp: the application's commands (XPCServiceDelegate) =====

    void connectWithCommand(XPCService& service, std::shared_ptr<CRVNConnectCommand> command, Reply reply) override;
    void disconnectWithReply(XPCService& service, Reply reply) override;
    void reconnectWithCommand(XPCService& service, std::shared_ptr<CRVNReconnectCommand> command,
                              Reply reply) override;
    void pauseWithReply(XPCService& service, Reply reply) override;
    void resumeWithReply(XPCService& service, Reply reply) override;
    void sendAppControl(XPCService& service, std::shared_ptr<CRVNAppControlCommand> command, Reply reply) override;
    void sendChallengeResponse(XPCService& service, std::shared_ptr<CRVNChallengeResponseCommand> command,
                               Reply reply) override;
    void requestStateSnapshotWithReply(XPCService& service, Reply reply) override;
    void provideCredentials(XPCService& service, std::shared_ptr<CRVNProvideCredsCommand> command,
                            Reply reply) override;
    void dismissLastEventWithReply(XPCService& service, Reply reply) override;
    void ackOptionsProcessedForProfile(XPCService& service, std::string profileId, bool hasDisconnectScripts,
                                       Reply reply) override;

    // ===== provider_flow.cpp: network settings, packet flow, sleep and wake, device posture =====

    // Blocks until the system answers; nil on success.
    std::optional<platform::foundation::Error> applyNetworkSettingsSync(
        std::optional<platform::ne::PacketTunnelNetworkSettings> settings);
    // Blocks at most 5 s.
    void clearNetworkSettingsTransient(bool transient);
    void beginReasserting();
    // Arms the read loop once per provider; a later call only logs and keeps the first handler.
    void startReceivingPacketsWithHandler(PacketBatchHandler handler);
    // One read of the loop; the handler is shared by every read, not copied per batch.
    void readPacketsRepeatedlyWithHandler(std::shared_ptr<const PacketBatchHandler> handler);
    // Reads on after the handler answered false: once per such answer, from any thread, before or after
    // that answer reached the loop.
    void resumeReceivingPackets();
    // `ipVersion` 4 or 6; anything else is logged, dropped and false.
    bool tun_send(const platform::foundation::Data& packet, std::uint32_t ipVersion);
    // Several packets as one write of the flow, each with its protocol family; what the flow took.
    platform::ne::PacketTunnelFlow::WriteCount tun_sendPackets(std::span<const platform::foundation::Data> packets,
                                                               std::span<const std::int32_t> protocols);
    // The flow's refused reads so far.
    std::uint64_t tun_refusedReads() const;
    void sleepWithCompletionHandler(std::function<void()> completionHandler) override;
    void wake() override;
    void handleAppMessage(platform::foundation::Data messageData,
                          std::function<void(std::optional<platform::foundation::Data>)> completionHandler) override;
    std::shared_ptr<DpcRouter> dpcRouter();
    void sendAppControlProtocol(DpcRouter& router, const std::string& protocol, const std::string& message) override;
    void dpcRouterStartEpkiCertCheck(DpcRouter& router) override;
    bool network_settings_applied() const { return _network_settings_applied.load(); }
    bool read_loop_started() const;
    bool blockIPv6() const { return _blockIPv6.load(); }
    void setBlockIPv6(bool block) { _blockIPv6.store(block); }

    // ===== provider_relay.cpp: event relay, connection state, sticky cache, agent notices =====

    // Main queue.
    void handleVpnEventWithName(const std::string& name, const std::string& info, bool isError, bool isFatal);
    static bool isAuthRedirectInfo(const CRVNInfoEvent& info);
    static bool isStickyEvent(const std::shared_ptr<CRVNEvent>& event);
    void cacheIfSignificant(std::shared_ptr<CRVNEvent> event);
    static std::string connectionStateString(std::int64_t state);
    void recordServiceState();
    void recordDeliberateDisconnect();
    // XPC thread.
    void pushCurrentStateAndStatsTo(XPCService& service);
    void xpcServiceDidConnectApp(XPCService& service) override;
    void deliverChallengeEvent(std::shared_ptr<CRVNChallengeEvent> challenge);
    void fireCredentialsRequired(std::int64_t reason);
    void launchApp();
    void notifyAgentOfConnected(const std::string& serverHost);
    void notifyAgentOfConnectionEnded();
    void notifyAgentOfDisconnected();
    void notifyAgentOfConnectionFailure(const std::string& code, const std::string& message);
    static bool isNetworkExtensionFatalStopReason(std::int64_t reason);

    // ===== provider_stats.cpp: the statistics timer =====

    // Main queue.
    void startStatsTimer();
    void stopStatsTimer();
    void statsTimerFired();

    // Properties of the table (atomic).
    bool sessionHasDisconnectScripts() const { return _sessionHasDisconnectScripts.load(); }
    void setSessionHasDisconnectScripts(bool value) { _sessionHasDisconnectScripts.store(value); }
    bool pendingDisconnectScripts() const { return _pendingDisconnectScripts.load(); }
    void setPendingDisconnectScripts(bool value) { _pendingDisconnectScripts.store(value); }
    std::shared_ptr<PowerEventCoordinator> power() const { return _power.get(); }
    void setPower(std::shared_ptr<PowerEventCoordinator> power) { _power.set(std::move(power)); }

private:
    // Tests of each owner specialise this (a tag type of their own) to read and set fields.
    template <typename Tag>
    friend struct ProviderTestAccess;

    // --- provider_start.cpp helpers ---
    struct StartContext;
    // The gates and steps of the start; each answers whether the start goes on.
    bool userGate(Completion& completion);
    bool externalKeyGate(Completion& completion);
    bool loadSavedCredentials(StartContext& start);
    bool loadProfileText(StartContext& start);
    bool proxyGate(StartContext& start);
    // A failed start: the stamped error event, the completion with the provider error, the cancel; the
    // system is told `why`, when given, in place of the message.
    void failStart(StartContext& start, const std::string& code, const std::string& message, std::int64_t errorCode,
                   const std::string& why = {});
    // A start that ends without a connect after installing its client: empties it and completes a stop
    // that waits for it.
    void releaseClientWithoutConnect();
    void storeRetryCarryOptions(const platform::foundation::Dictionary& working);
    void resolveOwningUid();
    // Replaces _capturedStartOptions (under the lock), cleansing the secrets of the replaced copy.
    void replaceCapturedStartOptions(std::optional<platform::foundation::Dictionary> options);
    // The connect block on crvn_queue (holding the provider weakly) and its return on the main queue.
    static void runConnect(const std::weak_ptr<SystemTunnelProvider>& weak,
                           const std::weak_ptr<CoreVpnClient>& launched);
    void skipConnect(const char* why);
    void handleConnectReturn(const std::shared_ptr<CoreVpnClient>& finishedClient);
    // The error a session that connect's return ends cancels with: the error event it ended on, its name
    // and text as displayText shows them (main queue), or none.
    std::optional<platform::foundation::Error> sessionFailure() const;
    // Empties `_crvn_client` only while it holds `finishedClient` (or nothing), in one step under the
    // lock: a credential retry may install its client on another thread at any moment. False when replaced.
    bool clearCoreIfFinished(const std::shared_ptr<CoreVpnClient>& finishedClient);
    // Whoever takes a client out of `_crvn_client` hands it here, outside the lock: it is asked to
    // stop, since no later stop can reach a connect it may have begun.
    static void stopTakenClient(std::shared_ptr<CoreVpnClient> taken);
    // The completion the service gave, wrapped at the first start so that it runs once.
    Completion wrapStartCompletionOnce(Completion completion);

    // The object lock (see the header comment).
    mutable std::recursive_mutex objectLock_;
    // Observer registration of the endpoint-ready notification, removed on destruction.
    platform::foundation::NotificationCenter::Token endpointReadyObserver_;

    // ---- Fields, in the order of the provider's table ----
    // Shared with every running connect: a core client calls it through a plain pointer until its
    // connect returns, which may be after the provider has gone (the adapter then finds no provider).
    std::shared_ptr<SystemTunnelAdapter> _adapter;                                 // start path (lock)
    std::shared_ptr<CoreVpnClient> _crvn_client;                                   // lock
    std::int64_t _currentState = CRVNConnectionStateConnecting;                    // main
    std::shared_ptr<CRVNConnectionInfo> _currentConnectionInfo;                    // main
    std::shared_ptr<CRVNStats> _currentStats;                                      // main
    std::shared_ptr<CaptivePortalDetector> _captiveDetector;                       // start path
    bool _captivePortalDetectionEnabled = false;                                   // start path
    std::shared_ptr<CRVNEvent> _lastEvent;                                         // main
    std::unique_ptr<platform::dispatch::Timer> _statsTimer;                        // lock
    std::optional<platform::foundation::Date> _connectionStarted;                  // main
    std::optional<platform::foundation::Array> _speedDownloadRing;                 // main
    std::optional<platform::foundation::Array> _speedUploadRing;                   // main
    std::int64_t _prevBytesIn = 0;                                                 // main
    std::int64_t _prevBytesOut = 0;                                                // main
    std::uint32_t _owningUid = 0;                                                  // start path
    platform::sysconfig::SCDynamicStoreRef _consoleWatchStore = nullptr;           // main
    bool _fusDisconnecting = false;                                                // main
    int _unlockNotifyToken = 0;                                                    // park entry, teardown
    int _lockNotifyToken = 0;                                                      // park entry, teardown
    std::atomic<bool> _credsLockPending{false};                                    // set on entry; cleared under lock
    std::string _credsLockPendingProfileId;                                        // lock
    Completion _credsLockPendingCompletion;                                        // lock
    std::unique_ptr<platform::dispatch::Timer> _credsLockTimeoutSource;            // lock
    bool _credsHasLoadedThisSession = false;                                       // start path
    std::atomic<bool> _credsEndpointPending{false};                                // set on entry; cleared under lock
    bool _credsEndpointAlreadyWaited = false;                                      // lock
    std::string _credsEndpointPendingProfileId;                                    // lock
    Completion _credsEndpointPendingCompletion;                                    // lock
    std::unique_ptr<platform::dispatch::Timer> _credsEndpointWaitTimeoutSource;    // lock
    platform::dispatch::Time _credsEndpointWaitDeadline{};                         // before its timer starts
    std::optional<platform::foundation::Dictionary> _capturedStartOptions;         // start path (lock)
    std::atomic<bool> _isRetryReentry{false};                                      // start path (exchange)
    std::atomic<bool> _hasConnected{false};                                        // atomic
    std::atomic<bool> _credentialsRequestFired{false};                             // atomic
    std::atomic<bool> _awaitingRetryCredentials{false};                            // atomic
    std::atomic<bool> _awaitingAppTakeover{false};                                 // atomic
    std::unique_ptr<platform::dispatch::Timer> _appTakeoverTimeoutSource;          // lock
    std::atomic<bool> _credsProvided{false};                                       // atomic
    std::atomic<bool> _disconnectAnnounced{false};                                 // atomic
    std::string _parkReason;                                                       // main ("" = nil)
    CredentialSession _credSession;                                                // own mutex
    DynamicChallengeCache _dcCache;                                                // own mutex
    std::optional<platform::foundation::Dictionary> _retryCarryOptions;            // lock
    std::string _vpnCa;                                                            // start path
    std::atomic<bool> _hasStaticChallenge{false};                                  // start path
    std::shared_ptr<DpcRouter> _dpcRouter;                                         // lock
    bool _torndown = false;                                                        // lock
    // A connect's return ended the session: a credential retry after it is refused.
    bool _endedByConnectReturn = false;                                            // lock
    bool _cancelIssued = false;                                                    // lock
    std::atomic<bool> _selfCancelAfterFailure{false};                              // atomic
    std::int64_t _fatalSendsInFlight = 0;                                          // main
    std::int64_t _fatalSendsTotal = 0;                                             // main
    std::int64_t _fatalSendsDropped = 0;                                           // main
    bool _cancelHeldForFatalDelivery = false;                                      // main
    std::optional<platform::foundation::Error> _heldCancelError;                   // main
    std::atomic<bool> _retiring{false};                                            // atomic
    bool _stopOnNextCoreEvent = false;                                             // main
    std::unique_ptr<platform::dispatch::Timer> _retireFallbackTimer;               // main
    bool _read_loop_started = false;                                               // lock
    // The read loop held by its handler's answer, and a resume that came before that answer did.
    std::shared_ptr<const PacketBatchHandler> _held_read_handler;                  // lock
    bool _read_resume_early = false;                                               // lock
    std::atomic<bool> _network_settings_applied{false};                            // core thread
    std::atomic<bool> _sessionHasDisconnectScripts{false};
    std::atomic<bool> _pendingDisconnectScripts{false};
    std::atomic<bool> _blockIPv6{false};
    // Every state of a tunnel that keeps retrying would say so again: once per interval and state.
    platform::log::RepeatSummary _skippedStateRecords;
    platform::foundation::AtomicProperty<Completion> _pending_start_completion;    // taken under lock
    platform::foundation::AtomicProperty<StopCompletion> _pending_stop_completion;
    std::shared_ptr<platform::dispatch::Queue> _crvn_queue;                        // lock
    platform::foundation::AtomicProperty<std::shared_ptr<PowerEventCoordinator>> _power;
    platform::foundation::AtomicProperty<std::shared_ptr<CRVNCredentialsRequestEvent>> _pendingCredentialsRequest;
    platform::foundation::AtomicProperty<std::shared_ptr<CRVNChallengeEvent>> _pendingChallenge;
    platform::foundation::AtomicProperty<std::shared_ptr<CRVNEvent>> _pendingCrText;
    platform::foundation::AtomicProperty<std::shared_ptr<CRVNEvent>> _pendingOptions;

    // --- p-start additions ---
    // The start completion is wrapped once per provider (the first start that stores one).
    std::atomic<bool> startCompletionWrapped_{false};
};

// The console user's uid as decimal text: true only when there is a console user whose uid is neither
// 0 nor kNoUser; otherwise false with `uid` untouched (provider_stop.cpp).
bool consoleUserUidString(std::string& uid);
