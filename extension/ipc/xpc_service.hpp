#pragma once
// The extension's one XPC endpoint. It listens on "group.corvane.client.app.xpc" and admits exactly two
// kinds of peer, each only while it runs as the console user and carries our signature for its role:
// - the desktop application, to which it exports `CRVNCommandProtocol` (commands go to the delegate,
//   the current tunnel provider) and from which it calls `CRVNEventProtocol` with events;
// - the user agent, which dials the extension back after `announceSysextUp`; its connection is kept
//   (one at a time) for the credential requests and the core log tee, which reach the agent through it.
//
// All of its log lines go to subsystem "corvane.connect", category "ne.xpc". Commands and events are
// never logged (they carry passwords and challenge cookies).
//
// Thread safety: every method may be called on any thread. XPC deliveries (acceptance, commands,
// handlers) arrive on the connections' queues; event acknowledgements run on the main queue.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "extension/ipc/command_protocol.hpp"
#include "platform/dispatch/queue.hpp"
#include "platform/log/repeat_summary.hpp"
#include "platform/sysconfig/dynamic_store.hpp"
#include "platform/xpc/connection.hpp"
#include "platform/xpc/listener.hpp"
#include "shared/user_agent_xpc.hpp"

namespace platform::ne {
class PacketTunnelProvider;
}

// The service's name, the notification announcing the extension to the agent, and the in-process
// notification posted (object: the service) once an agent connection is adopted.
inline constexpr const char* kExtensionServiceName = "group.corvane.client.app.xpc";
inline constexpr const char* kSysextUpNotification = "group.corvane.client.app.sysext-up";
inline constexpr const char* kUserAgentEndpointReadyNotification = "CRVNUserAgentEndpointReadyNotification";

// The user id that stands for "no console user" and "no owner".
inline constexpr std::uint32_t kNoUser = 4294967295u;
// Application connections open at once: each holds a descriptor and a thread of this process, and the
// application may be run any number of times. Past it a new one is refused until one ends.
inline constexpr std::size_t kMaxAppConnections = 32;
// Events sent to one application connection and not yet acknowledged: each waits in this process until
// its answer comes. An application that stops answering past this many has its connection closed (said
// once); it redials and gets the current state afresh.
inline constexpr std::size_t kMaxUnacknowledgedEvents = 256;

class XPCService;

// The receiver of the application's commands (the current tunnel provider). Every reply block must be
// called exactly once; a method that throws before replying is answered with "internal error".
class XPCServiceDelegate {
public:
    using Reply = CRVNCommandProtocol::Reply;

    virtual ~XPCServiceDelegate() = default;
    virtual void connectWithCommand(XPCService& service, std::shared_ptr<CRVNConnectCommand> command, Reply reply) = 0;
    virtual void disconnectWithReply(XPCService& service, Reply reply) = 0;
    virtual void reconnectWithCommand(XPCService& service, std::shared_ptr<CRVNReconnectCommand> command,
                                      Reply reply) = 0;
    virtual void pauseWithReply(XPCService& service, Reply reply) = 0;
    virtual void resumeWithReply(XPCService& service, Reply reply) = 0;
    virtual void sendAppControl(XPCService& service, std::shared_ptr<CRVNAppControlCommand> command, Reply reply) = 0;
    virtual void sendChallengeResponse(XPCService& service, std::shared_ptr<CRVNChallengeResponseCommand> command,
                                       Reply reply) = 0;
    virtual void requestStateSnapshotWithReply(XPCService& service, Reply reply) = 0;
    virtual void provideCredentials(XPCService& service, std::shared_ptr<CRVNProvideCredsCommand> command,
                                    Reply reply) = 0;
    virtual void dismissLastEventWithReply(XPCService& service, Reply reply) = 0;
    virtual void ackOptionsProcessedForProfile(XPCService& service, std::string profileId, bool hasDisconnectScripts,
                                               Reply reply) = 0;
    // A new application connection has been wired.
    virtual void xpcServiceDidConnectApp(XPCService& service) = 0;
};

class XPCService final : public CRVNCommandProtocol,
                         public CRVNAgentLinkProtocol,
                         public platform::xpc::ListenerDelegate,
                         public std::enable_shared_from_this<XPCService> {
public:
    using Connection = platform::xpc::Connection;
    // Whether `provider` is the current one; installed by the session coordinator.
    using CurrentProviderCheck = std::function<bool(const platform::ne::PacketTunnelProvider* provider)>;

    struct Options {
        // Asks the core log tee for an immediate flush once an agent connection is adopted; unset, the
        // process's tee (core_log_tee.hpp).
        std::function<void()> requestCoreLogFlush;
    };

    // The process's service, created (listening and announced) on first use.
    static std::shared_ptr<XPCService> shared();
    // A service of its own, for tests: listening and announced like the shared one.
    static std::shared_ptr<XPCService> create(Options options = {});

    // Posts the announcement the agent waits for; a failure is only logged (the agent redials on its
    // own back-off).
    static void announceSysextUp();
    // The extension is ending: closes the process's service if it was made (its socket goes on the io
    // loop, dispatch::drainIoContext) and withdraws the announcement (its file goes), so that nothing of
    // either stays behind.
    static void closeShared();

    ~XPCService() override;

    // Held weakly.
    void setDelegate(std::weak_ptr<XPCServiceDelegate> delegate);
    // Unset, every provider counts as current.
    void setCurrentProviderCheck(CurrentProviderCheck check);

    const std::shared_ptr<platform::xpc::Listener>& listener() const { return listener_; }
    // The newest application connection, or null.
    std::shared_ptr<Connection> appConnection() const;
    // The agent's connection, or null.
    std::shared_ptr<Connection> userAgentConnection() const;

    // The agent connection when it may serve the console user: returned as it is when nobody is at the
    // console (it was admitted as the console user's), withheld but kept while the console is in
    // transition (uid 0), dropped when the console belongs to another user.
    std::shared_ptr<Connection> consoleValidatedUserAgentConnection();
    // The agent connection when its peer runs as `uid`; null for kNoUser.
    std::shared_ptr<Connection> ownerValidatedUserAgentConnection(std::uint32_t uid) const;
    // Announces the extension, then waits up to `seconds` for an agent connection other than
    // `previous` (and not null); returns the connection in force then, which after a time-out may be
    // null or `previous` itself.
    std::shared_ptr<Connection> waitForUserAgentConnectionReplacing(const std::shared_ptr<Connection>& previous,
                                                                    double seconds);

    // The current application's event proxy (errors are logged), or null without an application.
    std::shared_ptr<CRVNEventProtocol> appProxy() const;

    // Delivers `event` to the newest application. `acknowledge` (may be null) runs exactly once, on the
    // main queue: true when the application acknowledged, false when the event was not delivered (no
    // application, a provider that is no longer current, a failed call, an application that left
    // kMaxUnacknowledgedEvents unacknowledged). A connection's failed calls are logged by their first
    // one and a count when the connection ends, not a line each.
    void sendEvent(std::shared_ptr<CRVNEvent> event);
    void sendEvent(std::shared_ptr<CRVNEvent> event, const platform::ne::PacketTunnelProvider* provider);
    void sendEvent(std::shared_ptr<CRVNEvent> event, const platform::ne::PacketTunnelProvider* provider,
                   std::function<void(bool delivered)> acknowledge);

    // Listener delegate: admission of a new peer.
    bool shouldAcceptNewConnection(platform::xpc::Listener& listener,
                                   std::shared_ptr<Connection> connection) override;
    // Listener delegate: only the console user and root can ever be admitted; a connection of any other
    // user is closed as it is accepted, refused as admission would refuse it. Reads the console user
    // the service follows (a cache that its changes update on a queue of the service's), never the
    // files behind it.
    bool mayAdmitUser(platform::xpc::Listener& listener, uid_t uid) override;

    // CRVNCommandProtocol: each checks the caller is the console user and that a delegate exists, then
    // hands the command on.
    void connectWithCommand(std::shared_ptr<CRVNConnectCommand> command, Reply reply) override;
    void disconnectWithReply(Reply reply) override;
    void reconnectWithCommand(std::shared_ptr<CRVNReconnectCommand> command, Reply reply) override;
    void pauseWithReply(Reply reply) override;
    void resumeWithReply(Reply reply) override;
    void sendAppControl(std::shared_ptr<CRVNAppControlCommand> command, Reply reply) override;
    void sendChallengeResponse(std::shared_ptr<CRVNChallengeResponseCommand> command, Reply reply) override;
    void requestStateSnapshotWithReply(Reply reply) override;
    void provideCredentials(std::shared_ptr<CRVNProvideCredsCommand> command, Reply reply) override;
    void dismissLastEventWithReply(Reply reply) override;
    void ackOptionsProcessedForProfile(std::string profileId, Reply reply) override;
    void ackOptionsProcessedForProfile(std::string profileId, bool hasDisconnectScripts, Reply reply) override;

    // CRVNAgentLinkProtocol: answers at once (the connection was adopted when it was accepted).
    void registerUserAgentWithReply(std::function<void()> reply) override;

private:
    struct Private {};

public:
    XPCService(Private, Options options);

private:
    void start();
    void wireAppConnection(const std::shared_ptr<Connection>& connection);
    void wireAgentConnection(const std::shared_ptr<Connection>& connection);
    // Keeps the console user's uid in `consoleUid_` from now on.
    void followConsoleUser();
    // Logs the refusal of a peer of `uid`, at most once per user and minute together with the
    // listener's own refusals: any local user may be refused as often as they dial. A line that stands
    // for several refusals says how many.
    template <typename... A>
    void logRefusal(uid_t uid, const char* format, const A&... args);
    // One application connection's events under way and failed calls (defined in the source).
    struct AppEvents;
    // The newest application connection with its events' account; both null without one.
    std::pair<std::shared_ptr<Connection>, std::shared_ptr<AppEvents>> newestApp() const;
    // Logs an event dropped for want of an application (droppedEvents_).
    void logDroppedEvent(const CRVNEvent& event);
    // Runs `forward` with the delegate when the caller is the console user and a delegate exists;
    // otherwise answers the failure. Answers "internal error" when `forward` throws before replying.
    void dispatchCommand(Reply reply, const std::function<void(XPCServiceDelegate&, Reply)>& forward);

    const Options options_;
    std::shared_ptr<platform::xpc::Listener> listener_;
    // The console user's uid (kNoUser: nobody), as the store last reported it.
    std::atomic<std::uint32_t> consoleUid_{kNoUser};
    std::shared_ptr<platform::dispatch::Queue> consoleQueue_;
    platform::sysconfig::SCDynamicStoreRef consoleStore_ = nullptr;
    // Events dropped for want of an application come with every state of a tunnel that keeps retrying:
    // each kind is logged once per interval, with how many there were.
    platform::log::RepeatSummary droppedEvents_;
    // An application may ask for the state as often as it likes: its requests get a line a minute.
    platform::log::RepeatSummary snapshotRequests_{std::chrono::minutes(1)};

    // Guards the two connections, the count of application connections, the delegate and the provider
    // check; never held while calling out.
    mutable std::mutex lock_;
    std::weak_ptr<XPCServiceDelegate> delegate_;
    CurrentProviderCheck currentProviderCheck_;
    std::shared_ptr<Connection> userAgentConnection_;
    std::weak_ptr<Connection> appConnection_;
    std::shared_ptr<AppEvents> appEvents_;  // appConnection_'s
    std::size_t appConnectionsOpen_ = 0;  // admitted and not yet invalidated
};
