/*
 * Runs the extension's Mach service: it admits the console user's application and user agent,
 * passes the application's commands to a delegate and sends events to the newest application
 * connection. Dialling peers meet a cheap user test in mayAdmitUser and the full test of user and
 * code signature in shouldAcceptNewConnection, which then wires them as one of the two kinds.
 * lock_ guards the delegate, the provider check and the connection bookkeeping; it is held briefly
 * to read or change them, and the delegate and the check are called after its release. The console
 * user is checked again for each command, because it can change while a connection stays open.
 */
#include "extension/ipc/xpc_service.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <utility>

#include "extension/ipc/core_log_tee.hpp"
#include "platform/dispatch/clock.hpp"
#include "platform/dispatch/queue.hpp"
#include "platform/dispatch/semaphore.hpp"
#include "platform/foundation/notification_center.hpp"
#include "platform/log/logger.hpp"
#include "platform/notify/notify.hpp"
#include "platform/sysconfig/dynamic_store.hpp"
#include "shared/cf_wrap.hpp"
#include "shared/code_requirement.hpp"

namespace {

using platform::xpc::Connection;
using Reply = CRVNCommandProtocol::Reply;

// The reference is looked up on first use and kept, so this works whatever the order in which
// static objects are initialised.
const platform::log::Logger& logger()
{
    static const auto& log = platform::log::Logger::get("corvane.connect", "ne.xpc");
    return log;
}

// Keeps three cases apart: {false, kNoUser} for nobody, {true, 0} for the login window and, for
// example, {true, 501} for a logged-in user.
struct ConsoleId {
    bool present = false;  // somebody (possibly the login window, uid 0) is at the console
    std::uint32_t uid = kNoUser;
};

// Asks the system on every call, unlike the cached consoleUid_.
ConsoleId consoleUser()
{
    uid_t uid = 0;
    // The name serves only to tell whether anybody is there. The wrapper releases it, as a Core
    // Foundation Copy function hands ownership to its caller.
    const crvn_utils::CFWrap<platform::foundation::CFStringRef> name(
        platform::sysconfig::SCDynamicStoreCopyConsoleUser(nullptr, &uid, nullptr));
    // Without this test the initial uid of 0 would be reported as the login window.
    if (!name)
        return {};
    return {true, static_cast<std::uint32_t>(uid)};
}

// Whether the peer behind `token` is our code with `identifier`; any failure on the way counts as no.
bool satisfies(const platform::xpc::AuditToken& token, const std::string& requirement)
{
    try {
        // Both calls report failure by throwing, so reaching the return means that the text
        // compiled and the peer met it. The audit token identifies the peer process itself,
        // whereas a pid can be reused.
        const auto compiled = crvn_shared::compileRequirement(requirement);
        crvn_shared::validatePeerAuditToken(compiled.get(), token.bytes());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Compares ownership instead of locked pointers, so it still works in an invalidation handler
// after the connection has expired, when lock() would give null for any two dead connections.
bool sameConnection(const std::weak_ptr<Connection>& a, const std::weak_ptr<Connection>& b)
{
    return !a.owner_before(b) && !b.owner_before(a);
}

// A command's reply, answered at most once: a delegate that throws after replying, or replies twice,
// cannot make the connection answer twice.
class OnceReply {
public:
    explicit OnceReply(Reply reply) : reply_(std::move(reply)) {}
    void operator()(std::shared_ptr<CRVNCommandResult> result)
    {
        // The flag is set before the reply runs, so of two threads answering together exactly one
        // sees false and goes on. An empty reply also counts as answered.
        if (!answered_.exchange(true) && reply_)
            reply_(std::move(result));
    }
    // Tells dispatchCommand, after an exception, whether a failure reply is still owed.
    bool answered() const { return answered_.load(); }

private:
    Reply reply_;
    std::atomic<bool> answered_{false};
};

// An event's acknowledgement: runs at most once, always on the main queue.
class OnceAcknowledge {
public:
    explicit OnceAcknowledge(std::function<void(bool)> block) : block_(std::move(block)) {}
    void operator()(bool delivered)
    {
        if (!block_ || done_.exchange(true))
            return;
        // Queued even when the caller is on the main queue, so the block never runs inside
        // sendEvent. It captures a copy because this object may be gone by the time it runs.
        platform::dispatch::mainQueue()->async([block = block_, delivered] {
            // An exception must not escape into the dispatch queue that runs the block.
            try {
                block(delivered);
            } catch (const std::exception& e) {
                logger().error("[XPC] event acknowledgement failed: %{public}s", e.what());
            }
        });
    }

private:
    const std::function<void(bool)> block_;
    std::atomic<bool> done_{false};
};

}  // namespace

// One application connection's events sent and not yet answered, and its failed calls: an application
// that stops answering costs this process neither memory nor a log line per event.
struct XPCService::AppEvents {
    explicit AppEvents(std::weak_ptr<Connection> c) : connection(std::move(c)) {}

    // Takes a place for one more event; false when the application left kMaxUnacknowledgedEvents
    // unanswered, and the connection is then closed (said once).
    bool admit()
    {
        // A place is taken before the event is sent and given back by answered() once the
        // application replies or the call fails.
        if (waiting.load() < kMaxUnacknowledgedEvents) {
            ++waiting;
            return true;
        }
        // Many events can be refused while the connection is closing; the exchange lets one of
        // them log and invalidate.
        if (!closing.exchange(true)) {
            if (const auto c = connection.lock()) {
                logger().error("[XPC] closing app connection pid=%d \xe2\x80\x94 it left %lu events unacknowledged",
                               c->processIdentifier(), static_cast<unsigned long>(kMaxUnacknowledgedEvents));
                c->invalidate();
            }
        }
        return false;
    }
    void answered() { --waiting; }
    // The first failed call is logged; the others are counted for `summarise`.
    void failed(const platform::foundation::Error& error)
    {
        // The post-increment is atomic, so only one failure sees 0 even when several calls fail at
        // once.
        if (failures++ == 0)
            logger().error("[XPC] app proxy error: %{public}@", error);
    }
    // As the connection ends (its pending calls have failed by then): how many failed beyond the first.
    // A call that fails later still is counted, never logged as a first again.
    void summarise()
    {
        const std::uint64_t count = failures.load();
        // The floor of 1 stands for the failure already logged. With 5 failures the first summary
        // has before = 1 and reports 4 more; if 7 have failed by the next, before = 5 and it
        // reports 2. With 0 or 1 failures nothing is logged.
        const std::uint64_t before = std::max<std::uint64_t>(summarised.exchange(count), 1);
        if (count > before)
            logger().error("[XPC] app proxy error: %lu more failed calls on this connection (only the first is logged)",
                           static_cast<unsigned long>(count - before));
    }

    // Weak because the connection's handlers own this object; a strong reference would make a
    // cycle and keep both alive.
    const std::weak_ptr<Connection> connection;
    std::atomic<std::size_t> waiting{0};
    std::atomic<bool> closing{false};
    std::atomic<std::uint64_t> failures{0};
    std::atomic<std::uint64_t> summarised{0};  // failures when last summarised
};

// ---- Creation ----

namespace {

// Whether the process's service was made: closing it must not make it.
std::atomic<bool> sharedMade{false};

}  // namespace

std::shared_ptr<XPCService> XPCService::shared()
{
    // Never destroyed: XPC threads may still reach it while the process exits.
    static const auto* const instance = [] {
        // If create() throws, sharedMade stays false and the static stays uninitialised, so the
        // next call to shared() tries again.
        auto* made = new std::shared_ptr<XPCService>(create());
        sharedMade.store(true);
        return made;
    }();
    return *instance;
}

void XPCService::closeShared()
{
    if (!sharedMade.load())
        return;
    const auto& listener = shared()->listener_;
    // Without the name, the announcement is another extension's.
    const bool listening = listener->isListening();
    // The listening state is read before this call because invalidating ends it.
    listener->invalidate();
    if (!listening)
        return;
    const std::uint32_t status = platform::notify::notify_withdraw(kSysextUpNotification);
    if (status != platform::notify::NOTIFY_STATUS_OK)
        logger().error("[XPC] could not withdraw %{public}s (status=%u)", kSysextUpNotification, status);
    logger().log("[XPC] mach service listener closed");
}

// Creation takes two steps: start() uses shared_from_this, which works only once a shared_ptr owns
// the object, so the constructor cannot do this work.
std::shared_ptr<XPCService> XPCService::create(Options options)
{
    auto service = std::make_shared<XPCService>(Private{}, std::move(options));
    service->start();
    return service;
}

XPCService::XPCService(Private, Options options) : options_(std::move(options)) {}

// listener_ and consoleStore_ are tested because start() may have thrown before it set them.
XPCService::~XPCService()
{
    if (listener_)
        listener_->invalidate();
    if (consoleStore_) {
        // Detached first: no callback starts once it returns.
        platform::sysconfig::SCDynamicStoreSetDispatchQueue(consoleStore_, nullptr);
        platform::foundation::CFRelease(consoleStore_);
    }
}

// The order matters. The console user is cached before the first dial can ask for it, the delegate
// is set before the listener resumes, and the announcement comes last so that an agent reacting to
// it finds the service listening.
void XPCService::start()
{
    followConsoleUser();
    listener_ = platform::xpc::Listener::create(kExtensionServiceName);
    // The service owns the listener, so the listener gets a weak reference back; a strong one
    // would keep the service alive for good.
    listener_->setDelegate(std::weak_ptr<platform::xpc::ListenerDelegate>(shared_from_this()));
    listener_->resume();
    logger().log("[XPC] mach service listener resumed: %{public}@", listener_->serviceName());
    announceSysextUp();
}

void XPCService::followConsoleUser()
{
    consoleQueue_ = platform::dispatch::Queue::createSerial("ne.xpc.console");
    // The store gets a bare pointer with no retain or release callback, so it does not keep the
    // service alive. The destructor has to detach the store before the members go.
    platform::sysconfig::SCDynamicStoreContext context{0, this, nullptr, nullptr, nullptr};
    consoleStore_ = platform::sysconfig::SCDynamicStoreCreate(
        nullptr, nullptr,
        [](platform::sysconfig::SCDynamicStoreRef, platform::foundation::CFArrayRef, void* info) {
            // Reads the user afresh and ignores the list of changed keys. Relaxed order is enough
            // because the uid stands alone and publishes no other data.
            static_cast<XPCService*>(info)->consoleUid_.store(consoleUser().uid, std::memory_order_relaxed);
        },
        &context);
    platform::sysconfig::SCDynamicStoreWatchConsoleUser(consoleStore_);
    platform::sysconfig::SCDynamicStoreSetDispatchQueue(consoleStore_, consoleQueue_);
    // Read once the store watches: a change from here on reaches the cache through it.
    consoleUid_.store(consoleUser().uid, std::memory_order_relaxed);
}

// Called at start and again by waitForUserAgentConnectionReplacing. A failure is only logged, as
// an agent can still dial by its own backoff.
void XPCService::announceSysextUp()
{
    const std::uint32_t status = platform::notify::notify_post(kSysextUpNotification);
    if (status == platform::notify::NOTIFY_STATUS_OK)
        logger().log("[XPC] announced sysext-up to the user agent");
    else
        logger().error("[XPC] notify_post(%{public}s) failed status=%u \xe2\x80\x94 agent redial left to its own backoff",
                       kSysextUpNotification, status);
}

// The service does not own the delegate. Once it has expired, commands are answered with "no
// active tunnel".
void XPCService::setDelegate(std::weak_ptr<XPCServiceDelegate> delegate)
{
    std::lock_guard<std::mutex> g(lock_);
    delegate_ = std::move(delegate);
}

// While no check is set, events of any provider are sent.
void XPCService::setCurrentProviderCheck(CurrentProviderCheck check)
{
    std::lock_guard<std::mutex> g(lock_);
    currentProviderCheck_ = std::move(check);
}

std::shared_ptr<Connection> XPCService::appConnection() const
{
    std::lock_guard<std::mutex> g(lock_);
    return appConnection_.lock();
}

// Both values are read under one lock, so the counters belong to the connection returned with them
// even if a newer application is being wired.
std::pair<std::shared_ptr<Connection>, std::shared_ptr<XPCService::AppEvents>> XPCService::newestApp() const
{
    std::lock_guard<std::mutex> g(lock_);
    auto connection = appConnection_.lock();
    if (!connection)
        return {};
    return {std::move(connection), appEvents_};
}

std::shared_ptr<Connection> XPCService::userAgentConnection() const
{
    std::lock_guard<std::mutex> g(lock_);
    return userAgentConnection_;
}

// ---- Admission ----

template <typename... A>
void XPCService::logRefusal(uid_t uid, const char* format, const A&... args)
{
    // The listener's own summary: one line per user and minute for its refusals and these together.
    if (const auto due = listener_->refusals().count(uid))
        logger().error(std::string(format) + "%{public}s", args..., due.tally("refusals"));
}

void XPCService::logDroppedEvent(const CRVNEvent& event)
{
    // Drops are counted separately for each type and state. A dropped event for the connected
    // state has the key "type=0 connState=6", so a flood of one kind does not hide another.
    const std::string kind = "type=" + std::to_string(event.eventType) + " connState=" + std::to_string(event.connectionState);
    // A count of 0 matches neither branch below and logs nothing; a larger count includes the
    // drops that were held back.
    const std::uint64_t count = droppedEvents_.count(kind);
    if (count == 1)
        logger().log("[XPC] event dropped \xe2\x80\x94 no app connection (%{public}s)", kind);
    else if (count > 1)
        logger().log("[XPC] event dropped \xe2\x80\x94 no app connection (%{public}s; %lu such events since the last such line)",
                     kind, static_cast<unsigned long>(count));
}

bool XPCService::mayAdmitUser(platform::xpc::Listener&, uid_t uid)
{
    // On the I/O loop, for every dial of every user: the cached console user, never the files.
    const std::uint32_t consoleUid = consoleUid_.load(std::memory_order_relaxed);
    // Root is let through here and judged in shouldAcceptNewConnection. With user 501 at the
    // console, uids 0 and 501 pass this test and 502 is refused; the later test then refuses uid 0
    // as well.
    if (uid == 0 || uid == consoleUid)
        return true;
    logRefusal(uid, "[XPC] rejecting connection: peerUID=%u consoleUID=%u", static_cast<std::uint32_t>(uid), consoleUid);
    return false;
}

bool XPCService::shouldAcceptNewConnection(platform::xpc::Listener&, std::shared_ptr<Connection> connection)
{
    const auto token = connection->auditToken();
    try {
        // The console user first: a peer of another user is refused before its signature is looked at.
        const std::uint32_t peerUid = token.euid();
        // Read from the system, not from the cache, since this decides admission. With nobody at
        // the console it is kNoUser, which an ordinary user's uid does not match.
        const std::uint32_t consoleUid = consoleUser().uid;
        if (peerUid != consoleUid) {
            logRefusal(peerUid, "[XPC] rejecting connection: peerUID=%u consoleUID=%u", peerUid, consoleUid);
            return false;
        }
        const std::string app = crvn_shared::requirementText(crvn_shared::kAppIdentifier);
        if (satisfies(token, app)) {
            // Verdicts come one at a time, so the count cannot pass the cap between here and the wiring.
            bool full;
            {
                std::lock_guard<std::mutex> g(lock_);
                // Only application connections are capped. Agents need no count, because a new one
                // replaces the old.
                full = appConnectionsOpen_ >= kMaxAppConnections;
            }
            if (full) {
                logRefusal(peerUid, "[XPC] rejecting app connection pid=%d \xe2\x80\x94 %u app connections are open already",
                           token.pid(), static_cast<unsigned>(kMaxAppConnections));
                return false;
            }
            // Set before the wiring, because wiring resumes the connection and messages may arrive
            // from then on.
            connection->setCodeSigningRequirement(app);
            wireAppConnection(connection);
            return true;
        }
        const std::string agent = crvn_shared::requirementText(crvn_shared::kAgentIdentifier);
        if (satisfies(token, agent)) {
            connection->setCodeSigningRequirement(agent);
            wireAgentConnection(connection);
            return true;
        }
        logRefusal(token.euid(), "[XPC] rejecting connection pid=%d \xe2\x80\x94 matches neither app nor agent DR",
                   token.pid());
    } catch (const std::exception& e) {
        // An exception refuses the peer, even when it comes from the wiring after the signature
        // was accepted.
        logRefusal(token.euid(), "[XPC] rejecting connection: %{public}s", std::string(e.what()));
    }
    return false;
}

void XPCService::wireAppConnection(const std::shared_ptr<Connection>& connection)
{
    logger().log("[XPC] incoming app connection pid=%d", connection->processIdentifier());
    connection->setExportedInterface(commandInterface());
    connection->setExportedObject<CRVNCommandProtocol>(shared_from_this());
    connection->setRemoteObjectInterface(eventInterface());

    // The handlers belong to the connection, so they hold weak references; strong ones would keep
    // the connection and the service alive through them.
    const std::weak_ptr<XPCService> weakSelf = weak_from_this();
    const std::weak_ptr<Connection> weakConnection = connection;
    {
        // Counted before the invalidation handler is installed, so the handler cannot subtract a
        // connection that was not yet added.
        std::lock_guard<std::mutex> g(lock_);
        ++appConnectionsOpen_;
    }
    // Runs once, whenever the connection ends (also when it is refused after this).
    const auto events = std::make_shared<AppEvents>(weakConnection);
    connection->setInvalidationHandler([weakSelf, weakConnection, events] {
        events->summarise();
        if (const auto self = weakSelf.lock()) {
            std::lock_guard<std::mutex> g(self->lock_);
            --self->appConnectionsOpen_;
            // If application A connects and then B, the end of A finds B stored here and must
            // leave it alone, or events would stop reaching B.
            if (sameConnection(self->appConnection_, weakConnection))
                self->appConnection_.reset();
        }
        logger().log("[XPC] app connection invalidated");
    });
    // An interruption is not the end of the connection, so the open count and the newest
    // application stay as they are.
    connection->setInterruptionHandler([events] {
        events->summarise();
        logger().log("[XPC] app connection interrupted");
    });

    // Resumed before it is published below, so sendEvent cannot pick a connection that is not
    // running yet.
    connection->resume();
    std::shared_ptr<XPCServiceDelegate> delegate;
    {
        std::lock_guard<std::mutex> g(lock_);
        // An older application connection keeps working for commands; only the newest gets events.
        appConnection_ = connection;
        // Changed together with appConnection_ under the lock, which is what lets newestApp return
        // a matching pair.
        appEvents_ = events;
        delegate = delegate_.lock();
    }
    // Called without the lock because the delegate may send an event from here; sendEvent takes
    // the same non-recursive mutex and would deadlock.
    if (delegate) {
        try {
            delegate->xpcServiceDidConnectApp(*this);
        } catch (const std::exception& e) {
            // A failing delegate does not undo the admission: the connection is already running
            // and stays accepted.
            logger().error("[XPC] delegate failed on a new app connection: %{public}s", e.what());
        }
    }
}

// There is one agent slot. It is emptied first and filled again only after the new connection
// runs, so callers in between see no agent instead of one that is closing.
void XPCService::wireAgentConnection(const std::shared_ptr<Connection>& connection)
{
    std::shared_ptr<Connection> previous;
    {
        std::lock_guard<std::mutex> g(lock_);
        previous = std::exchange(userAgentConnection_, nullptr);
    }
    if (previous) {
        // Cleared first, so that the old connection's end does not touch the new one.
        previous->setInvalidationHandler(nullptr);
        previous->setInterruptionHandler(nullptr);
        previous->invalidate();
        logger().log("[Creds] replaced prior agent connection");
    }

    // The agent dials, but the extension also calls it: CRVNUserAgentXPC is what the agent offers,
    // and CRVNAgentLinkProtocol is what this service offers in return.
    connection->setRemoteObjectInterface(platform::xpc::Interface::of<CRVNUserAgentXPC>());
    connection->setExportedInterface(platform::xpc::Interface::of<CRVNAgentLinkProtocol>());
    connection->setExportedObject<CRVNAgentLinkProtocol>(shared_from_this());

    const std::weak_ptr<XPCService> weakSelf = weak_from_this();
    const std::weak_ptr<Connection> weakConnection = connection;
    connection->setInvalidationHandler([weakSelf, weakConnection] {
        if (const auto self = weakSelf.lock()) {
            std::lock_guard<std::mutex> g(self->lock_);
            // Clears the slot only for its own connection, as a newer agent may have been adopted
            // before this handler runs.
            if (self->userAgentConnection_ && sameConnection(self->userAgentConnection_, weakConnection))
                self->userAgentConnection_.reset();
        }
        logger().log("[Creds] agent connection invalidated \xe2\x80\x94 awaiting agent re-dial");
    });
    connection->setInterruptionHandler([] { logger().log("[Creds] agent connection interrupted"); });

    connection->resume();
    {
        std::lock_guard<std::mutex> g(lock_);
        userAgentConnection_ = connection;
    }
    logger().log("[Creds] agent reverse-dial connection adopted");

    if (options_.requestCoreLogFlush)
        options_.requestCoreLogFlush();
    else
        requestCoreLogFlush();
    // Posted after the slot is filled, so a thread woken in waitForUserAgentConnectionReplacing
    // finds the new connection there.
    platform::foundation::NotificationCenter::defaultCenter().post(kUserAgentEndpointReadyNotification, this);
}

// ---- The agent connection for its users ----

std::shared_ptr<Connection> XPCService::consoleValidatedUserAgentConnection()
{
    // For an agent of user 501, the outcome depends on the console: 501 or nobody returns the
    // connection, 0 returns null but keeps it open, and 502 closes it and returns null.
    const auto connection = userAgentConnection();
    if (!connection)
        return nullptr;
    const std::uint32_t peerUid = connection->effectiveUserIdentifier();
    const ConsoleId console = consoleUser();
    if (!console.present || console.uid == kNoUser)
        return connection;
    if (console.uid == 0) {
        logger().log("[Creds] console in transition (uid 0) \xe2\x80\x94 withholding agent channel without dropping it");
        return nullptr;
    }
    if (peerUid == console.uid)
        return connection;
    logger().error("[Creds] dropping agent connection \xe2\x80\x94 console is a different user: peerUID=%u consoleUID=%u",
                   peerUid, console.uid);
    // With the handlers removed, this deliberate close does not run the code meant for an agent
    // that went away by itself.
    connection->setInvalidationHandler(nullptr);
    connection->setInterruptionHandler(nullptr);
    connection->invalidate();
    {
        std::lock_guard<std::mutex> g(lock_);
        // Another thread may have adopted a new agent since the slot was read; that one must not
        // be cleared.
        if (userAgentConnection_ == connection)
            userAgentConnection_.reset();
    }
    return nullptr;
}

// Matches the agent against a given user and does not consult the console. A mismatch returns null
// and leaves the connection open.
std::shared_ptr<Connection> XPCService::ownerValidatedUserAgentConnection(std::uint32_t uid) const
{
    // An unknown owner must match no agent, so kNoUser is refused before any comparison.
    if (uid == kNoUser)
        return nullptr;
    const auto connection = userAgentConnection();
    if (!connection || connection->effectiveUserIdentifier() != uid)
        return nullptr;
    return connection;
}

// Blocks the calling thread until an agent connection other than previous is adopted or the time
// runs out. With a null previous, an agent that is already connected satisfies it at once.
std::shared_ptr<Connection> XPCService::waitForUserAgentConnectionReplacing(const std::shared_ptr<Connection>& previous,
                                                                            double seconds)
{
    announceSysextUp();
    auto ready = std::make_shared<platform::dispatch::Semaphore>(0);
    auto& center = platform::foundation::NotificationCenter::defaultCenter();
    // Registered before the slot is first read: an agent adopted in between leaves a signal in the
    // semaphore, so the wake-up is not lost.
    const auto token = center.addObserver(kUserAgentEndpointReadyNotification, nullptr,
                                          [ready](const platform::foundation::Notification&) { ready->signal(); });
    // One fixed deadline for the whole loop, so a notification that brings no suitable connection
    // does not extend the wait.
    const auto deadline = platform::dispatch::time(platform::dispatch::seconds(seconds));
    auto current = userAgentConnection();
    while (!current || current == previous) {
        if (!ready->wait(deadline))
            break;
        current = userAgentConnection();
    }
    center.removeObserver(token);
    // After a timeout this may be null or still the previous connection, so the caller must
    // compare the result.
    return userAgentConnection();
}

// ---- Events ----

std::shared_ptr<CRVNEventProtocol> XPCService::appProxy() const
{
    // Calls made through this proxy do not pass admit(), so they take no place among the
    // unacknowledged events; their failures are counted all the same.
    const auto [connection, app] = newestApp();
    if (!connection)
        return nullptr;
    const auto events = app;  // a binding cannot be captured
    return connection->remoteObjectProxyWithErrorHandler<CRVNEventProtocol>(
        [events](const platform::foundation::Error& error) { events->failed(error); });
}

void XPCService::sendEvent(std::shared_ptr<CRVNEvent> event)
{
    // A null provider skips the current-provider check.
    sendEvent(std::move(event), nullptr, nullptr);
}

void XPCService::sendEvent(std::shared_ptr<CRVNEvent> event, const platform::ne::PacketTunnelProvider* provider)
{
    sendEvent(std::move(event), provider, nullptr);
}

void XPCService::sendEvent(std::shared_ptr<CRVNEvent> event, const platform::ne::PacketTunnelProvider* provider,
                           std::function<void(bool delivered)> acknowledge)
{
    // Shared because the reply and the error handler both hold it after this function has
    // returned. Whichever comes first decides the result.
    const auto ack = std::make_shared<OnceAcknowledge>(std::move(acknowledge));
    try {
        if (!event) {
            (*ack)(false);
            return;
        }
        if (provider) {
            CurrentProviderCheck check;
            {
                std::lock_guard<std::mutex> g(lock_);
                check = currentProviderCheck_;
            }
            // The check was copied out so that it runs without the lock and may call back into the
            // service. An event from a provider that is no longer current is dropped without a log
            // line.
            if (check && !check(provider)) {
                (*ack)(false);
                return;
            }
        }
        const auto [connection, app] = newestApp();
        const auto events = app;  // a binding cannot be captured
        if (!connection) {
            // Statistics come every second; their loss is not worth a line.
            if (event->eventType != CRVNEventTypeStats)
                logDroppedEvent(*event);
            (*ack)(false);
            return;
        }
        if (!events->admit()) {
            (*ack)(false);
            return;
        }
        const auto proxy = connection->remoteObjectProxyWithErrorHandler<CRVNEventProtocol>(
            [ack, events](const platform::foundation::Error& error) {
                // The place is given back on failure too; otherwise failed calls alone would fill
                // the limit and close the connection.
                events->answered();
                events->failed(error);
                (*ack)(false);
            });
        // Delivered means that the application answered, not merely that the message was sent.
        proxy->extensionEvent(std::move(event), [ack, events] {
            events->answered();
            (*ack)(true);
        });
    } catch (const std::exception& e) {
        // An acknowledgement already given stands, since OnceAcknowledge ignores the second call
        // below.
        logger().error("[XPC] event not sent: %{public}s", e.what());
        (*ack)(false);
    }
}

// ---- Commands ----

void XPCService::dispatchCommand(Reply reply, const std::function<void(XPCServiceDelegate&, Reply)>& forward)
{
    // Shared because the delegate may keep the reply and answer long after this function returns.
    const auto once = std::make_shared<OnceReply>(std::move(reply));
    const Reply guarded = [once](std::shared_ptr<CRVNCommandResult> result) { (*once)(std::move(result)); };
    try {
        const auto current = Connection::currentConnection();
        // Admission checked the user only once. If 501 connected and the console then passed to
        // 502, commands from 501 are refused here although the connection is still open.
        if (!current || current->effectiveUserIdentifier() != consoleUser().uid) {
            logger().error("[XPC] rejecting command: peer UID != console UID");
            guarded(CRVNCommandResult::failureWithMessage("peer not console user"));
            return;
        }
        std::shared_ptr<XPCServiceDelegate> delegate;
        {
            std::lock_guard<std::mutex> g(lock_);
            // The strong reference keeps the delegate alive for the length of the call, even if
            // its owner lets go meanwhile.
            delegate = delegate_.lock();
        }
        if (!delegate) {
            guarded(CRVNCommandResult::failureWithMessage("no active tunnel"));
            return;
        }
        forward(*delegate, guarded);
    } catch (...) {
        // What was thrown may carry the command's text; only the failure itself is logged.
        logger().error("[XPC] command failed before its reply");
        // If the delegate kept the reply and then threw, this failure is the answer and its later
        // one is ignored.
        if (!once->answered())
            guarded(CRVNCommandResult::failureWithMessage("internal error"));
    }
}

void XPCService::connectWithCommand(std::shared_ptr<CRVNConnectCommand> command, Reply reply)
{
    // Capturing by reference works here and in the other commands because forward runs before
    // dispatchCommand returns. The command goes on as it came; checking its fields is left to the
    // delegate.
    dispatchCommand(std::move(reply), [&](XPCServiceDelegate& d, Reply r) { d.connectWithCommand(*this, command, r); });
}

void XPCService::disconnectWithReply(Reply reply)
{
    dispatchCommand(std::move(reply), [&](XPCServiceDelegate& d, Reply r) { d.disconnectWithReply(*this, r); });
}

void XPCService::reconnectWithCommand(std::shared_ptr<CRVNReconnectCommand> command, Reply reply)
{
    dispatchCommand(std::move(reply), [&](XPCServiceDelegate& d, Reply r) { d.reconnectWithCommand(*this, command, r); });
}

void XPCService::pauseWithReply(Reply reply)
{
    dispatchCommand(std::move(reply), [&](XPCServiceDelegate& d, Reply r) { d.pauseWithReply(*this, r); });
}

void XPCService::resumeWithReply(Reply reply)
{
    dispatchCommand(std::move(reply), [&](XPCServiceDelegate& d, Reply r) { d.resumeWithReply(*this, r); });
}

void XPCService::sendAppControl(std::shared_ptr<CRVNAppControlCommand> command, Reply reply)
{
    dispatchCommand(std::move(reply), [&](XPCServiceDelegate& d, Reply r) { d.sendAppControl(*this, command, r); });
}

void XPCService::sendChallengeResponse(std::shared_ptr<CRVNChallengeResponseCommand> command, Reply reply)
{
    // The delegate shares the command object, so the response is wiped when the last holder
    // releases it.
    dispatchCommand(std::move(reply),
                    [&](XPCServiceDelegate& d, Reply r) { d.sendChallengeResponse(*this, command, r); });
}

void XPCService::requestStateSnapshotWithReply(Reply reply)
{
    // Only the log line is limited. A count of 0 logs nothing, and the request is still
    // dispatched.
    const std::uint64_t count = snapshotRequests_.count("snapshot");
    if (count == 1)
        logger().log("[XPC] requestStateSnapshot");
    else if (count > 1)
        logger().log("[XPC] requestStateSnapshot (%lu requests since the last such line)", static_cast<unsigned long>(count));
    dispatchCommand(std::move(reply), [&](XPCServiceDelegate& d, Reply r) { d.requestStateSnapshotWithReply(*this, r); });
}

void XPCService::provideCredentials(std::shared_ptr<CRVNProvideCredsCommand> command, Reply reply)
{
    dispatchCommand(std::move(reply), [&](XPCServiceDelegate& d, Reply r) { d.provideCredentials(*this, command, r); });
}

void XPCService::dismissLastEventWithReply(Reply reply)
{
    dispatchCommand(std::move(reply), [&](XPCServiceDelegate& d, Reply r) { d.dismissLastEventWithReply(*this, r); });
}

void XPCService::ackOptionsProcessedForProfile(std::string profileId, Reply reply)
{
    // The form without the flag means that there are no disconnect scripts.
    ackOptionsProcessedForProfile(std::move(profileId), false, std::move(reply));
}

void XPCService::ackOptionsProcessedForProfile(std::string profileId, bool hasDisconnectScripts, Reply reply)
{
    dispatchCommand(std::move(reply), [&](XPCServiceDelegate& d, Reply r) {
        d.ackOptionsProcessedForProfile(*this, profileId, hasDisconnectScripts, r);
    });
}

// Changes no state, as the agent was adopted when its connection was wired. The reply only tells
// it that the call arrived.
void XPCService::registerUserAgentWithReply(std::function<void()> reply)
{
    if (reply)
        reply();
}
